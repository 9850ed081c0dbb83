// Files that nobody but the user may read or replace: the installer of an update between its
// download and its start, say.
#pragma once

#include <filesystem>
#include <string_view>

#include "os/error.h"

namespace norvanta::os {

// Writes `bytes` as `file_name` into a new directory that only the user can enter, made below
// `base` (the system's temporary folder when empty), and flushes it to disk. Fails with "failed
// to create temporary directory" when that directory cannot be made, else with the system error
// text; nothing is left behind on failure.
[[nodiscard]] Result<std::filesystem::path> write_private_file(std::string_view bytes,
                                                               std::string_view file_name,
                                                               const std::filesystem::path& base);

}  // namespace norvanta::os
