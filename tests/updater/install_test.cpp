// The installer's pure rules and the start of every installer kind with a recording launcher:
// the same on every platform, since the kind is a value of the build, not of the compiler.
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "support.h"
#include "updater/install.h"

namespace norvanta::updater {
namespace {

using test::Recorded;

// Detection needs both parts of this text, the shell shebang and the Makeself marker near the
// start. DetectsMagic refuses a script that has just one of them there.
const std::string RUN_BYTES = "#!/bin/sh\n# This script was generated using Makeself 2.4.5\n";
// An ar archive whose first member is debian-binary. The ar signature alone does not make a
// package, as the other_ar_archive row shows with the same first line and another member.
const std::string DEB_BYTES =
    std::string("!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n");
const std::string EXE_BYTES = "MZ\x90\x00 setup";
const std::string MSI_BYTES = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "msi";

// u8string() yields char8_t text in C++20, which does not convert to std::string, so the bytes are
// copied over one by one. The result is UTF-8 on Windows too, where path::string() would use the
// native narrow encoding.
std::string utf8(const std::filesystem::path& p) {
    const auto text = p.u8string();
    return std::string(text.begin(), text.end());
}

// Everything below `dir`, as paths relative to it.
std::vector<std::filesystem::path> contents(const std::filesystem::path& dir) {
    // The iterator reports a folder before it goes into it. StartsWindowsInstallers relies on
    // that: with one folder holding one file, found[0] is the folder and found[1] the file.
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        found.push_back(std::filesystem::relative(e.path(), dir));
    }
    return found;
}

TEST(Installer, DetectsMagic) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<InstallerKind> kind;
    };
    // The late-marker row puts Makeself at offset 1110, after 10 bytes of shebang line and 1100
    // fillers, so a search of the first 1024 bytes does not reach it. Unknown or empty input gives
    // no kind rather than an error.
    const Case cases[] = {
        {"makeself", RUN_BYTES, InstallerKind::Run},
        {"shell_script_without_marker", "#!/bin/sh\necho hi\n", std::nullopt},
        {"marker_after_first_kilobyte", "#!/bin/sh\n" + std::string(1100, '#') + "Makeself",
         std::nullopt},
        {"deb", DEB_BYTES, InstallerKind::Deb},
        {"other_ar_archive", "!<arch>\nlibfoo.o/", std::nullopt},
        {"exe", EXE_BYTES, InstallerKind::Nsis},
        {"msi", MSI_BYTES, InstallerKind::Msi},
        {"empty", "", std::nullopt},
        {"text", "hello", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_installer(c.bytes), c.kind) << c.name;
}

