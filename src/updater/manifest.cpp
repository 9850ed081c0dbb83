/*
 * Turns an endpoint template into a request address and the answer to it into a checked release.
 * The text first becomes a tree under a depth limit, then parse_manifest validates the members it
 * uses and keeps the tree as `raw`. The platform keys, most specific first, pick the entry to
 * download. Once that download's signature has been verified, its signed comment is compared with
 * the announced version and file name. Nothing is kept between calls, and a refusal comes back as
 * error text, which quotes received values only in shortened form.
 */
#include "updater/manifest.h"

#include <array>

#include "framework/text.h"

namespace norvanta::updater {
namespace {

// The search resumes behind the inserted text, so a value that contains its own placeholder is not
// expanded again and the loop ends. `from` must not be empty, since an empty pattern is found at
// each position.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
}

// Case-insensitive replacement for the percent-encoded form, whose hex digits may be upper or
// lower case depending on who encoded the URL.
void replace_all_nocase(std::string& s, std::string_view from, std::string_view to) {
    // Folds ASCII letters only, whatever the locale. The name between the braces is folded too, so
    // %7b%7bTARGET%7d%7d is replaced while the literal {{TARGET}} is not.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    std::size_t pos = 0;
    // The size is read afresh on each round because a replacement changes it. Adding on the left
    // avoids the unsigned wrap that s.size() - from.size() would give for a short string.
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

// Reads exactly `n` decimal digits at `pos`: "2024" builds up as 2, 20, 202, 2024. A range past
// the end is refused before any character is read. After a false, `out` may hold a partial number
// and must not be used.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// At most this many characters of what the server sent go into an error text: enough to
// recognise a value, never enough to flood the log with a hostile manifest.
constexpr std::size_t EXCERPT_CHARACTERS = 64;

// The first EXCERPT_CHARACTERS characters of `text`, cut at a whole UTF-8 character, with "…"
// when anything was left out.
std::string excerpt(std::string_view text) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so only the first byte of each
        // character is counted and a cut can only fall in front of one.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // The count is compared before it goes up, so this is true at the first byte of the 65th
        // character. A text of exactly 64 characters comes back whole, without the ellipsis.
        if (characters++ == EXCERPT_CHARACTERS)
            return std::string(text.substr(0, i)) + "\xE2\x80\xA6";
    }
    return std::string(text);
}

// A member's value in an error text: its JSON type, and for a string, number or boolean the
// start of the value. An object or array is never written out.
std::string described(const nlohmann::json& v) {
    if (v.is_string()) return "a JSON string \"" + excerpt(v.get_ref<const std::string&>()) + "\"";
    if (v.is_object()) return "a JSON object";
    if (v.is_array()) return "a JSON array";
    if (v.is_null()) return "JSON null";
    // Parsed JSON leaves only numbers and booleans here: 7 gives "a JSON number 7". The excerpt
    // still applies.
    return std::string("a JSON ") + v.type_name() + " " + excerpt(v.dump());
}

// A string's own start, anything else described.
std::string value_text(const nlohmann::json& v) {
    return v.is_string() ? excerpt(v.get_ref<const std::string&>()) : described(v);
}

// `object` must be a JSON object, which both calls in parse_manifest have checked. A null member
// counts as missing, and `url` is looked at first, so an object lacking both members reports
// `url`. The contents of the strings are not examined here.
Result<PlatformEntry> parse_entry(const nlohmann::json& object) {
    PlatformEntry entry;
    auto url = object.find("url");
    if (url == object.end() || url->is_null()) {
        return std::unexpected("the `url` field was not set on the updater response");
    }
    if (!url->is_string()) return std::unexpected("invalid value for `url`: " + described(*url));
    auto signature = object.find("signature");
    if (signature == object.end() || signature->is_null()) {
        return std::unexpected("the `signature` field was not set on the updater response");
    }
    if (!signature->is_string()) {
        return std::unexpected("invalid value for `signature`: " + described(*signature));
    }
    entry.url = url->get<std::string>();
    entry.signature = signature->get<std::string>();
    return entry;
}

// Builds the tree with the library's own builder and stops the parse past the depth limit,
// before the tree gets any deeper.
class DepthLimitedBuilder {
  public:
    using json = nlohmann::json;
    // The false turns the library's exceptions off: a syntax error makes parse_error return false,
    // and with it sax_parse. `root` is filled by reference and must outlive the builder.
    explicit DepthLimitedBuilder(json& root) : builder_(root, false) {}

