#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "os/files.h"

namespace norvanta::os {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> fail(int code) {
    return std::unexpected(system_error_text(code));
}
std::unexpected<std::string> fail_errno() {
    return fail(errno);
}

// Closes a descriptor when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and reports the failure of close itself (it can carry a deferred write error).
    int close_checked() {
        int fd = fd_;
        fd_ = -1;
        return fd >= 0 ? ::close(fd) : 0;
    }

  private:
    int fd_;
};

int open_retry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens a file to read it without ever blocking in the open itself: a FIFO with no writer would
// otherwise hold the caller until one comes, and a terminal would become ours to control.
// Non-blocking mode changes nothing for a regular file; callers refuse every other kind.
int open_for_reading(const fs::path& p) {
    return open_retry(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

// The directory whose entry names `p`: "." for a bare name.
fs::path containing_dir(const fs::path& p) {
    fs::path parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Flushes a directory so that a rename or a new entry in it survives a crash.
int fsync_dir(const fs::path& dir) {
    Fd fd(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return errno;
    if (::fsync(fd.get()) != 0) return errno;
    return 0;
}

int write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Copies the whole of `in` into `out`, in the kernel where it can.
int copy_contents(int in, int out) {
    bool kernel_copy = true;
    while (kernel_copy) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0) return 0;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
            errno == EPERM) {
            kernel_copy = false;  // fall back to plain reads and writes from here on
            break;
        }
        return errno;
    }
    std::string buffer(1 << 16, '\0');
    while (true) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (int rc = write_all(out, buffer.data(), static_cast<std::size_t>(n)); rc != 0) return rc;
    }
}

class PosixFileSystem final : public FileSystem {
  public:
    bool exists(const fs::path& p) override {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0;
    }

    bool is_regular_file(const fs::path& p) override {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }

    Status create_directories(const fs::path& p) override {
        if (p.empty()) return fail(ENOENT);
        // "a/b/" names the directory "a/b".
        fs::path dir = p;
        while (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return {};
            return fail(EEXIST);
        }
        if (errno != ENOENT) return fail_errno();
        fs::path parent = dir.parent_path();
        if (!parent.empty() && parent != dir) {
            if (auto made = create_directories(parent); !made) return made;
        }
        if (::mkdir(dir.c_str(), 0777) != 0) {
            int code = errno;
            // Another writer may have made it in between; a directory is all we need.
            if (code == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
            return fail(code);
        }
        return {};
    }

    Status copy_file_replace(const fs::path& from, const fs::path& to) override {
        Fd in(open_for_reading(from));
        if (in.get() < 0) return fail_errno();
        struct stat st {};
        if (::fstat(in.get(), &st) != 0) return fail_errno();
        if (S_ISDIR(st.st_mode)) return fail(EISDIR);
        // A FIFO, socket or device is no bundle file, and reading one could wait forever.
        if (!S_ISREG(st.st_mode)) return fail(EINVAL);

        // Write a sibling first and rename it over the destination, so that the destination is
        // either the old file or the whole new one, never a partial copy.
        fs::path dir = containing_dir(to);
        // Built by appends: GCC 12 at -O3 misreads `"." + std::string&&` as an overlapping copy.
        std::string sibling = ".";
        sibling += to.filename().string();
        sibling += ".tmp-XXXXXX";
        std::string pattern = (dir / sibling).string();
        int raw = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (raw < 0) return fail_errno();
        Fd out(raw);
        fs::path temp(pattern);
        auto abandon = [&](int code) {
            out.reset();
            ::unlink(temp.c_str());
            return fail(code);
        };
        if (int rc = copy_contents(in.get(), out.get()); rc != 0) return abandon(rc);
        if (::fchmod(out.get(), st.st_mode & 07777) != 0) return abandon(errno);
        if (::fsync(out.get()) != 0) return abandon(errno);
        if (out.close_checked() != 0) return abandon(errno);
        if (::rename(temp.c_str(), to.c_str()) != 0) return abandon(errno);
        // The copy is in place; a failed directory flush cannot be undone, so it is not reported.
        (void)fsync_dir(dir);
        return {};
    }

    Status remove_all(const fs::path& p) override {
        std::error_code ec;
        fs::remove_all(p, ec);
        if (ec) return fail(ec.value());
        return {};
    }

    Status rename(const fs::path& from, const fs::path& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno();
        // The entries have moved; flushing makes that durable, and a failed flush cannot undo it.
        fs::path from_dir = containing_dir(from);
        fs::path to_dir = containing_dir(to);
        (void)fsync_dir(to_dir);
        if (from_dir != to_dir) (void)fsync_dir(from_dir);
        return {};
    }

    Result<std::string> read_file(const fs::path& p, std::size_t max_bytes) override {
        Fd fd(open_for_reading(p));
        if (fd.get() < 0) return fail_errno();
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return fail_errno();
        if (S_ISDIR(st.st_mode)) return fail(EISDIR);
        // Only regular files: a FIFO or a device may never reach its end.
        if (!S_ISREG(st.st_mode)) return fail(EINVAL);
        if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(EFBIG);
        // Read until the end rather than trusting the size: files can grow, and some report 0.
        std::string data;
        std::string chunk(1 << 16, '\0');
        while (true) {
            ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail_errno();
            }
            if (data.size() + static_cast<std::size_t>(n) > max_bytes) return fail(EFBIG);
            data.append(chunk.data(), static_cast<std::size_t>(n));
        }
        return data;
    }
};

}  // namespace

FileSystem& real_file_system() {
    static PosixFileSystem fs;
    return fs;
}

bool held_by_another_program(std::string_view) {
    return false;
}

Status append_to_file(const fs::path& file, std::string_view bytes) {
    int fd;
    do {
        fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(errno);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            return fail(code);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0 && errno != EINTR) return fail(errno);
    return {};
}

}  // namespace norvanta::os
