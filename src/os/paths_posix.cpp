/*
 * Finds the user's data and download folders and the program's own folder on Linux. Environment
 * variables come first, then the password database for the home folder; the xdg-user-dirs file
 * adds the user's own choices, and /proc names the running program. The resolver keeps no state,
 * so a changed setting counts from the next call on. The data folder is only put together, not
 * checked or created, so a caller can't assume that it exists.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "os/paths.h"

namespace norvanta::os {
namespace {

std::string unknown_path() {
    return "unknown path";
}

// Only an absolute, non-empty value counts: a relative one would depend on the working
// directory, which is why the base-directory convention says to ignore it.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || *value != '/') return std::nullopt;
    return std::filesystem::path(value);
}

// The fallback for a missing or relative HOME: the home folder the system records for the real
// user id.
std::optional<std::filesystem::path> password_database_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system sets no size, hence the fixed starting size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (true) {
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit. From 16384 bytes, six doublings reach the limit of 1
        // MiB; an ERANGE at that size falls through to the next check and ends the search.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A user without an entry is not an error to getpwuid_r: it returns 0 and leaves the
        // result null, so both are tested.
        if (rc != 0 || found == nullptr) return std::nullopt;
        break;
    }
    if (entry.pw_dir == nullptr || entry.pw_dir[0] != '/') return std::nullopt;
    // pw_dir points into the buffer, so the text must be copied into a path before the buffer
    // goes.
    return std::filesystem::path(entry.pw_dir);
}

class PosixPaths final : public KnownPaths {
  public:
    Result<std::filesystem::path> local_data_dir() const override {
        if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg;
        if (auto home = absolute_env("HOME")) return *home / ".local" / "share";
        if (auto home = password_database_home()) return *home / ".local" / "share";
        return std::unexpected(unknown_path());
    }

    Result<std::filesystem::path> resource_dir() const override {
        auto exe = current_executable();
        if (!exe) return std::unexpected(exe.error());
        return exe->parent_path();
    }

    // The folders xdg-user-dirs names, read afresh each time: the user may have changed them
    // since the shell started.
    Result<std::filesystem::path> downloads_dir() const override {
        std::optional<std::filesystem::path> home = absolute_env("HOME");
        if (!home) home = password_database_home();
        if (!home) return std::unexpected(unknown_path());
        const std::filesystem::path config_home =
            absolute_env("XDG_CONFIG_HOME").value_or(*home / ".config");
        std::string config;
        // A missing or unreadable file leaves the text empty. The parser then finds no folder, and
        // only the usual names below the home folder are tried.
        if (std::ifstream in(config_home / "user-dirs.dirs", std::ios::binary); in) {
            config.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        // The order is the preference: a configured folder comes before the usual name of the same
        // kind, and both download folders before the desktop ones.
        std::vector<std::filesystem::path> candidates;
        if (auto folder = user_dir_from_config(config, "DOWNLOAD", *home)) {
            candidates.push_back(*folder);
        }
        candidates.push_back(*home / "Downloads");
        if (auto folder = user_dir_from_config(config, "DESKTOP", *home)) {
            candidates.push_back(*folder);
        }
        candidates.push_back(*home / "Desktop");
        for (const auto& folder : candidates) {
            // With the error code, a folder that cannot be examined counts as absent instead of
            // throwing.
            std::error_code ec;
            if (std::filesystem::is_directory(folder, ec)) return folder;
        }
        return *home;
    }
};

}  // namespace

Result<std::filesystem::path> current_executable() {
    std::vector<char> buffer(4096);
    while (true) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(unknown_path());
        // readlink cuts a long path silently and adds no terminating zero, so a result that fills
        // the buffer may be incomplete. The buffer grows from 4096 to at most 65536 bytes before
        // the search gives up.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            std::string path(buffer.data(), static_cast<std::size_t>(n));
            // Once an update replaced the file, the link names the old, deleted one; the new
            // program lives at the same path.
            constexpr std::string_view deleted = " (deleted)";
            if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
            std::filesystem::path exe(std::move(path));
            if (!exe.is_absolute() || !exe.has_parent_path()) {
                return std::unexpected(unknown_path());
            }
            return exe;
        }
        if (buffer.size() >= (1u << 16)) return std::unexpected(unknown_path());
        buffer.resize(buffer.size() * 2);
    }
}

const KnownPaths& system_paths() {
    static const PosixPaths paths;
    return paths;
}

}  // namespace norvanta::os
