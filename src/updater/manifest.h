// The release manifest served by the update endpoint, and the choices made from it.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Manifests are small; a longer download fails with MANIFEST_TOO_LARGE.
inline constexpr std::uint64_t MANIFEST_MAX_BYTES = 1024 * 1024;
inline constexpr std::string_view MANIFEST_TOO_LARGE = "The release manifest is too large";
// The deepest nesting of objects and arrays a manifest may have, its top-level value counting as
// depth 1. Trees much deeper than any real manifest would exhaust the stack of whatever walks
// them recursively later (copying, dumping for the page).
inline constexpr std::size_t MANIFEST_MAX_DEPTH = 64;

// Parses a manifest body, fetched from `url`, into a tree; refuses invalid JSON and, as soon as
// the parser gets there, nesting past MANIFEST_MAX_DEPTH.
[[nodiscard]] Result<nlohmann::json> read_manifest_json(std::string_view text,
                                                        std::string_view url);

// Validates a manifest body, which becomes the manifest's `raw`; the error is the text that
// reaches the page.
[[nodiscard]] Result<ReleaseManifest> parse_manifest(nlohmann::json body);

// The name a release's file is published under: the last path segment of its download address,
// percent-decoded; empty when the address has no path. Pure.
[[nodiscard]] std::string release_file_name(std::string_view url);

// The manifest is not signed, its download is: the version it announces counts only when the
// download's verified trusted comment is "norvanta-label-agent-desktop {version} {file name}", so
// that a manifest cannot dress an older signed release up as a newer one. Fails with "The
// release's signature does not match its version {version}". Pure.
[[nodiscard]] Status check_release_comment(std::string_view comment, std::string_view version,
                                           std::string_view url);

// The platform keys tried, in order: "{target}-{arch}-{bundle_type}", then "{target}-{arch}";
// for the installer kind "msi" the first alone.
[[nodiscard]] std::vector<std::string> platform_keys(const TemplateValues& values);

// The entry of the first key present, or the top-level entry of a manifest without `platforms`.
[[nodiscard]] Result<PlatformEntry> choose_platform(const ReleaseManifest& manifest,
                                                    const std::vector<std::string>& keys);

}  // namespace norvanta::updater