TEST(Installer, FromDownload) {
    struct Case {
        const char* name;
        std::string bytes;
        // The kind the build expects, not one detected from the bytes: a valid package of another
        // kind is refused, as in deb_for_run_build.
        InstallerKind kind;
        std::optional<std::string> installer;  // nothing: fails with `error`
        const char* error;
    };
    // Two failures are told apart. An archive with no entry for the wanted kind reports that the
    // binary was not found, even if it holds another kind's installer, such as app.deb for Run.
    // When an entry or the bare download is there but its bytes are not that installer, the format
    // is invalid. The truncated ZIP keeps its first 30 bytes and so loses the directory at its
    // end, which leaves it neither archive nor installer.
    const Case cases[] = {
        {"plain_run", RUN_BYTES, InstallerKind::Run, RUN_BYTES, nullptr},
        {"plain_deb", DEB_BYTES, InstallerKind::Deb, DEB_BYTES, nullptr},
        {"zip_with_run", test::make_zip({{"README.txt", "x"}, {"dir/app_2.4.16.run", RUN_BYTES}}),
         InstallerKind::Run, RUN_BYTES, nullptr},
        {"zip_with_exe", test::make_zip({{"setup.exe", EXE_BYTES}}), InstallerKind::Nsis, EXE_BYTES,
         nullptr},
        {"zip_without_installer", test::make_zip({{"README.txt", "x"}, {"app.deb", DEB_BYTES}}),
         InstallerKind::Run, std::nullopt,
         "binary for the current target not found in the archive"},
        {"empty_zip_entry_list", test::make_zip({{"notes.md", "x"}}), InstallerKind::Msi,
         std::nullopt, "binary for the current target not found in the archive"},
        {"zip_entry_not_an_installer", test::make_zip({{"a.run", "echo pwned"}}),
         InstallerKind::Run, std::nullopt, "invalid updater binary format"},
        {"truncated_zip", test::make_zip({{"a.run", RUN_BYTES}}).substr(0, 30), InstallerKind::Run,
         std::nullopt, "invalid updater binary format"},
        {"random_bytes", "\x01\x02\x03 garbage", InstallerKind::Run, std::nullopt,
         "invalid updater binary format"},
        {"deb_for_run_build", DEB_BYTES, InstallerKind::Run, std::nullopt,
         "invalid updater binary format"},
        {"exe_on_linux_run", EXE_BYTES, InstallerKind::Run, std::nullopt,
         "invalid updater binary format"},
    };
    for (const auto& c : cases) {
        auto installer = installer_from_download(c.bytes, c.kind);
        if (c.installer) {
            // The assertion must come before the dereference below, because reading the value of a
            // failed result is undefined. The streamed error() is evaluated just when the
            // assertion fails, so it is not called on a success.
            ASSERT_TRUE(installer) << c.name << ": " << installer.error();
            EXPECT_EQ(*installer, *c.installer) << c.name;
        } else {
            ASSERT_FALSE(installer) << c.name;
            EXPECT_EQ(installer.error(), c.error) << c.name;
        }
    }
}

// Two published digests pin the output form as well as the hash: 64 lowercase hex digits without
// separators. Empty input has a digest like any other and is no error.
TEST(Installer, Sha256Hex) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Installer, CommandLines) {
    const std::vector<std::string> launch{"--minimized", "two words"};
    struct Case {
        const char* name;
        CommandLine actual;
        CommandLine expected;
    };
    // Paths in argument lists stay single elements without shell quoting, so the deb path with a
    // space, a quote and $(x) must come out unchanged. TMPDIR in the run row is the folder of the
    // installer file. For NSIS the mode picks /P /R, /S /R or neither, and launch arguments follow
    // /ARGS. MSI lines are verbatim and carry their own quotes: --minimized and "two words" are
    // each wrapped in doubled quotes, joined by a space, and the whole value is quoted once more,
    // so no arguments leave just "".
    const Case cases[] = {
        {"run_passive",
         run_installer_command("/tmp/d/u.run", passive_run_installer_args(4242)),
         {"env",
          {"TMPDIR=/tmp/d", "sh", "/tmp/d/u.run", "--quiet", "--accept", "--", "--passive",
           "--wait-pid", "4242"}}},
        {"deb",
         deb_installer_command("/usr/lib/n/install-deb-update", "/tmp/d/u d'$(x).deb",
                               "/tmp/d/u d'$(x).deb.minisig"),
         {"pkexec",
          {"/usr/lib/n/install-deb-update", "/tmp/d/u d'$(x).deb", "/tmp/d/u d'$(x).deb.minisig"}}},
        {"nsis_passive",
         nsis_installer_command("C:\\T\\setup.exe", InstallMode::Passive, launch),
         {"C:\\T\\setup.exe", {"/P", "/R", "/UPDATE", "/ARGS", "--minimized", "two words"}}},
        {"nsis_quiet",
         nsis_installer_command("C:\\T\\setup.exe", InstallMode::Quiet, {}),
         {"C:\\T\\setup.exe", {"/S", "/R", "/UPDATE", "/ARGS"}}},
        {"nsis_basic_ui",
         nsis_installer_command("C:\\T\\setup.exe", InstallMode::BasicUi, {}),
         {"C:\\T\\setup.exe", {"/UPDATE", "/ARGS"}}},
        {"msi_passive",
         msi_installer_command("C:\\Windows", "C:\\T\\a.msi", InstallMode::Passive, launch),
         {"C:\\Windows\\System32\\msiexec.exe",
          {"/i", "\"C:\\T\\a.msi\"", "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
           "LAUNCHAPPARGS=\"\"\"--minimized\"\" \"\"two words\"\"\""},
          true}},
        {"msi_basic_ui",
         msi_installer_command("D:\\Win", "a.msi", InstallMode::BasicUi, {}),
         {"D:\\Win\\System32\\msiexec.exe",
          {"/i", "\"a.msi\"", "/qb+", "/promptrestart", "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS=\"\""},
          true}},
        {"msi_quiet",
         msi_installer_command("C:\\Windows", "a.msi", InstallMode::Quiet, {}),
         {"C:\\Windows\\System32\\msiexec.exe",
          {"/i", "\"a.msi\"", "/quiet", "/promptrestart", "AUTOLAUNCHAPP=True",
           "LAUNCHAPPARGS=\"\""},
          true}},
    };
    // Program, arguments and the verbatim flag are compared one by one, so a failure shows which
    // part differs. Rows that leave the flag out expect its default.
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual.program, c.expected.program) << c.name;
        EXPECT_EQ(c.actual.args, c.expected.args) << c.name;
        EXPECT_EQ(c.actual.verbatim, c.expected.verbatim) << c.name;
    }
}

