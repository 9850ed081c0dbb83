// The updater: finds a newer release, downloads and verifies it, and starts its installer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/error.h"
#include "updater/install.h"
#include "updater/manifest.h"
#include "updater/version.h"

namespace norvanta::updater {

// The check's answer in a build configured without a release server.
inline constexpr std::string_view UPDATES_NOT_CONFIGURED =
    "Updates are not configured in this build";

// The answer to every update operation while the machine's policy has turned updates off.
inline constexpr std::string_view UPDATES_MANAGED = "Updates are managed by your organisation.";

struct UpdaterSettings {
    std::vector<std::string> endpoints;  // URL templates, tried in order; none: no updates
    std::string pubkey;                  // Base64 of a minisign public-key file
    InstallMode install_mode = InstallMode::Passive;
    // The installer kind this build came with, and the release's {{target}} and {{arch}}: all
    // three from the build's platform choice.
    std::string bundle_type;
    std::string target;
    std::string arch;
    std::string extra_ca_file;  // trusted besides the system's CAs; may be empty
    // The machine's policy turned updates off: no request is made, every operation refuses.
    bool managed = false;
};

// The machine's update policy as read at start: `off` when it turns updates off, and the line
// the shell's log gets. "off" (in any case) turns them off and "auto" leaves them on; a policy
// that is set but unreadable, or has another value, turns them off as well, since the
// administrator meant something by it and updating against their will cannot be taken back.
struct UpdatePolicy {
    bool off = false;
    std::string description;
};
[[nodiscard]] UpdatePolicy update_policy_from(const Result<std::optional<std::string>>& setting,
                                              std::string_view location);

// The endpoint list of a build configured with `endpoint`: none when it is empty.
[[nodiscard]] std::vector<std::string> endpoints_of_build(std::string_view endpoint);

// The settings this program was built with.
[[nodiscard]] const UpdaterSettings& built_in_settings();

// A newer release found by a check, and later its verified bytes.
struct Update {
    std::string version;
    std::string current_version;
    std::optional<std::string> date;
    std::optional<std::string> body;
    nlohmann::json raw_json;
    PlatformEntry entry;
    std::optional<std::string> bytes;  // set once downloaded and verified
};

// Fetches the manifest from the endpoints in order and decides. Nothing when no newer release
// exists. Blocks on the network up to `timeout` per request.
[[nodiscard]] Result<std::optional<Update>> check_for_update(const UpdaterSettings& settings,
                                                             std::string_view current_version,
                                                             std::chrono::milliseconds timeout);

struct DownloadEvents {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::size_t chunk_length)> progress;
    std::function<void()> finished;
};

// Downloads the release and verifies its signature with the configured key; returns only
// verified bytes. Blocks up to `timeout`.
[[nodiscard]] Result<std::string> download_update(const UpdaterSettings& settings,
                                                  const Update& update,
                                                  std::chrono::milliseconds timeout,
                                                  const DownloadEvents& events);

}  // namespace norvanta::updater
