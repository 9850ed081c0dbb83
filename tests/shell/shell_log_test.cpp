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
              "Norvanta Labels Agent (Port 49210 is held by a program of another user)");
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
