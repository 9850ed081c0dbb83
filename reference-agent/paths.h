// Where the agent keeps its files, resolved once from its environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "os/error.h"

namespace norvanta::refagent {

// The port the agent serves on when the environment names none.
inline constexpr std::uint16_t DEFAULT_FRONTEND_PORT = 49210;

// The agent's folders: the install root, its data directory and the runtime directory in it.
struct AgentPaths {
    std::filesystem::path install_root;
    std::filesystem::path data_dir;
    std::filesystem::path runtime_dir;

    std::filesystem::path logs_dir() const { return data_dir / "logs"; }
    std::filesystem::path pdfs_dir() const { return runtime_dir / "pdfs"; }
    std::filesystem::path svgs_dir() const { return runtime_dir / "svgs"; }
    std::filesystem::path config_file() const { return data_dir / "config.json"; }
    std::filesystem::path jobs_file() const { return data_dir / "jobs.json"; }
    std::filesystem::path maintenance_file() const { return data_dir / "maintenance.json"; }
    std::filesystem::path pdf_of(std::string_view job_id) const;
    std::filesystem::path svg_of(std::string_view job_id) const;
};

// One storage folder as the shell knows it: its kind name and its path.
struct StorageFolder {
    std::string kind;
    std::filesystem::path path;
};

// Looks up an environment variable; returns null when it is unset.
using EnvLookup = std::function<const char*(const char*)>;

// Resolves the folders from NORVANTA_INSTALL_ROOT, NORVANTA_DATA_DIR and NORVANTA_RUNTIME_DIR.
// A missing install root falls back to the parent of the data directory when that is given, else
// to `cwd`; a missing data directory is the install root's `data`, a missing runtime directory the
// data directory's `runtime`. Pure: touches no file.
[[nodiscard]] AgentPaths resolve_agent_paths(const EnvLookup& env,
                                             const std::filesystem::path& cwd);

// The port from NORVANTA_FRONTEND_PORT (null: the default); an error for anything that is not a
// decimal number from 1 to 65535.
[[nodiscard]] Result<std::uint16_t> parse_frontend_port(const char* value);

// The storage folders in the order the agent reports them.
[[nodiscard]] std::vector<StorageFolder> storage_folders(const AgentPaths& paths);

// Creates the data, runtime and logs directories and every storage folder.
[[nodiscard]] Status create_agent_directories(const AgentPaths& paths);

// True for one or more ASCII letters, digits, hyphens and underscores; such an identifier can
// name a file without leaving its folder.
[[nodiscard]] bool is_valid_job_id(std::string_view id);

}  // namespace norvanta::refagent
