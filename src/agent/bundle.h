// Install root, bundle layout, version.json and the bundle version order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/error.h"
#include "os/files.h"
#include "os/paths.h"

namespace norvanta::agent {

inline constexpr std::string_view INSTALL_ROOT_NAME = "NorvantaAgent";
// NORVANTA_EXECUTABLE_SUFFIX is the platform's executable suffix (".exe" on Windows, empty
// elsewhere), handed down by the build.
inline constexpr std::string_view AGENT_EXECUTABLE = "norvanta-agent" NORVANTA_EXECUTABLE_SUFFIX;
inline constexpr std::string_view UPDATER_EXECUTABLE = "updater" NORVANTA_EXECUTABLE_SUFFIX;
inline constexpr std::string_view VERSION_FILE = "version.json";
// A version.json larger than this is treated like an unreadable one: it has no version.
inline constexpr std::size_t VERSION_FILE_CAP = 1024 * 1024;

// The install root's layout: every folder below the root is named here and nowhere else.
struct InstallLayout {
    std::filesystem::path root;

    [[nodiscard]] std::filesystem::path current() const { return root / "current"; }
    [[nodiscard]] std::filesystem::path previous() const { return root / "previous"; }
    // The bundle being promoted is copied here whole before it replaces `current`.
    [[nodiscard]] std::filesystem::path staging_bundle() const {
        return root / "staging" / "desktop-bundle";
    }
    [[nodiscard]] std::filesystem::path updater() const { return root / UPDATER_EXECUTABLE; }
    // The agent's data directory and, inside it, its runtime directory.
    [[nodiscard]] std::filesystem::path data() const { return root / "data"; }
    [[nodiscard]] std::filesystem::path runtime() const { return data() / "runtime"; }
    // The agent keeps its backups beside the data directory, under another name.
    [[nodiscard]] std::filesystem::path backups() const { return root / "app-backups"; }
};

struct BundleVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::optional<std::string> pre_release;
    bool operator==(const BundleVersion&) const = default;
};

// `NorvantaAgent` in the user's local data folder; "unknown path" when that cannot be resolved.
[[nodiscard]] Result<std::filesystem::path> agent_install_root(const os::KnownPaths& paths);
// `backend` in the resource directory; not tested on disk.
[[nodiscard]] Result<std::filesystem::path> source_bundle_dir(const os::KnownPaths& paths);
// The "version" string of a version.json, or nothing for any unreadable or malformed file.
[[nodiscard]] std::optional<std::string> read_bundle_version(
    const std::filesystem::path& file, os::FileSystem& fs = os::real_file_system());
// The same judgement on file contents already in memory.
[[nodiscard]] std::optional<std::string> bundle_version_from_json(std::string_view text);
[[nodiscard]] BundleVersion parse_bundle_version(std::string_view text);
// True when `source` orders after `installed`.
[[nodiscard]] bool bundle_version_is_newer(std::string_view installed, std::string_view source);

}  // namespace norvanta::agent
