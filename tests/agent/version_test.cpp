/*
 * Pins down how bundle versions are parsed, ordered and read from JSON text or files, which
 * folders the agent is installed to and copied from, and when an install is due. Most tests are
 * tables: a loop passes each row to one function and prints the row's name on a mismatch, and
 * since the checks are EXPECTs, later rows still run. The tables build on each other, as the
 * ordering rows rely on the parsing rules and the install rows on the ordering. Rows share no
 * state, so new ones can go in anywhere.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/bundle.h"
#include "agent/start.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace norvanta::agent {
namespace {

using test::TempDir;

struct ParseRow {
    const char* name;
    std::string text;
    BundleVersion expected;
};

// Leaving out the tag gives nullopt, meaning a release, and the expected value must match the
// parsed one in the tag as well as in the three numbers.
BundleVersion v(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                std::optional<std::string> tag = std::nullopt) {
    return BundleVersion{a, b, c, std::move(tag)};
}

// Parsing has a result for every row and no error outcome. The text is trimmed, leading v's are
// dropped, the first hyphen splits off the tag, and the rest is split at dots. A piece that is not
// wholly a number counts as 0: "1.2.3+build" has the third piece "3+build" and gives 1.2.0.
// Trimming comes before the v is dropped, so "v 1.2.3" keeps the blank in its first piece and
// gives 0.2.3. A number past 64 bits, such as 18446744073709551616, also becomes 0 instead of
// being clamped or wrapped.
TEST(BundleVersionParse, Table) {
    const ParseRow rows[] = {
        {"plain", "1.4.0", v(1, 4, 0)},
        {"prefix and tag", "v1.5.0-beta.2", v(1, 5, 0, "beta.2")},
        {"two fields", "v1.2", v(1, 2, 0)},
        {"fourth field ignored", "1.2.3.9", v(1, 2, 3)},
        {"non-numeric patch", "1.2.x", v(1, 2, 0)},
        {"white space around", " \t1.2.3\n ", v(1, 2, 3)},
        {"unicode white space around", "\u00a0\u30001.2.3\u2029\u0085", v(1, 2, 3)},
        {"blank after v is not trimmed", "v 1.2.3", v(0, 2, 3)},
        {"many v prefixes", "vV2.0", v(2, 0, 0)},
        {"lone hyphen", "1.2.3-", v(1, 2, 3)},
        {"tag with hyphens", "1.2.3-a-b", v(1, 2, 3, "a-b")},
        {"empty", "", v(0, 0, 0)},
        {"only v", "v", v(0, 0, 0)},
        {"plus sign", "+1.+2.+3", v(1, 2, 3)},
        {"sign alone", "+.1.1", v(0, 1, 1)},
        {"two plus signs", "++1.0.0", v(0, 0, 0)},
        {"build suffix", "1.2.3+build", v(1, 2, 0)},
        {"inner blank", "1. 2.3", v(1, 0, 3)},
        {"empty pieces", "1..3", v(1, 0, 3)},
        {"largest number", "18446744073709551615.0.1", v(18446744073709551615u, 0, 1)},
        {"overflow gives zero", "18446744073709551616.1.1", v(0, 1, 1)},
        {"leading zeros", "01.002.0003", v(1, 2, 3)},
        {"tag keeps its white space", "1.0.0- rc ", v(1, 0, 0, " rc")},
        {"hyphen in core position", "-rc.1", v(0, 0, 0, "rc.1")},
        {"v after white space trimmed first", "  v3.1.4", v(3, 1, 4)},
        {"ill-formed bytes kept",
         "\xff"
         "1.0.0",
         v(0, 0, 0)},
        {"non-ascii digits are not digits", "\u0661.0.0", v(0, 0, 0)},
    };
    for (const ParseRow& row : rows) {
        EXPECT_EQ(parse_bundle_version(row.text), row.expected) << row.name;
    }
}

struct OrderRow {
    const char* name;
    const char* installed;
    const char* source;
    // True only if the source is strictly newer; equal versions give false.
    bool newer;
};

// Numbers decide first, then the tag, with a release after its own pre-releases. Tags are compared
// byte by byte, not by numeric parts: "beta.10" sorts before "beta.9" because '1' is less than
// '9'. Bytes must compare as unsigned, or 0xC3 would sort before 'z'. The largest numbers differ
// by one, which a conversion to double would lose.
TEST(BundleVersionOrder, Table) {
    const OrderRow rows[] = {
        {"patch up", "1.2.3", "1.2.4", true},
        {"numeric not textual", "1.9.0", "1.10.0", true},
        {"equal", "1.2.3", "1.2.3", false},
        {"older source", "1.2.4", "1.2.3", false},
        {"major decides first", "1.9.9", "2.0.0", true},
        {"major down", "2.0.0", "1.99.99", false},
        {"release after its pre-release", "1.2.3-rc.1", "1.2.3", true},
        {"pre-release before its release", "1.2.3", "1.2.3-rc.1", false},
        {"tags compare as bytes", "1.2.3-beta.10", "1.2.3-beta.9", true},
        {"tags compare as bytes reversed", "1.2.3-beta.9", "1.2.3-beta.10", false},
        {"proper prefix first", "1.2.3-beta", "1.2.3-beta.1", true},
        {"equal tags", "1.2.3-rc.1", "1.2.3-rc.1", false},
        {"upper case before lower", "1.0.0-RC", "1.0.0-rc", true},
        {"bytes above ascii order last", "1.0.0-z", "1.0.0-\xc3\xa9", true},
        {"prefix v and padding equal", "v1.2", "1.2.0", false},
        {"fourth field never counts", "1.2.3", "1.2.3.9", false},
        {"garbage equals zero", "garbage", "0.0.0", false},
        {"anything beats garbage", "garbage", "0.0.1", true},
        {"lone hyphen means release", "1.0.0-rc", "1.0.0-", true},
        {"largest numbers", "18446744073709551614.0.0", "18446744073709551615.0.0", true},
    };
    for (const OrderRow& row : rows) {
        EXPECT_EQ(bundle_version_is_newer(row.installed, row.source), row.newer) << row.name;
    }
}

struct JsonRow {
    const char* name;
    // A std::string because two rows hold a NUL byte: the document is 15 bytes, so the explicit
    // lengths 16 and 20 take in the NUL and then "junk".
    std::string text;
    // nullopt means that no version could be read.
    std::optional<std::string> expected;
};

// The whole text must be one valid UTF-8 JSON document with an object at the top and a string
// "version". The string comes back as written, without being parsed, so "v2.0-rc" keeps its
// prefix. The 5000 nested arrays show that depth in an unrelated member does not spoil the result.
TEST(BundleVersionJson, Table) {
    const JsonRow rows[] = {
        {"plain", R"({"version":"1.4.0"})", "1.4.0"},
        {"other members ignored", R"({"fake":{"mode":"never"},"version":"v2.0-rc"})", "v2.0-rc"},
        {"white space around", " \n\t{\"version\" : \"1.0.0\"}\r\n ", "1.0.0"},
        {"escapes decoded", R"({"version":"1.0.0-\u00e9"})", "1.0.0-\xc3\xa9"},
        {"empty version string", R"({"version":""})", ""},
        {"number", "1.2", std::nullopt},
        {"array", R"(["1.2.3"])", std::nullopt},
        {"string at top", R"("1.2.3")", std::nullopt},
        {"null", "null", std::nullopt},
        {"empty", "", std::nullopt},
        {"only white space", "  \n", std::nullopt},
        {"missing member", R"({"name":"agent"})", std::nullopt},
        {"version a number", R"({"version":1.2})", std::nullopt},
        {"version an object", R"({"version":{"major":1}})", std::nullopt},
        {"version null", R"({"version":null})", std::nullopt},
        {"trailing garbage", R"({"version":"1.0.0"} x)", std::nullopt},
        {"two documents", R"({"version":"1.0.0"}{"version":"2.0.0"})", std::nullopt},
        {"truncated", R"({"version":"1.0.0")", std::nullopt},
        {"not utf-8 in string", "{\"version\":\"1.0.0-\xff\"}", std::nullopt},
        {"overlong encoding", "{\"version\":\"\xc0\xae\"}", std::nullopt},
        {"comment", "{\"version\":\"1.0.0\"} // note", std::nullopt},
        {"nul after document", std::string("{\"version\":\"1\"}\0", 16), std::nullopt},
        {"nul then garbage", std::string("{\"version\":\"1\"}\0junk", 20), std::nullopt},
        {"byte order mark", "\xEF\xBB\xBF{\"version\":\"1\"}", std::nullopt},
        {"deep nesting elsewhere",
         "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + ",\"version\":\"3\"}", "3"},
    };
    for (const JsonRow& row : rows) {
        EXPECT_EQ(bundle_version_from_json(row.text), row.expected) << row.name;
    }
}

TEST(BundleVersionFile, ReadsFilesAndRefusesWhatIsNotOne) {
    TempDir dir;
    test::write_file(dir / "good.json", R"({"version":"1.2.3"})");
    EXPECT_EQ(read_bundle_version(dir / "good.json"), "1.2.3");
    EXPECT_EQ(read_bundle_version(dir / "missing.json"), std::nullopt);
    std::filesystem::create_directory(dir / "directory.json");
    EXPECT_EQ(read_bundle_version(dir / "directory.json"), std::nullopt);
    // A lone 0xE9 byte is é in Latin-1 but an incomplete sequence in UTF-8, so the document is
    // refused although its structure is fine.
    test::write_file(dir / "latin1.json", "{\"version\":\"1.0.0-caf\xe9\"}");
    EXPECT_EQ(read_bundle_version(dir / "latin1.json"), std::nullopt);
    // A FIFO with nobody writing would block the read for good; it holds no version.
    if (test::fifos_exist()) {
        // Must be an ASSERT: a missing path gives nullopt too, so if the FIFO were not created the
        // next check would pass without testing it.
        ASSERT_TRUE(test::make_fifo(dir / "fifo.json"));
        EXPECT_EQ(read_bundle_version(dir / "fifo.json"), std::nullopt);
    }

    // A valid document padded past the size limit is not read at all.
    std::string huge = R"({"version":"9.9.9"})";
    // White space after the document is valid JSON, so only the size, 19 bytes over the limit, can
    // cause the refusal.
    huge.append(VERSION_FILE_CAP, ' ');
    test::write_file(dir / "huge.json", huge);
    EXPECT_EQ(read_bundle_version(dir / "huge.json"), std::nullopt);
    std::string just_fits = R"({"version":"9.9.9"})";
    // Pads to exactly VERSION_FILE_CAP bytes, showing that the limit itself is still accepted.
    just_fits.append(VERSION_FILE_CAP - just_fits.size(), ' ');
    test::write_file(dir / "fits.json", just_fits);
    EXPECT_EQ(read_bundle_version(dir / "fits.json"), "9.9.9");
}

TEST(InstallRoot, PathsFollowTheKnownFolders) {
    os::FixedPaths paths("/home/u/.local/share", "/opt/norvanta");
    EXPECT_EQ(agent_install_root(paths).value(), "/home/u/.local/share/NorvantaAgent");
    EXPECT_EQ(source_bundle_dir(paths).value(), "/opt/norvanta/backend");

    // A folder that cannot be determined must come back as an error from both functions, not as a
    // path built on nothing.
    os::FixedPaths unknown("", "");
    EXPECT_EQ(agent_install_root(unknown).error(), "unknown path");
    EXPECT_EQ(source_bundle_dir(unknown).error(), "unknown path");
}

struct NeedsInstallRow {
    const char* name;
    bool executable;
    std::optional<std::string> installed;
    std::optional<std::string> source;
    bool expected;
};

// The checks have an order. A missing executable forces an install, even from 2.0.0 to an older
// 1.0.0. Next, an unknown installed version forces one, even if the source has none either. Only
// then does an unknown source version mean no install. With both known, the source must be
// strictly newer, so 1.4.0 is not replaced by 1.3.0.
TEST(NeedsInstall, Table) {
    const NeedsInstallRow rows[] = {
        {"first run", false, std::nullopt, "1.0.0", true},
        {"executable missing, versions fine", false, "2.0.0", "1.0.0", true},
        {"installed without version", true, std::nullopt, "1.0.0", true},
        {"both without version", true, std::nullopt, std::nullopt, true},
        {"source without version", true, "1.0.0", std::nullopt, false},
        {"source newer", true, "1.2.0", "1.3.0", true},
        {"equal", true, "1.3.0", "1.3.0", false},
        {"installed newer", true, "1.4.0", "1.3.0", false},
        {"release after pre-release", true, "1.3.0-rc.1", "1.3.0", true},
    };
    for (const NeedsInstallRow& row : rows) {
        EXPECT_EQ(needs_install(row.executable, row.installed, row.source), row.expected)
            << row.name;
    }
}

}  // namespace
}  // namespace norvanta::agent
