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

// Opens `folder` in the user's file manager through the desktop's opener (`xdg-open` on Linux)
// and waits for the opener to exit. Returns the opener's exit status, or the system error text
// when it cannot be started.
[[nodiscard]] Result<int> open_folder_and_wait(const std::filesystem::path& folder);

// Asks the session's file manager to show `file` selected in its folder. Returns false without
// doing anything when no file manager offers that service (no session bus, no owner of the
// service name and none activatable); true once the file manager accepted the request; an error
// text when the request failed. Blocks until the file manager answers (bounded by `timeout_ms`).
[[nodiscard]] Result<bool> file_manager_show_items(const std::filesystem::path& file,
                                                   int timeout_ms = 25'000);

// Hands `uri` to the desktop's default handler for its scheme, as one literal argument that no
// command interpreter parses. Returns once the handler has been started; its lifetime is never
// waited for. Fails with the launcher's message when no handler is registered for the scheme or
// the handler cannot be started.
[[nodiscard]] Status launch_default_uri_handler(std::string_view uri);

}  // namespace norvanta::os
