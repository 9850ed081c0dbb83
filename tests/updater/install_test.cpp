#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "os/process.h"
#include "support.h"
#include "updater/install.h"

namespace norvanta::updater {
namespace {

const std::string RUN_BYTES = "#!/bin/sh\n# This script was generated using Makeself 2.4.5\n";
const std::string DEB_BYTES =
    std::string("!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n");
const std::string EXE_BYTES = "MZ\x90\x00 setup";
const std::string MSI_BYTES = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "msi";

// A ZIP archive in memory with the given (name, content) entries, names taken as they are.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    test::TempDir dir;
    const auto path = dir.path() / "a.zip";
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const auto& [name, content] : entries) {
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        EXPECT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0) << name;
    }
    EXPECT_EQ(zip_close(archive), 0);
    return test::read_file(path);
}

TEST(Installer, DetectsMagic) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<InstallerKind> kind;
    };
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

TEST(Installer, RealMakeselfArchiveIsRecognised) {
    test::TempDir dir;
    std::filesystem::create_directory(dir.path() / "payload");
    test::write_file(dir.path() / "payload" / "install.sh", "#!/bin/sh\nexit 0\n");
    const auto out = dir.path() / "x.run";
    ASSERT_EQ(test::run(std::string(MAKESELF_PROGRAM) + " --nox11 --quiet " +
                        test::quote(dir.path() / "payload") + " " + test::quote(out) +
                        " test ./install.sh >/dev/null 2>&1"),
              0);
    EXPECT_EQ(detect_installer(test::read_file(out)), InstallerKind::Run);
}

TEST(Installer, FromDownload) {
    struct Case {
        const char* name;
        std::string bytes;
        InstallerKind kind;
        std::optional<std::string> installer;  // nothing: fails with `error`
        const char* error;
    };
    const Case cases[] = {
        {"plain_run", RUN_BYTES, InstallerKind::Run, RUN_BYTES, nullptr},
        {"plain_deb", DEB_BYTES, InstallerKind::Deb, DEB_BYTES, nullptr},
        {"zip_with_run", make_zip({{"README.txt", "x"}, {"dir/app_2.4.16.run", RUN_BYTES}}),
         InstallerKind::Run, RUN_BYTES, nullptr},
        {"zip_with_exe", make_zip({{"setup.exe", EXE_BYTES}}), InstallerKind::Nsis, EXE_BYTES,
         nullptr},
        {"zip_without_installer", make_zip({{"README.txt", "x"}, {"app.deb", DEB_BYTES}}),
         InstallerKind::Run, std::nullopt,
         "binary for the current target not found in the archive"},
        {"empty_zip_entry_list", make_zip({{"notes.md", "x"}}), InstallerKind::Msi, std::nullopt,
         "binary for the current target not found in the archive"},
        {"zip_entry_not_an_installer", make_zip({{"a.run", "echo pwned"}}), InstallerKind::Run,
         std::nullopt, "invalid updater binary format"},
        {"truncated_zip", make_zip({{"a.run", RUN_BYTES}}).substr(0, 30), InstallerKind::Run,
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
            ASSERT_TRUE(installer) << c.name << ": " << installer.error();
            EXPECT_EQ(*installer, *c.installer) << c.name;
        } else {
            ASSERT_FALSE(installer) << c.name;
            EXPECT_EQ(installer.error(), c.error) << c.name;
        }
    }
}

