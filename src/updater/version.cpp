/*
 * Parses version text into a SemVer, writes it back and orders two of them. The parser cuts the
 * text from the right, first build metadata and then the pre-release, and checks each identifier
 * before storing it. The comparison relies on those checks: it decides whether an identifier is
 * numeric from its characters alone and reports no errors.
 */
#include "updater/version.h"

#include <algorithm>
#include <charconv>

namespace norvanta::updater {
namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

bool parse_number(std::string_view s, std::uint64_t& out) {
    // A lone "0" passes while "01" does not. The digit test also keeps out signs and empty text.
    if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // Digits alone do not guarantee a fit: 18446744073709551616 is one above the 64-bit maximum
    // and is refused here.
    return ec == std::errc{} && end == s.data() + s.size();
}

// Empty parts are kept, so "1..2" gives "1", "" and "2" and the caller's identifier or number
// check can refuse it. The views point into `s` and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto pos = s.find(sep, start);
        parts.push_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
        if (pos == std::string_view::npos) return parts;
        start = pos + 1;
    }
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '.';
        out += p;
    }
    return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool a_num = is_digits(a);
    const bool b_num = is_digits(b);
    if (a_num && b_num) {
        // Build metadata may carry leading zeros; compare by magnitude, then by text.
        auto strip = [](std::string_view s) {
            auto first = s.find_first_not_of('0');
            return first == std::string_view::npos ? std::string_view{} : s.substr(first);
        };
        auto sa = strip(a);
        auto sb = strip(b);
        // Without leading zeros, more digits means a larger number, so values of any length
        // compare without overflow: "007" against "10" becomes "7" against "10", one digit against
        // two, hence less.
        if (sa.size() != sb.size()) return sa.size() <=> sb.size();
        if (auto c = sa <=> sb; c != 0) return c;
        // Equal magnitude but different spelling, such as "007" and "7", still gets a fixed order:
        // the text puts "007" first.
        return a <=> b;
    }
    if (a_num) return std::strong_ordering::less;
    if (b_num) return std::strong_ordering::greater;
    return a <=> b;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    }
    return a.size() <=> b.size();
}

}  // namespace

std::string SemVer::text() const {
    // Appends only: GCC 12 at -O3 misreads `"." + std::string&&` as an overlapping copy.
    std::string out = std::to_string(major);
    out += '.';
    out += std::to_string(minor);
    out += '.';
    out += std::to_string(patch);
    if (!pre_release.empty()) {
        out += '-';
        out += join(pre_release);
    }
    if (!build.empty()) {
        out += '+';
        out += join(build);
    }
    return out;
}

Result<SemVer> parse_semver(std::string_view text) {
    auto fail = [&] { return std::unexpected("invalid semantic version: " + std::string(text)); };
    SemVer v;
    std::string_view rest = text;
    // Build metadata goes first because it may contain a dash: in "1.0.0+a-b" the dash must not
    // start a pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        for (auto id : split(rest.substr(plus + 1), '.')) {
            if (!is_identifier(id)) return fail();
            v.build.emplace_back(id);
        }
        rest = rest.substr(0, plus);
    }
    // Just the first dash separates, so "1.0.0-rc-1" has the single identifier "rc-1".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto id : split(rest.substr(dash + 1), '.')) {
            if (!is_identifier(id)) return fail();
            // The leading-zero rule applies to purely numeric identifiers: "rc.01" fails, while
            // "rc.0" and "rc.01a" pass.
            if (is_digits(id) && id.size() > 1 && id.front() == '0') return fail();
            v.pre_release.emplace_back(id);
        }
        rest = rest.substr(0, dash);
    }
    auto core = split(rest, '.');
    if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
        !parse_number(core[2], v.patch)) {
        return fail();
    }
    return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.pre_release.empty() != b.pre_release.empty()) {
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
    return compare_identifiers(a.build, b.build);
}

}  // namespace norvanta::updater