// A setup program or an MSI package, bare or in a ZIP, is written into a private folder of its
// own and started with the flags of the install mode; a failure leaves no folder behind.
TEST(Installer, StartsWindowsInstallers) {
    // The program lies in a subfolder and after another entry, so finding it cannot depend on
    // being first or at the top level.
    const std::string nested_exe =
        test::make_zip({{"README.txt", "x"}, {"bin/app-setup.exe", EXE_BYTES}});
    struct Row {
        const char* name;
        std::string bytes;
        InstallerKind kind;
        InstallMode mode;
        std::vector<std::string> launch_args;
        // Needed for MSI, where msiexec.exe is addressed below it. The NSIS rows leave it empty
        // and still start.
        std::string system_root;
        // The result the recording launcher reports back, so a failed start can be played without
        // starting anything.
        bool launch_ok;
        // Expected: the installer's bytes and the command line, where "{file}" is the written
        // installer; or the error.
        std::string installer;
        CommandLine line;
        const char* error;
    };
    // The last row would have a working launcher, so its failure comes from the empty Windows
    // folder alone, yet it gives the same text as launcher_fails. The "MX" row differs from a real
    // program in its second byte and is turned down by its content, although the kind matches.
    const Row rows[] = {
        {"zip_holding_a_setup_program",
         nested_exe,
         InstallerKind::Nsis,
         InstallMode::Passive,
         {},
         "",
         true,
         EXE_BYTES,
         {"{file}", {"/P", "/R", "/UPDATE", "/ARGS"}},
         nullptr},
        {"bare_setup_program_quiet_with_launch_args",
         EXE_BYTES,
         InstallerKind::Nsis,
         InstallMode::Quiet,
         {"--minimized", "two words"},
         "",
         true,
         EXE_BYTES,
         {"{file}", {"/S", "/R", "/UPDATE", "/ARGS", "--minimized", "two words"}},
         nullptr},
        {"bare_setup_program_basic_ui",
         EXE_BYTES,
         InstallerKind::Nsis,
         InstallMode::BasicUi,
         {},
         "",
         true,
         EXE_BYTES,
         {"{file}", {"/UPDATE", "/ARGS"}},
         nullptr},
        {"zip_without_a_setup_program",
         test::make_zip({{"README.txt", "x"}, {"a.msi", MSI_BYTES}}),
         InstallerKind::Nsis,
         InstallMode::Passive,
         {},
         "",
         true,
         "",
         {},
         "binary for the current target not found in the archive"},
        {"setup_program_that_is_no_program",
         "MX not a program",
         InstallerKind::Nsis,
         InstallMode::Passive,
         {},
         "",
         true,
         "",
         {},
         "invalid updater binary format"},
        {"launcher_fails",
         EXE_BYTES,
         InstallerKind::Nsis,
         InstallMode::Passive,
         {},
         "",
         false,
         "",
         {},
         "Failed to install package"},
        {"msi_in_zip",
         test::make_zip({{"app.msi", MSI_BYTES}}),
         InstallerKind::Msi,
         InstallMode::Passive,
         {},
         "C:\\Windows",
         true,
         MSI_BYTES,
         {"C:\\Windows\\System32\\msiexec.exe",
          {"/i", "\"{file}\"", "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
           "LAUNCHAPPARGS=\"\""},
          true},
         nullptr},
        {"msi_without_a_windows_folder",
         MSI_BYTES,
         InstallerKind::Msi,
         InstallMode::Passive,
         {},
         "",
         true,
         "",
         {},
         "Failed to install package"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Folder and recorder are new for each row. The checks below count folder entries and
        // recorded lines, so leftovers of an earlier row would break them.
        test::TempDir base;
        Recorded recorded;
        // The process id is set here but appears in none of the expected NSIS or MSI lines; the
        // run installer's arguments are what carry one, after --wait-pid.
        InstallContext context{.kind = row.kind,
                               .shell_pid = 4242,
                               .temp_base = base.path(),
                               .launch = recorded.launcher(row.launch_ok),
                               .mode = row.mode,
                               .launch_args = row.launch_args,
                               .system_root = row.system_root};
        const auto started = start_installer(row.bytes, context);
        // For launcher_fails the installer had a file to start, so an empty base folder shows that
        // the private folder was removed again after the launch failed.
        if (row.error != nullptr) {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error(), row.error);
            EXPECT_EQ(contents(base.path()), std::vector<std::filesystem::path>{});
            continue;
        }
        ASSERT_TRUE(started) << started.error();
        const auto found = contents(base.path());
        // This has to stop the test on a mismatch, since found[0] and found[1] are read next.
        ASSERT_EQ(found.size(), 2u) << "one private folder with the installer in it";
        const auto file = base.path() / found[1];
        EXPECT_EQ(found[1].parent_path(), found[0]);
        // The file gets a fixed name plus the extension of the kind, whatever it was called in the
        // archive: bin/app-setup.exe is not written as app-setup.exe.
        EXPECT_EQ(file.filename(), "norvanta-label-agent-desktop-update" +
                                       std::string(installer_extension(row.kind)));
        EXPECT_EQ(test::read_file(file), row.installer);

        // A copy, because the rows are const and the placeholder has to be replaced by a path that
        // is known only after the start.
        auto expected = row.line;
        // Replaces the first "{file}", which is 6 characters long, and leaves the text around it.
        // In the MSI row "\"{file}\"" therefore keeps its quotes around the path, while texts
        // without the placeholder pass through unchanged.
        auto fill = [&](std::string& text) {
            if (auto at = text.find("{file}"); at != std::string::npos) {
                text.replace(at, 6, utf8(file));
            }
        };
        fill(expected.program);
        for (auto& arg : expected.args) fill(arg);
        // Exactly one start per installer; the assertion also guards front() against an empty
        // list.
        ASSERT_EQ(recorded.lines.size(), 1u);
        EXPECT_EQ(recorded.lines.front(), expected);
    }
}

// Both starts share one recorder and one base folder, and their order matters for the count at the
// end.
TEST(Installer, StartFailures) {
    test::TempDir base;
    Recorded recorded;
    InstallContext fails{.kind = InstallerKind::Run,
                         .shell_pid = 1,
                         .temp_base = base.path(),
                         .launch = recorded.launcher(false)};
    auto status = start_installer(RUN_BYTES, fails);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Failed to install package");

    // Same context but with a launcher that succeeds, so the error that follows can come only from
    // the bytes.
    InstallContext ok{.kind = InstallerKind::Run,
                      .shell_pid = 1,
                      .temp_base = base.path(),
                      .launch = recorded.launcher()};
    status = start_installer("not an installer", ok);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "invalid updater binary format");
    // The launcher records a line even when it is told to fail. The count staying at one shows
    // that refused bytes never reach the launcher.
    EXPECT_EQ(recorded.lines.size(), 1u);  // only the failing start above
}

}  // namespace
}  // namespace norvanta::updater