TEST(Installer, CommandLines) {
    const std::vector<std::string> launch{"--minimized", "two words"};
    struct Case {
        const char* name;
        CommandLine actual;
        CommandLine expected;
    };
    const Case cases[] = {
        {"run_passive",
         run_installer_command("/tmp/d/u.run", passive_run_installer_args(4242)),
         {"sh", {"/tmp/d/u.run", "--quiet", "--accept", "--", "--passive", "--wait-pid", "4242"}}},
        {"deb",
         deb_installer_command("/tmp/d/u.deb"),
         {"pkexec", {"apt-get", "install", "-y", "/tmp/d/u.deb"}}},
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
          {"/i", "C:\\T\\a.msi", "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
           "LAUNCHAPPARGS=\"\"\"--minimized\"\" \"\"two words\"\"\""}}},
        {"msi_basic_ui",
         msi_installer_command("D:\\Win", "a.msi", InstallMode::BasicUi, {}),
         {"D:\\Win\\System32\\msiexec.exe",
          {"/i", "a.msi", "/qb+", "/promptrestart", "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS=\"\""}}},
        {"msi_quiet",
         msi_installer_command("C:\\Windows", "a.msi", InstallMode::Quiet, {}),
         {"C:\\Windows\\System32\\msiexec.exe",
          {"/i", "a.msi", "/quiet", "/promptrestart", "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS=\"\""}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual.program, c.expected.program) << c.name;
        EXPECT_EQ(c.actual.args, c.expected.args) << c.name;
    }
}

TEST(Installer, PrivateFolder) {
    test::TempDir base;
    auto file = write_private_installer("content", "u.run", base.path());
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(test::read_file(*file), "content");
    EXPECT_EQ(file->parent_path().parent_path(), base.path());
    struct stat st {};
    ASSERT_EQ(::stat(file->parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto missing = write_private_installer("content", "u.run", base.path() / "no" / "such");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "failed to create temporary directory");
}

struct Recorded {
    std::vector<CommandLine> lines;
    Launcher launcher(bool ok = true) {
        return [this, ok](const CommandLine& line) -> Status {
            lines.push_back(line);
            if (!ok) return std::unexpected(std::string("No such file or directory (os error 2)"));
            return {};
        };
    }
};

TEST(Installer, StartsRunInstallerFromArchiveWithoutArchivePaths) {
    test::TempDir root;
    const auto base = root.path() / "tmp";
    std::filesystem::create_directory(base);
    const auto zip = make_zip({{"../escape.run", RUN_BYTES},
                               {(root.path() / "absolute.run").string(), RUN_BYTES},
                               {"../../etc/x.txt", "x"}});
    Recorded recorded;
    InstallContext context{InstallerKind::Run, 4242, {}, base, recorded.launcher()};
    ASSERT_TRUE(start_installer(zip, context));

    ASSERT_EQ(recorded.lines.size(), 1u);
    const auto& line = recorded.lines.front();
    EXPECT_EQ(line.program, "sh");
    // sh -c <script> sh <relaunch> <pid> own sh <installer> ...
    ASSERT_GE(line.args.size(), 8u);
    EXPECT_EQ(line.args[6], "sh");
    const std::filesystem::path written = line.args[7];
    EXPECT_EQ(written.parent_path().parent_path(), base);
    EXPECT_EQ(written.filename(), "norvanta-label-agent-desktop-update.run");
    EXPECT_EQ(test::read_file(written), RUN_BYTES);
    // Only the temporary folder received anything.
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.path())) {
        found.push_back(e.path());
    }
    EXPECT_EQ(found.size(), 3u);  // tmp, its private folder, the installer
    EXPECT_FALSE(std::filesystem::exists(root.path() / "escape.run"));
    EXPECT_FALSE(std::filesystem::exists(root.path() / "absolute.run"));
}

TEST(Installer, DebKeepsPkexecParentAndRelaunches) {
    test::TempDir base;
    Recorded recorded;
    InstallContext context{InstallerKind::Deb, 1, "/usr/bin/norvanta-label-agent-desktop",
                           base.path(), recorded.launcher()};
    ASSERT_TRUE(start_installer(DEB_BYTES, context));
    ASSERT_EQ(recorded.lines.size(), 1u);
    const auto& args = recorded.lines.front().args;
    ASSERT_GE(args.size(), 10u);
    EXPECT_EQ(recorded.lines.front().program, "sh");
    EXPECT_EQ(args[3], "/usr/bin/norvanta-label-agent-desktop");
    EXPECT_EQ(args[4], "1");
    EXPECT_EQ(args[5], "none") << "the package install never starts the shell itself";
    EXPECT_EQ(std::vector<std::string>(args.begin() + 6, args.end() - 1),
              (std::vector<std::string>{"pkexec", "apt-get", "install", "-y"}));
    EXPECT_EQ(test::read_file(args.back()), DEB_BYTES);
}

