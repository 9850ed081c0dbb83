// Bundle promotion into the install root and rollback to the previous bundle.
#pragma once

#include <chrono>
#include <filesystem>

#include "os/error.h"
#include "os/files.h"

namespace norvanta::agent {

// How long a rename is tried again while another program holds the entry (a virus scanner reading
// the new files), and the first pause between tries, which doubles up to a second.
struct RenameRetry {
    std::chrono::milliseconds limit{10'000};
    std::chrono::milliseconds first_pause{50};
};

// Renames `from` to `to`. A failure that says another program holds the entry for a moment is
// tried again while `to` does not exist, until `retry.limit` has passed; then, or on any other
// failure, the last error text is returned.
[[nodiscard]] Status rename_when_free(os::FileSystem& fs, const std::filesystem::path& from,
                                      const std::filesystem::path& to,
                                      const RenameRetry& retry = {});

[[nodiscard]] Status copy_bundle_file(os::FileSystem& fs, const std::filesystem::path& from,
                                      const std::filesystem::path& to);
// Every rename in these waits out a program that holds the bundle for a moment (rename_when_free).
[[nodiscard]] Status promote_bundle(os::FileSystem& fs, const std::filesystem::path& source_bundle,
                                    const std::filesystem::path& install_root,
                                    const RenameRetry& retry = {});
[[nodiscard]] Status restore_previous_bundle(os::FileSystem& fs,
                                             const std::filesystem::path& install_root,
                                             const RenameRetry& retry = {});

}  // namespace norvanta::agent
