// The shell's own log on a real folder, and the tooltip that says when the agent is down.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "shell/shell_log.h"
#include "support/temp_dir.h"

namespace norvanta::shell {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    const std::string text = fs::exists(file) ? test::read_file(file) : "";
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "the file ends with a whole line";
    return lines;
}

// The text after the time and the process id.
std::string text_of(const std::string& line) {
    const auto at = line.find("] ");
    return at == std::string::npos ? line : line.substr(at + 2);
}

TEST(ShellLogLine, OneLineWhateverTheText) {
    struct Row {
        const char* name;
        std::string text;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"plain", "Agent started", "T [7] Agent started\n"},
        {"line breaks cannot forge lines", "a\nT [1] forged\r\nb", "T [7] a T [1] forged  b\n"},
        {"tabs and other controls", std::string("a\tb\x01\x7f") + "c", "T [7] a b  c\n"},
        {"UTF-8 kept", "Jos\xc3\xa9", "T [7] Jos\xc3\xa9\n"},
        {"empty", "", "T [7] \n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(format_log_line("T", 7, row.text), row.line);
    }
}

// Every character that breaks a line or reorders text in a viewer becomes a space; other
// characters stay, and bytes that are not UTF-8 become U+FFFD.
TEST(ShellLogLine, ReplacedCharacters) {
    struct Row {
        const char* name;
        std::string character;
        std::string written;
    };
    const std::string space = " ";
    const std::string replacement = "\xEF\xBF\xBD";
    const std::vector<Row> rows = {
        {"U+0080, first C1 control", "\xC2\x80", space},
        {"U+0085 next line", "\xC2\x85", space},
        {"U+009B control sequence introducer", "\xC2\x9B", space},
        {"U+009F, last C1 control", "\xC2\x9F", space},
        {"U+2028 line separator", "\xE2\x80\xA8", space},
        {"U+2029 paragraph separator", "\xE2\x80\xA9", space},
        {"U+202A left-to-right embedding", "\xE2\x80\xAA", space},
        {"U+202B right-to-left embedding", "\xE2\x80\xAB", space},
        {"U+202C pop directional formatting", "\xE2\x80\xAC", space},
        {"U+202D left-to-right override", "\xE2\x80\xAD", space},
        {"U+202E right-to-left override", "\xE2\x80\xAE", space},
        {"U+2066 left-to-right isolate", "\xE2\x81\xA6", space},
        {"U+2067 right-to-left isolate", "\xE2\x81\xA7", space},
        {"U+2068 first strong isolate", "\xE2\x81\xA8", space},
        {"U+2069 pop directional isolate", "\xE2\x81\xA9", space},
        {"U+200E left-to-right mark", "\xE2\x80\x8E", space},
        {"U+200F right-to-left mark", "\xE2\x80\x8F", space},
        {"U+061C Arabic letter mark", "\xD8\x9C", space},
        {"U+00A0 no-break space kept", "\xC2\xA0", "\xC2\xA0"},
        {"U+2027 kept", "\xE2\x80\xA7", "\xE2\x80\xA7"},
        {"U+202F kept", "\xE2\x80\xAF", "\xE2\x80\xAF"},
        {"U+2065 kept", "\xE2\x81\xA5", "\xE2\x81\xA5"},
        {"U+1F5A8 printer kept", "\xF0\x9F\x96\xA8", "\xF0\x9F\x96\xA8"},
        {"a lone continuation byte", "\x85", replacement},
        {"an overlong slash", "\xC0\xAF", replacement + replacement},
        {"a surrogate", "\xED\xA0\x80", replacement + replacement + replacement},
        {"a sequence cut short", "\xE2\x80", replacement + replacement},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80",
         replacement + replacement + replacement + replacement},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(format_log_line("T", 7, "a" + row.character + "b"),
                  "T [7] a" + row.written + "b\n");
    }
}

