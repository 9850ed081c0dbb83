#include "updater/manifest.h"

#include <array>

namespace norvanta::updater {
namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
}

// Case-insensitive replacement for the percent-encoded form, whose hex digits may be upper or
// lower case depending on who encoded the URL.
void replace_all_nocase(std::string& s, std::string_view from, std::string_view to) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    std::size_t pos = 0;
    while (pos + from.size() <= s.size()) {
        bool match = true;
        for (std::size_t i = 0; i < from.size() && match; ++i) {
            match = lower(s[pos + i]) == lower(from[i]);
        }
        if (match) {
            s.replace(pos, from.size(), to);
            pos += to.size();
        } else {
            ++pos;
        }
    }
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

std::string value_text(const nlohmann::json& v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
}

Result<PlatformEntry> parse_entry(const nlohmann::json& object) {
    PlatformEntry entry;
    auto url = object.find("url");
    if (url == object.end() || url->is_null()) {
        return std::unexpected("the `url` field was not set on the updater response");
    }
    if (!url->is_string()) return std::unexpected("invalid value for `url`: " + url->dump());
    auto signature = object.find("signature");
    if (signature == object.end() || signature->is_null()) {
        return std::unexpected("the `signature` field was not set on the updater response");
    }
    if (!signature->is_string()) {
        return std::unexpected("invalid value for `signature`: " + signature->dump());
    }
    entry.url = url->get<std::string>();
    entry.signature = signature->get<std::string>();
    return entry;
}

}  // namespace

std::string fill_endpoint_template(std::string_view url_template, const TemplateValues& values) {
    const std::array<std::pair<std::string_view, const std::string*>, 4> names{{
        {"current_version", &values.current_version},
        {"target", &values.target},
        {"arch", &values.arch},
        {"bundle_type", &values.bundle_type},
    }};
    std::string url(url_template);
    for (const auto& [name, value] : names) {
        replace_all(url, "{{" + std::string(name) + "}}", *value);
        replace_all_nocase(url, "%7B%7B" + std::string(name) + "%7D%7D", *value);
    }
    return url;
}

bool is_rfc3339_date_time(std::string_view s) {
    // full-date "T" partial-time time-offset
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
        s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
        !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
        !digits(s, 17, 2, second)) {
        return false;
    }
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const std::array<int, 12> month_days{31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30,
                                         31};
    if (month < 1 || month > 12 || day < 1 || day > month_days[month - 1] || hour > 23 ||
        minute > 59 || second > 60) {
        return false;
    }
    std::size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
        const auto start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return false;
    }
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) return pos + 1 == s.size();
    int off_hour = 0, off_minute = 0;
    return pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') &&
           digits(s, pos + 1, 2, off_hour) && s[pos + 3] == ':' &&
           digits(s, pos + 4, 2, off_minute) && off_hour <= 23 && off_minute <= 59;
}

Result<ReleaseManifest> parse_manifest(const nlohmann::json& body) {
    if (!body.is_object()) return std::unexpected("the release manifest is not a JSON object");
    ReleaseManifest m;
    m.raw = body;

    auto version = body.find("version");
    if (version == body.end()) version = body.find("name");
    if (version == body.end() || version->is_null()) {
        return std::unexpected("the `version` field was not set on the updater response");
    }
    if (!version->is_string()) {
        return std::unexpected("invalid value for `version`: " + version->dump());
    }
    std::string_view text = version->get_ref<const std::string&>();
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    auto parsed = parse_semver(text);
    if (!parsed) return std::unexpected("invalid value for `version`: " + std::string(text));
    m.version = *parsed;
    m.version_text = std::string(text);

    if (auto notes = body.find("notes"); notes != body.end() && !notes->is_null()) {
        if (!notes->is_string())
            return std::unexpected("invalid value for `notes`: " + notes->dump());
        m.notes = notes->get<std::string>();
    }
    if (auto date = body.find("pub_date"); date != body.end() && !date->is_null()) {
        if (!date->is_string() || !is_rfc3339_date_time(date->get_ref<const std::string&>())) {
            return std::unexpected("invalid value for `pub_date`: " + value_text(*date));
        }
        m.pub_date = date->get<std::string>();
    }

    auto platforms = body.find("platforms");
    if (platforms != body.end() && !platforms->is_null()) {
        if (!platforms->is_object()) {
            return std::unexpected("invalid value for `platforms`: " + platforms->dump());
        }
        std::map<std::string, PlatformEntry, std::less<>> entries;
        for (const auto& [key, value] : platforms->items()) {
            if (!value.is_object()) {
                return std::unexpected("invalid value for platform `" + key + "`: " + value.dump());
            }
            auto entry = parse_entry(value);
            if (!entry) return std::unexpected(entry.error());
            entries.emplace(key, std::move(*entry));
        }
        m.platforms = std::move(entries);
    } else {
        auto entry = parse_entry(body);
        if (!entry) return std::unexpected(entry.error());
        m.any_platform = std::move(*entry);
    }
    return m;
}

std::vector<std::string> platform_keys(const TemplateValues& values) {
    return {values.target + "-" + values.arch + "-" + values.bundle_type,
            values.target + "-" + values.arch};
}

Result<PlatformEntry> choose_platform(const ReleaseManifest& manifest,
                                      const std::vector<std::string>& keys) {
    if (!manifest.platforms) {
        if (manifest.any_platform) return *manifest.any_platform;
        return std::unexpected("the `url` field was not set on the updater response");
    }
    for (const auto& key : keys) {
        if (auto it = manifest.platforms->find(key); it != manifest.platforms->end()) {
            return it->second;
        }
    }
    if (keys.size() == 1) {
        return std::unexpected("the platform `" + keys.front() +
                               "` was not found in the response `platforms` object");
    }
    // Written as a list of quoted keys: ["linux-x86_64-run", "linux-x86_64"].
    std::string list = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) list += ", ";
        list += "\"" + keys[i] + "\"";
    }
    list += "]";
    return std::unexpected("None of the fallback platforms `" + list +
                           "` were found in the response `platforms` object");
}

}  // namespace norvanta::updater
