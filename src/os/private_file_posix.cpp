// Private files: a new folder only the user can enter, with one file in it.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/error.h"
#include "os/private_file.h"

namespace norvanta::os {

Result<std::filesystem::path> write_private_file(std::string_view bytes, std::string_view file_name,
                                                 const std::filesystem::path& base) {
    std::error_code ec;
    // Only the lookup of the temporary folder can set the error code; a given base is used as it
    // is.
    std::filesystem::path root = base.empty() ? std::filesystem::temp_directory_path(ec) : base;
    if (ec) return std::unexpected("failed to create temporary directory");
    // mkdtemp writes the name it chose over the six X characters, so this must be a string of our
    // own that can be changed.
    std::string templ = (root / "norvanta-update-XXXXXX").string();
    // mkdtemp makes the directory with mode 0700: nobody else can swap the file before it runs.
    if (mkdtemp(templ.data()) == nullptr)
        return std::unexpected("failed to create temporary directory");
    const std::filesystem::path dir = templ;
    // Only the last part of the name is kept: "../a.bin" becomes "a.bin" and stays inside the new
    // folder.
    const std::filesystem::path file =
        dir / std::filesystem::path(std::string(file_name)).filename();

    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The error text is passed in ready-made, because removing the folder may change errno.
    auto fail = [&](std::string text) -> Result<std::filesystem::path> {
        std::filesystem::remove_all(dir, ec);
        return std::unexpected(std::move(text));
    };
    if (fd < 0) return fail(last_system_error_text());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Taken before close, which may overwrite errno.
            auto text = last_system_error_text();
            ::close(fd);
            return fail(text);
        }
        // write may take fewer bytes than asked; the loop goes on from there.
        done += static_cast<std::size_t>(n);
    }
    const bool synced = ::fsync(fd) == 0;
    const std::string sync_error = synced ? std::string() : last_system_error_text();
    // The descriptor is closed in either case, but after a failed fsync that first error is the
    // one reported.
    if (::close(fd) != 0 && synced) return fail(last_system_error_text());
    if (!synced) return fail(sync_error);
    return file;
}

}  // namespace norvanta::os