// One text never takes more than 1 KiB of the log, cut at a whole character.
TEST(ShellLogLine, LongTextsAreCut) {
    const std::string ellipsis = "\xE2\x80\xA6";
    struct Row {
        const char* name;
        std::string text;
        std::string written;
    };
    const std::vector<Row> rows = {
        {"exactly the limit", std::string(1024, 'a'), std::string(1024, 'a')},
        {"one byte more", std::string(1025, 'a'), std::string(1024, 'a') + ellipsis},
        {"a megabyte", std::string(1 << 20, 'a'), std::string(1024, 'a') + ellipsis},
        {"a letter across the limit", std::string(1023, 'a') + "\xC3\xA9",
         std::string(1023, 'a') + ellipsis},
        {"a letter at the limit", std::string(1022, 'a') + "\xC3\xA9",
         std::string(1022, 'a') + "\xC3\xA9"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(format_log_line("T", 7, row.text), "T [7] " + row.written + "\n");
    }
}

TEST(ShellLog, AppendsLinesAndMakesItsFolder) {
    test::TempDir dir;
    const fs::path folder = dir / "NorvantaAgent" / "data" / "logs";
    ShellLog log(folder);
    log.write("first");
    log.write("second");
    const auto lines = lines_of(folder / "desktop-shell.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(text_of(lines[0]), "first");
    EXPECT_EQ(text_of(lines[1]), "second");
    const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[\d+\] first)");
    EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
}

TEST(ShellLog, AFileOrFolderCleanedAwayIsMadeAgain) {
    test::TempDir dir;
    const fs::path folder = dir / "logs";
    ShellLog log(folder);
    log.write("one");
    fs::remove(folder / "desktop-shell.log");
    log.write("two");
    fs::remove_all(folder);
    log.write("three");
    const auto lines = lines_of(folder / "desktop-shell.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(text_of(lines[0]), "three");
}

TEST(ShellLog, RotatesAtTheLimitAndKeepsOneOlderFile) {
    test::TempDir dir;
    const fs::path folder = dir / "logs";
    // Each line is about 60 bytes: a limit of 300 holds four of them.
    ShellLog log(folder, 300);
    for (int i = 0; i < 14; ++i) log.write("line " + std::to_string(i) + " of the log");

    const auto current = lines_of(folder / "desktop-shell.log");
    const auto older = lines_of(folder / "desktop-shell.log.1");
    ASSERT_FALSE(current.empty());
    ASSERT_FALSE(older.empty());
    EXPECT_LE(fs::file_size(folder / "desktop-shell.log"), 300u);
    EXPECT_LE(fs::file_size(folder / "desktop-shell.log.1"), 300u);
    EXPECT_EQ(text_of(current.back()), "line 13 of the log");
    // The older file holds the lines just before, with none lost between the two.
    const int first_current = std::stoi(text_of(current.front()).substr(5));
    EXPECT_EQ(text_of(older.back()), "line " + std::to_string(first_current - 1) + " of the log");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"desktop-shell.log", "desktop-shell.log.1"}));
}

// A folder in the older file's place cannot stop the log from staying bounded: at twice the
// limit the file starts again, with a line that says so, and the folder is left alone.
TEST(ShellLog, ABlockedRotationStillKeepsTheLogBounded) {
    test::TempDir dir;
    const fs::path folder = dir / "logs";
    fs::create_directories(folder / "desktop-shell.log.1");
    test::write_file(folder / "desktop-shell.log.1" / "kept", "x");
    ShellLog log(folder, 600);
    for (int i = 0; i < 100; ++i) log.write("line " + std::to_string(i) + " of the log");

    const auto lines = lines_of(folder / "desktop-shell.log");
    // Bounded by twice the limit, the line that says why, and one line.
    EXPECT_LE(fs::file_size(folder / "desktop-shell.log"), 1200u + 200u);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(text_of(lines.back()), "line 99 of the log");
    const bool said = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return text_of(line).starts_with(
            "the log was cleared at twice its limit: "
            "desktop-shell.log.1 could not be replaced");
    });
    EXPECT_TRUE(said);
    EXPECT_EQ(test::read_file(folder / "desktop-shell.log.1" / "kept"), "x");
}

