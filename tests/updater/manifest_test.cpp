/*
 * Checks how a release manifest is turned into a download: the JSON text is read under a depth
 * limit, parsed into a manifest, and one platform entry is picked by a list of keys in order of
 * preference. Most checks are tables of rows, with a null error marking a row that must succeed.
 * Error texts are compared in full, so rewording a message means changing the rows too. Further
 * tables cover the file name taken from a download address, the signed comment that ties a release
 * to its version, and the placeholders of endpoint addresses.
 */
#include <gtest/gtest.h>

#include "updater/manifest.h"

namespace norvanta::updater {
namespace {

// The installation that the tables assume. Its platform keys are linux-x86_64-run and then
// linux-x86_64, and its values are the ones that fill the endpoint templates.
const TemplateValues LINUX_RUN{"2.4.15", "linux", "x86_64", "run"};

struct ManifestCase {
    const char* name;
    // Kept as text and parsed in the test, so a row shows the document just as a server would send
    // it.
    const char* json;
    // Expected outcome: the error text, or the chosen URL and version.
    const char* error;
    // Null in the rows that expect an error, where neither this nor the version is read.
    const char* url;
    // The version after leading v letters are stripped, so "vv1.4.0" is expected as 1.4.0.
    const char* version;
};

// The text for a list of several keys, naming them in the order they were tried. A list with one
// key gives another wording, checked in OrderAndSingleKeyText.
const char* const FALLBACK_ERROR =
    "None of the fallback platforms `[\"linux-x86_64-run\", \"linux-x86_64\"]` were found in the "
    "response `platforms` object";

// The bundle-specific key wins over the short one, and a manifest without platforms uses its
// top-level url and signature. With both of those absent, the missing url is what gets reported. A
// version needs three parts, so 2.4 is refused. pub_date must be a real date with a zone:
// 2023-02-29 fails since 2023 is no leap year, while 2024-02-29 passes, even with second 60, a
// fraction and an offset. A null notes member is accepted.
const ManifestCase MANIFEST_CASES[] = {
    {"full_platform_key",
     R"({"version":"2.4.16","notes":"n","pub_date":"2024-05-01T12:00:00Z","platforms":{
        "linux-x86_64-run":{"url":"https://h/run","signature":"s1"},
        "linux-x86_64":{"url":"https://h/any","signature":"s2"}}})",
     nullptr, "https://h/run", "2.4.16"},
    {"short_platform_key",
     R"({"version":"2.4.16","platforms":{"linux-x86_64":{"url":"https://h/any","signature":"s"}}})",
     nullptr, "https://h/any", "2.4.16"},
    {"other_bundle_only",
     R"({"version":"2.4.16","platforms":{"linux-x86_64-deb":{"url":"https://h/d","signature":"s"}}})",
     FALLBACK_ERROR, nullptr, nullptr},
    {"empty_platforms", R"({"version":"2.4.16","platforms":{}})", FALLBACK_ERROR, nullptr, nullptr},
    {"leading_v", R"({"version":"v1.4.0","url":"https://h/x","signature":"s"})", nullptr,
     "https://h/x", "1.4.0"},
    {"several_leading_v", R"({"version":"vv1.4.0","url":"https://h/x","signature":"s"})", nullptr,
     "https://h/x", "1.4.0"},
    {"name_for_version", R"({"name":"1.4.0","url":"https://h/x","signature":"s"})", nullptr,
     "https://h/x", "1.4.0"},
    {"top_level_entry", R"({"version":"2.4.16","url":"https://h/top","signature":"s"})", nullptr,
     "https://h/top", "2.4.16"},
    {"no_signature", R"({"version":"2.4.16","url":"https://h/top"})",
     "the `signature` field was not set on the updater response", nullptr, nullptr},
    {"no_url", R"({"version":"2.4.16","signature":"s"})",
     "the `url` field was not set on the updater response", nullptr, nullptr},
    {"no_url_nor_signature", R"({"version":"2.4.16"})",
     "the `url` field was not set on the updater response", nullptr, nullptr},
    {"platform_entry_without_signature",
     R"({"version":"2.4.16","platforms":{"linux-x86_64":{"url":"https://h/x"}}})",
     "the `signature` field was not set on the updater response", nullptr, nullptr},
    {"pub_date_word", R"({"version":"2.4.16","pub_date":"yesterday","url":"u","signature":"s"})",
     "invalid value for `pub_date`: yesterday", nullptr, nullptr},
    {"pub_date_without_zone",
     R"({"version":"2.4.16","pub_date":"2024-05-01T12:00:00","url":"u","signature":"s"})",
     "invalid value for `pub_date`: 2024-05-01T12:00:00", nullptr, nullptr},
    {"pub_date_bad_day",
     R"({"version":"2.4.16","pub_date":"2023-02-29T12:00:00Z","url":"u","signature":"s"})",
     "invalid value for `pub_date`: 2023-02-29T12:00:00Z", nullptr, nullptr},
    {"pub_date_number", R"({"version":"2.4.16","pub_date":20240501,"url":"u","signature":"s"})",
     "invalid value for `pub_date`: a JSON number 20240501", nullptr, nullptr},
    {"pub_date_offset_and_fraction",
     R"({"version":"2.4.16","pub_date":"2024-02-29T23:59:60.123+02:00","url":"u","signature":"s"})",
     nullptr, "u", "2.4.16"},
    {"no_version", R"({"url":"u","signature":"s"})",
     "the `version` field was not set on the updater response", nullptr, nullptr},
    {"bad_version", R"({"version":"2.4","url":"u","signature":"s"})",
     "invalid value for `version`: 2.4", nullptr, nullptr},
    {"version_number", R"({"version":2,"url":"u","signature":"s"})",
     "invalid value for `version`: a JSON number 2", nullptr, nullptr},
    {"not_an_object", R"(["2.4.16"])", "the release manifest is not a JSON object", nullptr,
     nullptr},
    {"unknown_fields_ignored",
     R"({"version":"2.4.16","url":"u","signature":"s","extra":{"a":1},"notes":null})", nullptr, "u",
     "2.4.16"},
};

