// Installers started as the updater starts them on Windows: through the shell's open verb
// (ShellExecuteExW), with a recorder standing in for the installer. The recorder writes each
// argument as its C runtime parsed it into the file NORVANTA_TEST_RECORD names; the temporary
// folder of the test run lies below C:\users\José, so every path here holds a non-ASCII letter.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "updater/install.h"

namespace norvanta::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string utf8(const fs::path& p) {
    const auto text = p.u8string();
    return std::string(text.begin(), text.end());
}

fs::path from_utf8(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// The arguments of the one start recorded in `record`, once the recorder has finished writing
// them; nothing after 30 s. The open verb returns once the program is started, not ended.
std::optional<std::vector<std::string>> recorded_args(const fs::path& record) {
    for (auto waited = 0ms; waited < 30s; waited += 100ms) {
        std::istringstream in(test::read_file(record));
        std::vector<std::string> args;
        for (std::string line; std::getline(in, line);) {
            if (line == "end") return args;
            if (line.starts_with("arg=")) args.push_back(line.substr(4));
        }
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

class OpenVerb : public ::testing::Test {
  protected:
    void SetUp() override { ::SetEnvironmentVariableW(L"NORVANTA_TEST_RECORD", record().c_str()); }
    void TearDown() override { ::SetEnvironmentVariableW(L"NORVANTA_TEST_RECORD", nullptr); }

    fs::path record() const { return dir_.path() / "record.txt"; }
    static std::string recorder_bytes() { return test::read_file(from_utf8(RECORDER_PROGRAM)); }

    test::TempDir dir_;
};

// Spaces, quotes, trailing backslashes, an empty argument and letters outside every ANSI code
// page each arrive as they were given.
const std::vector<std::string> HARD_ARGS = {
    "/P",
    "two words",
    "quote\"inside",
    "trailing backslash\\",
    "back\\\\\"slashes",
    "",
    "C:\\Program Files\\Norvanta Labels Agent\\",
    "Jos\xC3\xA9 \xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF",
};

TEST_F(OpenVerb, ProgramGetsTheExactArguments) {
    const auto folder = dir_.path() / from_utf8("Setup Jos\xC3\xA9 \xE3\x83\x87");
    fs::create_directories(folder);
    const auto program = folder / "setup program.exe";
    fs::copy_file(from_utf8(RECORDER_PROGRAM), program);

    const auto started = system_launcher()({utf8(program), HARD_ARGS});
    ASSERT_TRUE(started) << started.error();
    const auto args = recorded_args(record());
    ASSERT_TRUE(args) << "the program did not run";
    EXPECT_EQ(*args, HARD_ARGS);
}

// A line in the program's own quoting reaches it exactly as written: the recorder's
// --single-argument mode records the raw command line after the switch.
TEST_F(OpenVerb, VerbatimLineIsPassedAsWritten) {
    const std::string raw =
        "/i \"C:\\Temp Jos\xC3\xA9\\u.msi\" /passive LAUNCHAPPARGS=\"\"\"--minimized\"\" \"\"two "
        "words\"\"\"";
    CommandLine line{
        .program = RECORDER_PROGRAM,
        .args = {"--single-argument", "/i", "\"C:\\Temp Jos\xC3\xA9\\u.msi\"", "/passive",
                 "LAUNCHAPPARGS=\"\"\"--minimized\"\" \"\"two words\"\"\""},
        .verbatim = true};
    const auto started = system_launcher()(line);
    ASSERT_TRUE(started) << started.error();
    const auto args = recorded_args(record());
    ASSERT_TRUE(args) << "the program did not run";
    EXPECT_EQ(*args, std::vector<std::string>{raw});
}

// An MSI package goes to msiexec.exe in System32 of the Windows folder given; a recorder
// stands in for it there. The package path reaches it as one argument.
TEST_F(OpenVerb, MsiPackageGoesToMsiexecOfTheWindowsFolder) {
    const auto windows = dir_.path() / "Windows";
    fs::create_directories(windows / "System32");
    fs::copy_file(from_utf8(RECORDER_PROGRAM), windows / "System32" / "msiexec.exe");
    const auto temp = dir_.path() / "temp";
    fs::create_directories(temp);
    const std::string msi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "package";
    InstallContext context{.kind = InstallerKind::Msi,
                           .temp_base = temp,
                           .launch = system_launcher(),
                           .mode = InstallMode::Passive,
                           .system_root = utf8(windows)};
    const auto started = start_installer(test::make_zip({{"app.msi", msi}}), context);
    ASSERT_TRUE(started) << started.error();
    const auto args = recorded_args(record());
    ASSERT_TRUE(args) << "msiexec did not run";
    ASSERT_EQ(args->size(), 6u);
    EXPECT_EQ((*args)[0], "/i");
    const auto package = from_utf8((*args)[1]);
    EXPECT_EQ(package.parent_path().parent_path(), temp);
    EXPECT_EQ(test::read_file(package), msi);
    EXPECT_EQ(std::vector<std::string>(args->begin() + 2, args->end()),
              (std::vector<std::string>{"/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
                                        "LAUNCHAPPARGS="}));
}

TEST_F(OpenVerb, MissingProgramIsTheSystemError) {
    const auto missing = dir_.path() / "no such setup.exe";
    const auto started = system_launcher()({utf8(missing), {"/P"}});
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().ends_with("(os error 2)")) << started.error();
    EXPECT_FALSE(fs::exists(record()));
}

// The whole install step: the setup program out of a ZIP, written into a private folder, and
// started with the passive flags and the launch arguments.
TEST_F(OpenVerb, SetupProgramFromAZipIsStartedWithThePassiveFlags) {
    const auto temp = dir_.path() / "temp";
    fs::create_directories(temp);
    const std::string zip =
        test::make_zip({{"README.txt", "notes"}, {"bin/app-2.4.16-setup.exe", recorder_bytes()}});
    InstallContext context{.kind = InstallerKind::Nsis,
                           .temp_base = temp,
                           .launch = system_launcher(),
                           .mode = InstallMode::Passive,
                           .launch_args = {"--from-update", "two words"}};
    const auto started = start_installer(zip, context);
    ASSERT_TRUE(started) << started.error();
    const auto args = recorded_args(record());
    ASSERT_TRUE(args) << "the setup program did not run";
    EXPECT_EQ(*args, (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "--from-update",
                                               "two words"}));
    std::vector<fs::path> written;
    for (const auto& e : fs::recursive_directory_iterator(temp)) {
        if (e.is_regular_file()) written.push_back(e.path());
    }
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].filename(), "norvanta-label-agent-desktop-update.exe");
}

TEST_F(OpenVerb, SetupProgramThatCannotStartLeavesNothing) {
    const auto temp = dir_.path() / "temp";
    fs::create_directories(temp);
    // A program file for another machine: Windows refuses to start it.
    std::string bytes = recorder_bytes();
    const auto pe =
        static_cast<unsigned char>(bytes[0x3C]) | (static_cast<unsigned char>(bytes[0x3D]) << 8);
    bytes[pe + 4] = '\x00';  // the machine field of the file header
    bytes[pe + 5] = '\x00';
    InstallContext context{.kind = InstallerKind::Nsis,
                           .temp_base = temp,
                           .launch = system_launcher(),
                           .mode = InstallMode::Passive};
    const auto started = start_installer(bytes, context);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Failed to install package");
    EXPECT_TRUE(fs::is_empty(temp));
}

}  // namespace
}  // namespace norvanta::updater