// A link in the log's place is never written through: what it points at stays as it was, and
// the log goes on in a file of its own.
TEST(ShellLog, ALinkInTheLogsPlaceIsNotFollowed) {
    test::TempDir dir;
    const fs::path folder = dir / "logs";
    fs::create_directories(folder);
    test::write_file(dir / "elsewhere", "precious\n");
    std::error_code ec;
    fs::create_symlink(dir / "elsewhere", folder / "desktop-shell.log", ec);
    // Windows lets only some accounts make symbolic links.
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    // A dangling link would make a new file wherever it points.
    fs::create_symlink(dir / "made-by-the-log", folder / "desktop-shell.log.1");
    ShellLog log(folder, 100);
    log.write("first");
    log.write("second line that passes the limit of the log file");
    log.write("third line that passes the limit of the log file");

    EXPECT_EQ(test::read_file(dir / "elsewhere"), "precious\n");
    EXPECT_FALSE(fs::exists(dir / "made-by-the-log"));
    EXPECT_FALSE(fs::is_symlink(folder / "desktop-shell.log"));
    const auto lines = lines_of(folder / "desktop-shell.log");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(text_of(lines.back()), "third line that passes the limit of the log file");
}

TEST(ShellLog, WithoutAFolderNothingIsWritten) {
    ShellLog log{fs::path()};
    log.write("nowhere");
    EXPECT_TRUE(log.file().empty());
}

TEST(TrayTooltip, SaysWhenTheAgentIsDown) {
    EXPECT_EQ(tray_tooltip("Norvanta Labels Agent", false, ""), "Norvanta Labels Agent");
    EXPECT_EQ(tray_tooltip("Norvanta Labels Agent", true, ""),
              "Norvanta Labels Agent (agent not running)");
    EXPECT_EQ(tray_tooltip("Norvanta Labels Agent", true,
                           "Port 49210 is held by a program of another user"),
              "Norvanta Labels Agent (port 49210 is used by another user)");
    EXPECT_EQ(tray_tooltip("Norvanta Labels Agent", true, "Bundled agent did not become healthy"),
              "Norvanta Labels Agent (Bundled agent did not become healthy)");
    // A failed update install is said while the agent runs; the agent being down comes first.
    EXPECT_EQ(tray_tooltip("Norvanta Labels Agent", false, "", true),
              "Norvanta Labels Agent (the last update could not be installed)");
    EXPECT_EQ(tray_tooltip("Norvanta Labels Agent", true, "", true),
              "Norvanta Labels Agent (agent not running)");
}

TEST(LaunchArguments, KnownOnesAreReadAndOthersIgnored) {
    struct Row {
        const char* name;
        std::vector<std::string_view> args;
        bool background;
        bool restarted;
    };
    const std::vector<Row> rows = {
        {"none", {}, false, false},
        {"at sign-in", {"--background"}, true, false},
        {"restarted in the background", {"--restarted", "--background"}, true, true},
        {"unknown ones", {"--verbose", "/S", "background", "--Background"}, false, false},
        {"beside unknown ones", {"-x", "--background", "y"}, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const LaunchArguments parsed = parse_arguments(row.args);
        EXPECT_EQ(parsed.background, row.background);
        EXPECT_EQ(parsed.restarted, row.restarted);
    }
}

// What the shell's restart and the Windows setup start again: the hidden window stays hidden.
TEST(LaunchArguments, ARestartKeepsAHiddenWindowInTheTray) {
    EXPECT_EQ(restart_arguments(false), (std::vector<std::string>{"--restarted"}));
    EXPECT_EQ(restart_arguments(true), (std::vector<std::string>{"--restarted", "--background"}));
}

}  // namespace
TEST(ShellSettings, MillisecondsFromTheEnvironment) {
    using std::chrono::milliseconds;
    const milliseconds fallback{600'000};
    const struct {
        std::optional<std::string> text;
        milliseconds expected;
    } rows[] = {
        {std::nullopt, fallback},
        {"", fallback},
        {"1500", milliseconds(1500)},
        {"0", fallback},
        {"-5", fallback},
        {"15s", fallback},
        {" 15", fallback},
        {"1e3", fallback},
        {"9999999999999", fallback},  // beyond any sensible delay: ignored, not wrapped
        {"999999999999", milliseconds(999'999'999'999)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(milliseconds_or(row.text, fallback), row.expected) << row.text.value_or("none");
    }
}

}  // namespace norvanta::shell
