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

// Runs the file manager with one argument, written into the command line as it is, and waits
// for it. Explorer exits with status 1 even when it opened the window, so its status carries no
// meaning: once it has run, the request was made.
Result<int> run_explorer(const std::filesystem::path& opener, const std::wstring& argument) {
    LaunchOptions options;
    options.program = opener;
    options.args = {win::narrow(argument)};
    options.verbatim_args = true;
    Result<int> status = run_and_wait(options);
    if (!status) return std::unexpected(status.error());
    return 0;
}

// A path in double quotes, as Explorer's own parser takes it: unquoted, a comma in the path would
// end it. A Windows path cannot hold a quote itself, so nothing inside needs escaping.
std::wstring quoted(const std::filesystem::path& p) {
    return L"\"" + p.native() + L"\"";
}

}  // namespace

Result<int> run_program_and_wait(std::string_view program, const std::vector<std::string>& args) {
    LaunchOptions options;
    options.program = std::filesystem::path(win::widen(program));
    options.args = args;
    options.search_path = true;
    return run_and_wait(options);
}

std::filesystem::path system_file_manager() {
    std::wstring folder(MAX_PATH, L'\0');
    UINT n = ::GetWindowsDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (n >= folder.size()) {
        folder.resize(n);
        n = ::GetWindowsDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    }
    // No Windows folder: an empty program, which fails to start rather than being searched for.
    if (n == 0 || n >= folder.size()) return {};
    folder.resize(n);
    return std::filesystem::path(folder) / L"explorer.exe";
}

Result<int> open_folder_and_wait(const std::filesystem::path& folder,
                                 const std::filesystem::path& opener) {
    Result<std::filesystem::path> absolute = absolute_path(folder);
    if (!absolute) return std::unexpected(absolute.error());
    return run_explorer(opener, quoted(*absolute));
}

Result<int> reveal_file_and_wait(const std::filesystem::path& file,
                                 const std::filesystem::path& opener) {
    Result<std::filesystem::path> absolute = absolute_path(file);
    if (!absolute) return std::unexpected(absolute.error());
    return run_explorer(opener, L"/select," + quoted(*absolute));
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
