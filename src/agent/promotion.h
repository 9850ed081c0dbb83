// Bundle promotion into the install root and rollback to the previous bundle.
#pragma once

#include <filesystem>

#include "os/error.h"
#include "os/files.h"

namespace norvanta::agent {

[[nodiscard]] Status copy_bundle_file(os::FileSystem& fs, const std::filesystem::path& from,
                                      const std::filesystem::path& to);
[[nodiscard]] Status promote_bundle(os::FileSystem& fs, const std::filesystem::path& source_bundle,
                                    const std::filesystem::path& install_root);
[[nodiscard]] Status restore_previous_bundle(os::FileSystem& fs,
                                             const std::filesystem::path& install_root);

}  // namespace norvanta::agent
