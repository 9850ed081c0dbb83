// File-system operations used by bundle promotion and the commands.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "os/error.h"

namespace norvanta::os {

// Every operation returns the system error text on failure. An interface so that tests can
// inject a failure at any step (as root, permissions block nothing).
class FileSystem {
  public:
    virtual ~FileSystem() = default;
    // True when the entry's metadata can be read, whatever kind of entry it is (links not
    // followed).
    [[nodiscard]] virtual bool exists(const std::filesystem::path& p) = 0;
    // True when `p` names a regular file, following links.
    [[nodiscard]] virtual bool is_regular_file(const std::filesystem::path& p) = 0;
    // Creates `p` and missing ancestors; an existing directory is fine.
    [[nodiscard]] virtual Status create_directories(const std::filesystem::path& p) = 0;
    // Copies `from` over `to` (replacing it), keeping the mode bits, and flushes the new file
    // and its directory to disk before returning. `from` must be a regular file: anything else
    // (a FIFO, a socket, a device) fails at once with EINVAL's text, without waiting on it.
    [[nodiscard]] virtual Status copy_file_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) = 0;
    // Deletes `p` with everything below it.
    [[nodiscard]] virtual Status remove_all(const std::filesystem::path& p) = 0;
    // Renames within one volume and flushes the parent directories.
    [[nodiscard]] virtual Status rename(const std::filesystem::path& from,
                                        const std::filesystem::path& to) = 0;
    // Reads a whole regular file, failing when it is larger than `max_bytes`; any other kind of
    // entry fails at once with EINVAL's text, without waiting on it.
    [[nodiscard]] virtual Result<std::string> read_file(const std::filesystem::path& p,
                                                        std::size_t max_bytes) = 0;
};

// The real file system.
[[nodiscard]] FileSystem& real_file_system();

// True when `error`, a failure text of this layer, says that another program holds the entry
// for a moment: on Windows access denied, a sharing or a lock violation, which virus scanners
// and the search indexer cause while they read new files. Never on POSIX, where a file that is
// open blocks no rename and no delete.
[[nodiscard]] bool held_by_another_program(std::string_view error);
// Appends `bytes` to `file`, creating it (readable by the user only) when missing: open, write,
// close. Others may read, rename or delete the file meanwhile, also on Windows, so a log written
// this way never stands in the way of whoever cleans up its folder. A symbolic link (or another
// reparse point) at `file` is never followed: the append fails and the link stays as it is.
[[nodiscard]] Status append_to_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace norvanta::os