    // Each handler passes on the library builder's answer, because a false ends the parse. Scalars
    // leave the depth alone, as only objects and arrays nest.
    bool null() { return builder_.null(); }
    bool boolean(bool value) { return builder_.boolean(value); }
    bool number_integer(json::number_integer_t value) { return builder_.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return builder_.number_unsigned(value); }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        return builder_.number_float(value, text);
    }
    bool string(json::string_t& value) { return builder_.string(value); }
    bool binary(json::binary_t& value) { return builder_.binary(value); }
    // The depth is counted first, and the && keeps a container that goes too deep from being added
    // to the tree.
    bool start_object(std::size_t elements) { return enter() && builder_.start_object(elements); }
    bool key(json::string_t& value) { return builder_.key(value); }
    bool end_object() {
        // Pairs with the increment in enter(). The parser reports an end only for a container
        // whose start was accepted, so the count cannot drop below zero.
        --depth_;
        return builder_.end_object();
    }
    bool start_array(std::size_t elements) { return enter() && builder_.start_array(elements); }
    bool end_array() {
        --depth_;
        return builder_.end_array();
    }
    // A template because the parser reports different exception types, such as a syntax error or a
    // number out of range.
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return builder_.parse_error(position, token, error);
    }

    [[nodiscard]] bool too_deep() const { return too_deep_; }

  private:
    bool enter() {
        // A container at depth 64 is accepted and the 65th open one sets the flag. The flag is
        // never cleared, so the reason for the stop can still be read after the parse.
        if (++depth_ > MANIFEST_MAX_DEPTH) too_deep_ = true;
        return !too_deep_;
    }

    nlohmann::detail::json_sax_dom_parser<json> builder_;
    std::size_t depth_ = 0;
    bool too_deep_ = false;
};

}  // namespace

Result<nlohmann::json> read_manifest_json(std::string_view text, std::string_view url) {
    nlohmann::json root;
    DepthLimitedBuilder builder(root);
    const bool complete = nlohmann::json::sax_parse(text, &builder);
    // Asked before `complete`, because a stop for depth makes sax_parse return false as well and
    // would otherwise be reported as invalid JSON.
    if (builder.too_deep()) {
        return std::unexpected("the release manifest from " + std::string(url) +
                               " is nested too deeply");
    }
    if (!complete || root.is_discarded()) {
        return std::unexpected("the release manifest from " + std::string(url) +
                               " is not valid JSON");
    }
    return root;
}

std::string fill_endpoint_template(std::string_view url_template, const TemplateValues& values) {
    // Holds pointers to the caller's strings, so nothing is copied and the table is valid only
    // during this call.
    const std::array<std::pair<std::string_view, const std::string*>, 4> names{{
        {"current_version", &values.current_version},
        {"target", &values.target},
        {"arch", &values.arch},
        {"bundle_type", &values.bundle_type},
    }};
    std::string url(url_template);
    for (const auto& [name, value] : names) {
        // With target "linux" and arch "x86_64", "/{{target}}-{{arch}}" becomes "/linux-x86_64".
        // Values go in as they stand, and a placeholder with an unknown name stays in the address.
        replace_all(url, "{{" + std::string(name) + "}}", *value);
        replace_all_nocase(url, "%7B%7B" + std::string(name) + "%7D%7D", *value);
    }
    return url;
}

bool is_rfc3339_date_time(std::string_view s) {
    // full-date "T" partial-time time-offset
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The order of the tests matters: the length check comes before the first direct index, and
    // the 19 characters cover each fixed position up to the seconds. A space is accepted in place
    // of the "T".
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
        s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
        !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
        !digits(s, 17, 2, second)) {
        return false;
    }
    // 2024 and 2000 are leap years, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const std::array<int, 12> month_days{31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30,
                                         31};
    // The month is checked before it indexes the table. Second 60 is let through for leap seconds,
    // at any time of day.
    if (month < 1 || month > 12 || day < 1 || day > month_days[month - 1] || hour > 23 ||
        minute > 59 || second > 60) {
        return false;
    }
    std::size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
        const auto start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        // A point needs at least one digit after it, with no upper limit on their number.
        if (pos == start) return false;
    }
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) return pos + 1 == s.size();
    int off_hour = 0, off_minute = 0;
    // What remains must be exactly six characters such as "+02:00". The size test comes first and
    // keeps the indexing inside the text. A time without "Z" or an offset ends here as false.
    return pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') &&
           digits(s, pos + 1, 2, off_hour) && s[pos + 3] == ':' &&
           digits(s, pos + 4, 2, off_minute) && off_hour <= 23 && off_minute <= 59;
}