TEST(Manifest, Table) {
    for (const auto& c : MANIFEST_CASES) {
        // With exceptions turned off, a syntax error yields a discarded value instead of a throw.
        // The assertion below then reports a badly written row by name.
        auto json = nlohmann::json::parse(c.json, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << c.name;
        auto manifest = parse_manifest(json);
        // Joins the two steps into one result, so a row need not say whether parsing or the choice
        // of platform is to fail. The choice is not tried when parsing failed.
        Result<PlatformEntry> entry =
            manifest ? choose_platform(*manifest, platform_keys(LINUX_RUN))
                     : Result<PlatformEntry>(std::unexpected(manifest.error()));
        if (c.error != nullptr) {
            ASSERT_FALSE(entry) << c.name;
            EXPECT_EQ(entry.error(), c.error) << c.name;
        } else {
            ASSERT_TRUE(entry) << c.name << ": " << entry.error();
            EXPECT_EQ(entry->url, c.url) << c.name;
            // Reading manifest is valid here because an entry exists only if parsing succeeded.
            EXPECT_EQ(manifest->version_text, c.version) << c.name;
        }
    }
}

// Error texts name the member and the JSON type it held; of what the server sent they carry at
// most 64 characters, so that a hostile manifest cannot fill the shell's log through them.
TEST(Manifest, ErrorTextsNameTheTypeAndNeverMoreThanAnExcerpt) {
    // One mebibyte, far over the 64-character limit, so any message that quoted it whole would
    // fail the comparison.
    const std::string big(1 << 20, 'x');
    // The ellipsis comes on top of the 64 characters and marks that something was cut off.
    const std::string cut = std::string(64, 'x') + "\u2026";
    // Cut at whole characters: 64 of them, each two bytes.
    const std::string letters = [] {
        // 100 letters make 200 bytes. A limit counted in bytes would keep 32 of them, and the
        // expected text below, with its 64, would not match.
        std::string text;
        for (int i = 0; i < 100; ++i) text += "\u00e9";
        return text;
    }();
    std::string letters_cut;
    for (int i = 0; i < 64; ++i) letters_cut += "\u00e9";
    letters_cut += "\u2026";
    struct Row {
        const char* name;
        // Built from nested braces, which the JSON library reads by shape: a list made up of pairs
        // that start with a string becomes an object, any other list an array. So {{"a", big}} is
        // an object, while {1, 2} and {big} are arrays.
        nlohmann::json manifest;
        std::string error;
    };
    // Arrays and objects are reported by type alone, whereas strings, numbers and booleans also
    // show their value. A version or pub_date that is a string but not valid is quoted without a
    // type. The row with the long platform key shows that an entry is checked even if its key is
    // not one this installation asks for, and that the key itself is shortened.
    const Row rows[] = {
        {"platforms an array",
         {{"version", "2.4.16"}, {"platforms", nlohmann::json::array({big, big})}},
         "invalid value for `platforms`: a JSON array"},
        {"platforms a string",
         {{"version", "2.4.16"}, {"platforms", big}},
         "invalid value for `platforms`: a JSON string \"" + cut + "\""},
        {"platform entry an object's value",
         {{"version", "2.4.16"}, {"platforms", {{"linux-x86_64-run", {{"a", big}}}}}},
         "the `url` field was not set on the updater response"},
        {"platform entry an array",
         {{"version", "2.4.16"}, {"platforms", {{"linux-x86_64-run", {1, 2}}}}},
         "invalid value for platform `linux-x86_64-run`: a JSON array"},
        {"platform key long",
         {{"version", "2.4.16"}, {"platforms", {{big, 5}}}},
         "invalid value for platform `" + cut + "`: a JSON number 5"},
        {"url an object",
         {{"version", "2.4.16"}, {"url", {{"a", big}}}, {"signature", "s"}},
         "invalid value for `url`: a JSON object"},
        {"signature a boolean",
         {{"version", "2.4.16"}, {"url", "u"}, {"signature", true}},
         "invalid value for `signature`: a JSON boolean true"},
        {"version a number",
         {{"version", 2.5}, {"url", "u"}, {"signature", "s"}},
         "invalid value for `version`: a JSON number 2.5"},
        {"version a long text",
         {{"version", big}, {"url", "u"}, {"signature", "s"}},
         "invalid value for `version`: " + cut},
        {"version in letters",
         {{"version", letters}, {"url", "u"}, {"signature", "s"}},
         "invalid value for `version`: " + letters_cut},
        {"notes an array",
         {{"version", "2.4.16"}, {"notes", {big}}, {"url", "u"}, {"signature", "s"}},
         "invalid value for `notes`: a JSON array"},
        {"pub_date a long text",
         {{"version", "2.4.16"}, {"pub_date", big}, {"url", "u"}, {"signature", "s"}},
         "invalid value for `pub_date`: " + cut},
        {"pub_date an object",
         {{"version", "2.4.16"}, {"pub_date", {{"a", big}}}, {"url", "u"}, {"signature", "s"}},
         "invalid value for `pub_date`: a JSON object"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto manifest = parse_manifest(row.manifest);
        Result<PlatformEntry> chosen =
            manifest ? choose_platform(*manifest, platform_keys(LINUX_RUN))
                     : Result<PlatformEntry>(std::unexpected(manifest.error()));
        ASSERT_FALSE(chosen);
        EXPECT_EQ(chosen.error(), row.error);
    }
    // The refusal quotes the version it was given, so the same limit must hold there. The comment
    // "c" cannot match, which is what makes error() valid to call.
    EXPECT_EQ(check_release_comment("c", big, "https://h/u.run").error(),
              "The release's signature does not match its version " + cut);
}

TEST(Manifest, KeepsNotesDateAndRaw) {
    // Passed on without a move, because the parsed document is compared with the manifest's raw
    // copy at the end.
    auto json = nlohmann::json::parse(
        R"({"version":"2.4.16","notes":"Fixes","pub_date":"2024-05-01T12:00:00Z","url":"u","signature":"s"})");
    auto manifest = parse_manifest(json);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->notes, "Fixes");
    EXPECT_EQ(manifest->pub_date, "2024-05-01T12:00:00Z");
    // Values are compared, not text: the order of members and the spacing of the original do not
    // count.
    EXPECT_EQ(manifest->raw, json);
}

// The order of the keys is the order of preference, so the more specific one has to come first.
TEST(PlatformKeys, OrderAndSingleKeyText) {
    EXPECT_EQ(platform_keys(LINUX_RUN),
              (std::vector<std::string>{"linux-x86_64-run", "linux-x86_64"}));
    EXPECT_EQ(platform_keys({"2.4.15", "windows", "x86_64", "nsis"}),
              (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
    // An MSI install never falls back to the plain key, which names the per-user setup.
    EXPECT_EQ(platform_keys({"2.4.15", "windows", "x86_64", "msi"}),
              (std::vector<std::string>{"windows-x86_64-msi"}));
    // Offers just the plain key. An MSI install has to come away empty here, although an NSIS
    // install with the same system and architecture would accept the entry.
    auto only_setup = parse_manifest(nlohmann::json::parse(
        R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})"));
    ASSERT_TRUE(only_setup);
    auto none = choose_platform(*only_setup, platform_keys({"2.4.15", "windows", "x86_64", "msi"}));
    ASSERT_FALSE(none);
    // With a single key the message names that key alone instead of the bracketed list of
    // FALLBACK_ERROR.
    EXPECT_EQ(none.error(),
              "the platform `windows-x86_64-msi` was not found in the response `platforms` object");
    auto manifest = parse_manifest(nlohmann::json::parse(
        R"({"version":"1.0.0","platforms":{"windows-x86_64-msi":{"url":"u","signature":"s"}}})"));
    ASSERT_TRUE(manifest);
    // The key list is given directly here. The one platform on offer differs from it, so the
    // single-key message appears for Linux as well.
    auto entry = choose_platform(*manifest, {"linux-x86_64"});
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(),
              "the platform `linux-x86_64` was not found in the response `platforms` object");
}

struct TemplateCase {
    const char* name;
    const char* templ;
    const char* expected;
};

// Placeholders are recognized in plain braces and with the braces percent-encoded, in upper or
// lower hex: %7B%7Btarget%7D%7D becomes linux. Repeated ones are all filled. An unknown name such
// as {{channel}} and a name in single braces stay as they are, without an error.
const TemplateCase TEMPLATE_CASES[] = {
    {"configured_form", "https://r.example/latest/{{target}}-{{arch}}.json",
     "https://r.example/latest/linux-x86_64.json"},
    {"all_placeholders", "https://r/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}",
     "https://r/linux/x86_64/run/2.4.15"},
    {"percent_encoded",
     "https://r/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D?v=%7B%7Bcurrent_version%7D%7D",
     "https://r/linux-x86_64?v=2.4.15"},
    {"percent_encoded_lower_hex", "https://r/%7b%7bbundle_type%7d%7d", "https://r/run"},
    {"repeated", "https://r/{{arch}}/{{arch}}", "https://r/x86_64/x86_64"},
    {"unknown_left_alone", "https://r/{{channel}}/{target}", "https://r/{{channel}}/{target}"},
};

// The manifest object is depth 1; `levels` arrays inside it take it to 1 + levels.
std::string nested(std::size_t levels) {
    // nested(2) ends in "x":[[0]]} and so reaches depth 3, while nested(0) holds a bare 0 and
    // stays at depth 1.
    return R"({"version":"2.4.16","url":"u","signature":"s","x":)" + std::string(levels, '[') +
           "0" + std::string(levels, ']') + "}";
}

TEST(ManifestJson, DepthAndSyntax) {
    struct Row {
        const char* name;
        std::string text;
        const char* error;  // nothing: read
    };
    // MANIFEST_MAX_DEPTH - 1 arrays plus the outer object meet the limit exactly and are read; one
    // more is refused. The 60,000 open brackets are never closed, yet the depth is what gets
    // reported, so the limit must take effect before the end of the text is reached. The
    // unterminated row is cut after 50 bytes, right behind "x":, which leaves a syntax error at
    // depth 1.
    const Row rows[] = {
        {"flat", nested(0), nullptr},
        {"at the limit", nested(MANIFEST_MAX_DEPTH - 1), nullptr},
        {"one past the limit", nested(MANIFEST_MAX_DEPTH), "is nested too deeply"},
        {"objects past the limit",
         std::string(MANIFEST_MAX_DEPTH + 1, '[') + "{}" + std::string(MANIFEST_MAX_DEPTH + 1, ']'),
         "is nested too deeply"},
        {"deep and unterminated", std::string(60000, '['), "is nested too deeply"},
        {"60,000 deep", nested(60000), "is nested too deeply"},
        {"not JSON", "<html>", "is not valid JSON"},
        {"trailing text", nested(1) + " x", "is not valid JSON"},
        {"unterminated", nested(3).substr(0, 50), "is not valid JSON"},
    };
    for (const auto& row : rows) {
        // The address is passed along for the error text, which names where the manifest came
        // from.
        auto json = read_manifest_json(row.text, "https://h/m.json");
        if (row.error == nullptr) {
            ASSERT_TRUE(json) << row.name << ": " << json.error();
            // Read text must also parse as a manifest, which shows that the deep extra member x is
            // ignored. The JSON is not needed afterwards, so it is moved.
            auto manifest = parse_manifest(std::move(*json));
            EXPECT_TRUE(manifest) << row.name;
        } else {
            ASSERT_FALSE(json) << row.name;
            EXPECT_EQ(json.error(),
                      "the release manifest from https://h/m.json " + std::string(row.error))
                << row.name;
        }
    }
}

TEST(ReleaseFileName, LastPathSegmentDecoded) {
    // Query and fragment are dropped before the last slash is looked for; otherwise the row with
    // the token would give z.run. Decoding comes after the split, so %2F does not start a new
    // segment. A path ending in a slash, an address without a path and a text without a scheme
    // give an empty name.
    const std::pair<const char*, const char*> rows[] = {
        {"https://h/r/norvanta-label-agent-desktop-2.4.16-linux-x86_64.run",
         "norvanta-label-agent-desktop-2.4.16-linux-x86_64.run"},
        {"https://h/r/a%20b%2B.run", "a b+.run"},
        {"https://h/r/a%2Fb.run", "a/b.run"},  // an encoded slash is part of the name
        {"https://h:8443/u.run?token=x/y.run#frag/z.run", "u.run"},
        {"https://h/r/u.run/", ""},
        {"https://h", ""},
        {"https://h?x=/u.run", ""},
        {"u.run", ""},
    };
    for (const auto& [url, name] : rows) EXPECT_EQ(release_file_name(url), name) << url;
}

// A manifest cannot announce another version than the one its download was signed for.
TEST(ReleaseComment, Table) {
    // The address holds the plus sign as %2B and the file name below holds it decoded. The signed
    // comment has to use the decoded form.
    const std::string url = "https://h/r/norvanta-label-agent-desktop_2.4.16%2Bb1_amd64.deb";
    const std::string file = "norvanta-label-agent-desktop_2.4.16+b1_amd64.deb";
    struct Row {
        const char* name;
        std::string comment;
        std::string version;
        bool accepted;
    };
    // A comment is accepted when it is exactly product, version and file name with single spaces
    // between them. The version is compared as text: 2.4.16+b1 in the comment does not match an
    // announced 2.4.16, even though the file name carries +b1. A single trailing space is enough
    // for a refusal.
    const Row rows[] = {
        {"as make release signs", "norvanta-label-agent-desktop 2.4.16 " + file, "2.4.16", true},
        {"older release under a newer version", "norvanta-label-agent-desktop 1.0.0 " + file,
         "9.9.9", false},
        {"version with build metadata", "norvanta-label-agent-desktop 2.4.16+b1 " + file, "2.4.16",
         false},
        {"other file", "norvanta-label-agent-desktop 2.4.16 other.deb", "2.4.16", false},
        {"file name still encoded",
         "norvanta-label-agent-desktop 2.4.16 norvanta-label-agent-desktop_2.4.16%2Bb1_amd64.deb",
         "2.4.16", false},
        {"other product", "norvanta-label-agent 2.4.16 " + file, "2.4.16", false},
        {"minisign's default comment", "timestamp:1700000000\tfile:" + file + "\thashed", "2.4.16",
         false},
        {"trailing space", "norvanta-label-agent-desktop 2.4.16 " + file + " ", "2.4.16", false},
        {"empty", "", "2.4.16", false},
    };
    for (const auto& row : rows) {
        auto checked = check_release_comment(row.comment, row.version, url);
        EXPECT_EQ(checked.has_value(), row.accepted) << row.name;
        // The expectation above does not stop the test, so error() is read only when there is one.
        // Calling it on an accepted result would be undefined.
        if (!row.accepted && !checked) {
            // The text names the version the manifest announced, not the signed one: 9.9.9 for the
            // older release.
            EXPECT_EQ(checked.error(),
                      "The release's signature does not match its version " + row.version)
                << row.name;
        }
    }
    // With an empty file name, the comment's product, version and trailing space would equal the
    // expected text exactly. The empty name therefore has to be refused by itself.
    EXPECT_FALSE(
        check_release_comment("norvanta-label-agent-desktop 2.4.16 ", "2.4.16", "https://h"))
        << "an address without a file name matches no comment";
}

TEST(EndpointTemplate, Table) {
    for (const auto& c : TEMPLATE_CASES) {
        // The filled address is returned directly and not as a result that can fail, so a template
        // with nothing to fill simply comes back unchanged.
        EXPECT_EQ(fill_endpoint_template(c.templ, LINUX_RUN), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace norvanta::updater
