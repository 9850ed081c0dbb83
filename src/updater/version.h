// Semantic versions (semver.org 2.0.0): parsing and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "os/error.h"

namespace norvanta::updater {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers after '-'
    std::vector<std::string> build;        // dot-separated identifiers after '+'

    // The canonical text, e.g. "1.4.0-rc.1+build.5".
    [[nodiscard]] std::string text() const;
};

// Parses strict semantic-version text: three numbers without leading zeros, optional
// pre-release and build identifiers of [0-9A-Za-z-].
[[nodiscard]] Result<SemVer> parse_semver(std::string_view text);

// Precedence by major, minor, patch, then pre-release (a release ranks above its pre-releases;
// numeric identifiers compare numerically and below alphanumeric ones; a longer list wins when
// all shared identifiers are equal). Build metadata is the last tie-break: none ranks below any,
// otherwise its identifiers are compared by the same rules.
[[nodiscard]] std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace norvanta::updater
