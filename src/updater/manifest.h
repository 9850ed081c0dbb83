// The release manifest served by the update endpoint, and the choices made from it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/error.h"
#include "updater/version.h"

namespace norvanta::updater {

// Where one platform's release is downloaded and how it is signed.
struct PlatformEntry {
    std::string url;
    std::string signature;  // Base64 of the whole minisign signature file
};

struct ReleaseManifest {
    SemVer version;
    std::string version_text;  // as parsed, without leading 'v'
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // RFC 3339 text as received
    // Either per-platform entries or one entry for every platform.
    std::optional<std::map<std::string, PlatformEntry, std::less<>>> platforms;
    std::optional<PlatformEntry> any_platform;
    nlohmann::json raw;
};

// Values substituted into the endpoint template.
struct TemplateValues {
    std::string current_version;
    std::string target;       // "linux"
    std::string arch;         // "x86_64"
    std::string bundle_type;  // "run" or "deb"
};

// Replaces {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}, in their literal form and
// with the braces percent-encoded (%7B%7B…%7D%7D, either letter case).
[[nodiscard]] std::string fill_endpoint_template(std::string_view url_template,
                                                 const TemplateValues& values);

// True when `text` is an RFC 3339 date-time, e.g. "2024-05-01T12:00:00Z".
[[nodiscard]] bool is_rfc3339_date_time(std::string_view text);

// Validates a manifest body; the error is the text that reaches the page.
[[nodiscard]] Result<ReleaseManifest> parse_manifest(const nlohmann::json& body);

// The platform keys tried, in order: "{target}-{arch}-{bundle_type}", then "{target}-{arch}".
[[nodiscard]] std::vector<std::string> platform_keys(const TemplateValues& values);

// The entry of the first key present, or the top-level entry of a manifest without `platforms`.
[[nodiscard]] Result<PlatformEntry> choose_platform(const ReleaseManifest& manifest,
                                                    const std::vector<std::string>& keys);

}  // namespace norvanta::updater