Result<ReleaseManifest> parse_manifest(nlohmann::json body) {
    if (!body.is_object()) return std::unexpected("the release manifest is not a JSON object");
    ReleaseManifest m;

    auto version = body.find("version");
    // `name` stands in only when `version` is absent. A `version` of null is an error even if
    // `name` is set.
    if (version == body.end()) version = body.find("name");
    if (version == body.end() || version->is_null()) {
        return std::unexpected("the `version` field was not set on the updater response");
    }
    if (!version->is_string()) {
        return std::unexpected("invalid value for `version`: " + described(*version));
    }
    // A view into `body`, so version_text has to be copied from it before the tree is moved into
    // `raw`. Every leading "v" goes: "vv1.2.0" becomes "1.2.0".
    std::string_view text = version->get_ref<const std::string&>();
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    auto parsed = parse_semver(text);
    if (!parsed) return std::unexpected("invalid value for `version`: " + excerpt(text));
    m.version = *parsed;
    m.version_text = std::string(text);

    if (auto notes = body.find("notes"); notes != body.end() && !notes->is_null()) {
        if (!notes->is_string())
            return std::unexpected("invalid value for `notes`: " + described(*notes));
        m.notes = notes->get<std::string>();
    }
    if (auto date = body.find("pub_date"); date != body.end() && !date->is_null()) {
        if (!date->is_string() || !is_rfc3339_date_time(date->get_ref<const std::string&>())) {
            return std::unexpected("invalid value for `pub_date`: " + value_text(*date));
        }
        m.pub_date = date->get<std::string>();
    }

    auto platforms = body.find("platforms");
    // An empty `platforms` object still counts as present: the map is then set but empty, and
    // choose_platform finds no key in it instead of using a top-level entry.
    if (platforms != body.end() && !platforms->is_null()) {
        if (!platforms->is_object()) {
            return std::unexpected("invalid value for `platforms`: " + described(*platforms));
        }
        std::map<std::string, PlatformEntry, std::less<>> entries;
        // One faulty entry fails the whole manifest, even when it belongs to a platform this
        // machine would not choose.
        for (const auto& [key, value] : platforms->items()) {
            if (!value.is_object()) {
                return std::unexpected("invalid value for platform `" + excerpt(key) +
                                       "`: " + described(value));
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
    // Moved, not copied: nothing walks the tree more often than it must.
    m.raw = std::move(body);
    return m;
}

std::string release_file_name(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    const auto rest = url.substr(scheme_end + 3);
    // The first of the three characters decides: if "?" or "#" comes before any slash, the address
    // has no path and a slash inside the query is not mistaken for one.
    const auto path_start = rest.find_first_of("/?#");
    if (path_start == std::string_view::npos || rest[path_start] != '/') return {};
    auto path = rest.substr(path_start);
    // From "/dl/a%2Fb.run?x=1" this leaves "/dl/a%2Fb.run", whose last segment "a%2Fb.run" decodes
    // to "a/b.run". A path ending in a slash has an empty last segment.
    path = path.substr(0, path.find_first_of("?#"));
    // Split first, decode after: an encoded slash belongs to the name.
    return framework::percent_decode(path.substr(path.rfind('/') + 1));
}

Status check_release_comment(std::string_view comment, std::string_view version,
                             std::string_view url) {
    const std::string name = release_file_name(url);
    const std::string expected =
        "norvanta-label-agent-desktop " + std::string(version) + " " + name;
    // The comparison is exact, spaces included, so `version` must be the text without its leading
    // "v". The empty name is refused separately, since a comment ending in a space after the
    // version would match it.
    if (name.empty() || comment != expected) {
        return std::unexpected("The release's signature does not match its version " +
                               excerpt(version));
    }
    return {};
}

std::vector<std::string> platform_keys(const TemplateValues& values) {
    // The plain key names the per-user setup; a per-machine (MSI) install that took it would
    // put a second, per-user copy beside itself.
    if (values.bundle_type == "msi") return {values.target + "-" + values.arch + "-msi"};
    // Order is preference, as choose_platform takes the first key present: "linux-x86_64-deb" is
    // tried before "linux-x86_64".
    return {values.target + "-" + values.arch + "-" + values.bundle_type,
            values.target + "-" + values.arch};
}

Result<PlatformEntry> choose_platform(const ReleaseManifest& manifest,
                                      const std::vector<std::string>& keys) {
    // The top-level entry is used only when there is no `platforms` map. parse_manifest fills
    // exactly one of the two.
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