// The installer runs under a small sh that starts a shell once it has ended: the new one, or
// after a failure the previous one, so that the user is never left with nothing running. Only a
// per-user installer that succeeded starts the new shell itself. The shell is started only once
// the old one has ended.
TEST(Installer, AShellRunsAfterEveryInstallerOutcome) {
    struct Row {
        const char* name;
        InstallerKind kind;
        int status;
        bool relaunched;
    };
    const Row rows[] = {
        {"per-user installer succeeds and starts the new shell", InstallerKind::Run, 0, false},
        {"per-user installer fails", InstallerKind::Run, 1, true},
        {"package installed", InstallerKind::Deb, 0, true},
        {"password prompt dismissed", InstallerKind::Deb, 126, true},
        {"apt fails", InstallerKind::Deb, 100, true},
    };
    const std::string saved_path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const auto bin = dir.path() / "bin";
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(dir.path() / "tmp");
        const auto status = std::to_string(row.status);
        // Never the real pkexec: a stand-in that answers as a dismissed prompt or apt would.
        test::write_file(bin / "pkexec", "#!/bin/sh\nexit " + status + "\n");
        ::chmod((bin / "pkexec").c_str(), 0755);
        const auto marker = dir.path() / "shell-started";
        const auto shell = dir.path() / "shell";
        test::write_file(shell, "#!/bin/sh\necho started >> '" + marker.string() + "'\n");
        ::chmod(shell.c_str(), 0755);
        const std::string bytes =
            row.kind == InstallerKind::Run ? RUN_BYTES + "exit " + status + "\n" : DEB_BYTES;

        os::LaunchOptions sleeper;
        sleeper.program = "sleep";
        sleeper.args = {"600"};
        sleeper.search_path = true;
        auto old_shell = os::launch(sleeper);
        ASSERT_TRUE(old_shell) << old_shell.error();

        std::optional<os::Process> wrapper;
        Launcher keep = [&wrapper](const CommandLine& line) -> Status {
            os::LaunchOptions options;
            options.program = line.program;
            options.args = line.args;
            options.search_path = true;
            auto started = os::launch(options);
            if (!started) return std::unexpected(started.error());
            wrapper = std::move(*started);
            return {};
        };
        ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
        InstallContext context{row.kind, old_shell->pid(), shell, dir.path() / "tmp", keep};
        const auto started = start_installer(bytes, context);
        ::setenv("PATH", saved_path.c_str(), 1);
        ASSERT_TRUE(started) << started.error();
        ASSERT_TRUE(wrapper);

        if (row.relaunched) {
            // Nothing starts while the old shell still runs.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_FALSE(std::filesystem::exists(marker));
            EXPECT_EQ(wrapper->try_wait().value(), std::nullopt) << "the wrapper waits";
        }
        ASSERT_TRUE(old_shell->kill());
        ASSERT_TRUE(old_shell->wait());
        auto ended = wrapper->wait();
        ASSERT_TRUE(ended) << ended.error();
        EXPECT_EQ(std::filesystem::exists(marker), row.relaunched);
        if (row.relaunched) {
            EXPECT_EQ(test::read_file(marker), "started\n");
        }
    }
}

TEST(Installer, StartFailures) {
    test::TempDir base;
    Recorded recorded;
    InstallContext fails{InstallerKind::Run, 1, {}, base.path(), recorded.launcher(false)};
    auto status = start_installer(RUN_BYTES, fails);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Failed to install package");

    InstallContext ok{InstallerKind::Run, 1, {}, base.path(), recorded.launcher()};
    status = start_installer("not an installer", ok);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "invalid updater binary format");
    EXPECT_EQ(recorded.lines.size(), 1u);  // only the failing start above
}

}  // namespace
}  // namespace norvanta::updater
