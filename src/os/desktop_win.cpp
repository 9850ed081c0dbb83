// Desktop opening on Windows: explorer for folders and files, the shell's open verb for web
// addresses.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <string>
#include <system_error>

#include "os/com_win.h"
#include "os/desktop.h"
#include "os/process.h"
#include "os/text_win.h"

namespace norvanta::os {
namespace {

Result<std::filesystem::path> absolute_path(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(p, ec);
    if (ec) return std::unexpected(system_error_text(ERROR_BAD_PATHNAME));
    return absolute;
}

// Runs explorer with one argument and waits for it. Explorer exits with status 1 even when it
// opened the window, so its status carries no meaning: once it has run, the request was made.
Result<int> run_explorer(const std::wstring& argument) {
    Result<int> status = run_program_and_wait("explorer", {win::narrow(argument)});
    if (!status) return std::unexpected(status.error());
    return 0;
}

}  // namespace

Result<int> run_program_and_wait(std::string_view program, const std::vector<std::string>& args) {
    LaunchOptions options;
    options.program = std::filesystem::path(win::widen(program));
    options.args = args;
    options.search_path = true;
    return run_and_wait(options);
}

Result<int> open_folder_and_wait(const std::filesystem::path& folder) {
    Result<std::filesystem::path> absolute = absolute_path(folder);
    if (!absolute) return std::unexpected(absolute.error());
    return run_explorer(absolute->native());
}

Result<int> reveal_file_and_wait(const std::filesystem::path& file) {
    Result<std::filesystem::path> absolute = absolute_path(file);
    if (!absolute) return std::unexpected(absolute.error());
    return run_explorer(L"/select," + absolute->native());
}

Status launch_default_uri_handler(std::string_view uri) {
    // The launcher takes a C string: an embedded NUL would silently cut the address short and
    // open a different one.
    if (uri.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string("The address contains a NUL character"));
    }
    const std::wstring address = win::widen(uri);
    const win::ComScope com;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOASYNC: the request is complete when the call returns; NO_UI: a missing handler is an
    // error for the caller, not a dialog.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = address.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) return std::unexpected(last_system_error_text());
    return {};
}

}  // namespace norvanta::os
