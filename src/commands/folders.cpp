// Storage folders and job files in the user's file manager.
#include <string>

#include "agent/bundle.h"
#include "commands/bodies.h"
#include "os/desktop.h"

namespace norvanta::commands {
namespace {

constexpr std::string_view OPEN_FOLDER_FAILED = "Open folder command failed";
constexpr std::string_view REVEAL_FAILED = "Reveal file command failed";
constexpr std::string_view OPEN_FILE_FAILED = "Open file command failed";

Status fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

}  // namespace

Status open_storage_folder(CommandContext& context, std::string_view kind) {
    // The root comes first: an unresolvable root is reported even for an unknown kind.
    Result<std::filesystem::path> root = agent::agent_install_root(context.paths);
    if (!root) return std::unexpected(root.error());

    std::optional<std::filesystem::path> folder = storage_folder(*root, kind);
    if (!folder) return fail("Unsupported storage folder");

    if (Status created = context.fs.create_directories(*folder); !created) return created;

    Result<int> status = os::open_folder_and_wait(*folder, context.file_manager);
    if (!status) return std::unexpected(status.error());
    if (*status != 0) return fail(OPEN_FOLDER_FAILED);
    return {};
}

namespace {

// The job's output file of `kind` in the agent's runtime folder, checked to exist.
Result<std::filesystem::path> job_file(CommandContext& context, std::string_view job_id,
                                       std::string_view kind) {
    // The identifier becomes part of a file name, so it is checked before anything else.
    if (!is_valid_job_id(job_id)) return std::unexpected(std::string("Invalid job ID"));

    Result<std::filesystem::path> root = agent::agent_install_root(context.paths);
    if (!root) return std::unexpected(root.error());
    const std::filesystem::path runtime = agent::InstallLayout{*root}.runtime();

    std::filesystem::path file;
    std::string_view missing;
    if (kind == "pdf") {
        file = runtime / "pdfs" / (std::string(job_id) + ".pdf");
        missing = "PDF file not found";
    } else if (kind == "svg") {
        // The agent renders a job's first (and only revealed) page with the suffix "_1".
        file = runtime / "svgs" / (std::string(job_id) + "_1.svg");
        missing = "SVG file not found";
    } else {
        return std::unexpected(std::string("Unsupported job file"));
    }

    if (!context.fs.is_regular_file(file)) return std::unexpected(std::string(missing));
    return file;
}

}  // namespace

Status reveal_job_file(CommandContext& context, std::string_view job_id, std::string_view kind) {
    auto file = job_file(context, job_id, kind);
    if (!file) return std::unexpected(file.error());
    Result<int> status = os::reveal_file_and_wait(*file, context.file_manager);
    if (!status) return std::unexpected(status.error());
    if (*status != 0) return fail(REVEAL_FAILED);
    return {};
}

Status open_job_file(CommandContext& context, std::string_view job_id, std::string_view kind) {
    auto file = job_file(context, job_id, kind);
    if (!file) return std::unexpected(file.error());
    // The desktop's opener opens a file with its default application as it opens a folder.
    Result<int> status = os::open_folder_and_wait(*file, context.file_manager);
    if (!status) return std::unexpected(status.error());
    if (*status != 0) return fail(OPEN_FILE_FAILED);
    return {};
}

}  // namespace norvanta::commands
