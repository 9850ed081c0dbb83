// Opening things on the user's desktop: folders, files in the file manager, web addresses.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "os/error.h"

namespace norvanta::os {

// Starts `program`, looked up on PATH, with `args` (each passed as one literal argument, no
// shell), and waits until it has exited. Returns its exit status, or the system error text when
// it cannot be started. Blocks for the program's whole lifetime.
[[nodiscard]] Result<int> run_program_and_wait(std::string_view program,
                                               const std::vector<std::string>& args);

// The desktop's opener of folders: `xdg-open`, looked up on PATH, on Linux; on Windows
// explorer.exe in the Windows folder by its full path. Never Explorer through the search path:
// that looks in the program's folder and the current folder first (which a shortcut may set to
// %TEMP%), so a planted explorer.exe would run instead.
[[nodiscard]] std::filesystem::path system_file_manager();

// Opens `folder` in the user's file manager through `opener` and waits for it to exit. Returns
// the opener's exit status (0 is success), or the system error text when it cannot be started.
// Explorer's exit status is 1 even when it opened the folder, so there an explorer that ran
// counts as success; it is given the folder in quotes, which its own parser needs for a name with
// a comma.
[[nodiscard]] Result<int> open_folder_and_wait(
    const std::filesystem::path& folder,
    const std::filesystem::path& opener = system_file_manager());

// Shows `file` selected in the user's file manager and waits until the request has ended.
// Returns 0 on success and another status when the file manager reported a failure, or the
// system error text when the file manager cannot be started. On Linux: FileManager1's ShowItems
// when a file manager offers it, else `opener` on the file's folder; on Windows: `opener` with
// the one argument /select,"<file>" written as it is, the only form in which Explorer's parser
// takes a path with blanks after /select.
[[nodiscard]] Result<int> reveal_file_and_wait(
    const std::filesystem::path& file, const std::filesystem::path& opener = system_file_manager());

// Hands `uri` to the desktop's default handler for its scheme, as one literal argument that no
// command interpreter parses. Returns once the handler has been started; its lifetime is never
// waited for. Fails with the launcher's message when no handler is registered for the scheme or
// the handler cannot be started.
[[nodiscard]] Status launch_default_uri_handler(std::string_view uri);

}  // namespace norvanta::os
