// The Linux installers: a real makeself archive, the private folder's mode, and the small sh
// that starts a shell again after the per-user installer or the package install.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

using test::Recorded;

const std::string RUN_BYTES = "#!/bin/sh\n# This script was generated using Makeself 2.4.5\n";
const std::string DEB_BYTES =
    std::string("!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n");
// A .minisig file's text, as the manifest carries it in Base64; only the root script checks it.
const std::string SIGNATURE = "untrusted comment: signature\nRUQAAAAA\ntrusted comment: t\nAAAA\n";
const std::string SIGNATURE_BASE64 =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZQpSVVFBQUFBQQp0cnVzdGVkIGNvbW1lbnQ6IHQKQUFBQQo=";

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

TEST(Installer, StartsRunInstallerFromArchiveWithoutArchivePaths) {
    test::TempDir root;
    const auto base = root.path() / "tmp";
    std::filesystem::create_directory(base);
    const auto zip = test::make_zip({{"../escape.run", RUN_BYTES},
                                     {(root.path() / "absolute.run").string(), RUN_BYTES},
                                     {"../../etc/x.txt", "x"}});
    Recorded recorded;
    InstallContext context{.kind = InstallerKind::Run,
                           .shell_pid = 4242,
                           .temp_base = base,
                           .launch = recorded.launcher()};
    ASSERT_TRUE(start_installer(zip, context));

    ASSERT_EQ(recorded.lines.size(), 1u);
    const auto& line = recorded.lines.front();
    EXPECT_EQ(line.program, "sh");
    // sh -c <script> sh <relaunch> <pid> own env TMPDIR=<folder> [...] sh <installer> <7 args>
    ASSERT_GE(line.args.size(), 15u);
    EXPECT_EQ(line.args[6], "env");
    const std::filesystem::path written = line.args[line.args.size() - 7];
    EXPECT_EQ(line.args[7], "TMPDIR=" + written.parent_path().string());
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

// makeself extracts below $TMPDIR into "selfgz<pid>" (sh has no $RANDOM): in the shared /tmp
// another account could make those names first. The updater's private folder is the TMPDIR.
TEST(Installer, RunInstallerExtractsInsideItsPrivateFolder) {
    test::TempDir dir;
    const auto payload = dir.path() / "payload";
    const auto record = dir.path() / "record";
    std::filesystem::create_directory(payload);
    test::write_file(payload / "install.sh",
                     "#!/bin/sh\n{ pwd; echo \"$TMPDIR\"; } >" + test::quote(record) + "\n");
    ::chmod((payload / "install.sh").c_str(), 0755);
    const auto archive = dir.path() / "x.run";
    ASSERT_EQ(test::run(std::string(MAKESELF_PROGRAM) + " --nox11 --quiet " + test::quote(payload) +
                        " " + test::quote(archive) + " test ./install.sh >/dev/null 2>&1"),
              0);
    std::filesystem::create_directory(dir.path() / "tmp");

    std::optional<os::Process> wrapper;
    std::filesystem::path installer;
    Launcher keep = [&](const CommandLine& line) -> Status {
        installer = line.args[line.args.size() - 7];
        os::LaunchOptions options;
        options.program = line.program;
        options.args = line.args;
        options.search_path = true;
        auto started = os::launch(options);
        if (!started) return std::unexpected(started.error());
        wrapper = std::move(*started);
        return {};
    };
    InstallContext context{.kind = InstallerKind::Run,
                           .shell_pid = os::current_process_id(),
                           .relaunch = "/bin/false",
                           .temp_base = dir.path() / "tmp",
                           .launch = keep};
    ASSERT_TRUE(start_installer(test::read_file(archive), context));
    ASSERT_TRUE(wrapper);
    ASSERT_TRUE(wrapper->wait());
    const auto lines = test::read_file(record);
    const auto newline = lines.find('\n');
    ASSERT_NE(newline, std::string::npos) << lines;
    const std::filesystem::path extracted = lines.substr(0, newline);
    EXPECT_EQ(extracted.parent_path(), installer.parent_path()) << "extracted in " << extracted;
    EXPECT_TRUE(extracted.filename().string().starts_with("selfgz")) << extracted;
    EXPECT_EQ(lines.substr(newline + 1), installer.parent_path().string() + "\n");
}

TEST(Installer, DebKeepsPkexecParentAndRelaunches) {
    test::TempDir base;
    Recorded recorded;
    InstallContext context{.kind = InstallerKind::Deb,
                           .shell_pid = 1,
                           .relaunch = "/usr/lib/n/norvanta-labels-agent",
                           .temp_base = base.path(),
                           .deb_helper = "/usr/lib/n/install-deb-update",
                           .deb_signature = SIGNATURE_BASE64,
                           .launch = recorded.launcher()};
    ASSERT_TRUE(start_installer(DEB_BYTES, context));
    ASSERT_EQ(recorded.lines.size(), 1u);
    const auto& args = recorded.lines.front().args;
    ASSERT_EQ(args.size(), 10u);
    EXPECT_EQ(recorded.lines.front().program, "sh");
    EXPECT_EQ(args[3], "/usr/lib/n/norvanta-labels-agent");
    EXPECT_EQ(args[4], "1");
    EXPECT_EQ(args[5], "none") << "the package install never starts the shell itself";
    // The fixed script, the file and its .minisig beside it, each an argument of its own: the
    // script verifies the signature itself.
    EXPECT_EQ(args[6], "pkexec");
    EXPECT_EQ(args[7], "/usr/lib/n/install-deb-update");
    EXPECT_EQ(test::read_file(args[8]), DEB_BYTES);
    EXPECT_EQ(args[9], args[8] + ".minisig");
    EXPECT_EQ(test::read_file(args[9]), SIGNATURE);
    struct stat info {};
    ASSERT_EQ(::stat(args[9].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Nothing is started without the script beside the program, without a signature, or for a
    // package inside an archive, whose signature covers the archive and not the package.
    struct Refusal {
        const char* name;
        std::string bytes;
        std::filesystem::path helper;
        std::string signature;
    };
    const Refusal refusals[] = {
        {"no script", DEB_BYTES, "", SIGNATURE_BASE64},
        {"no signature", DEB_BYTES, "/usr/lib/n/install-deb-update", ""},
        {"signature not Base64", DEB_BYTES, "/usr/lib/n/install-deb-update", "not base64!"},
        {"package in an archive", test::make_zip({{"u.deb", DEB_BYTES}}),
         "/usr/lib/n/install-deb-update", SIGNATURE_BASE64},
    };
    for (const auto& row : refusals) {
        SCOPED_TRACE(row.name);
        Recorded none;
        test::TempDir empty;
        InstallContext refused_context = context;
        refused_context.temp_base = empty.path();
        refused_context.deb_helper = row.helper;
        refused_context.deb_signature = row.signature;
        refused_context.launch = none.launcher();
        auto refused = start_installer(row.bytes, refused_context);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(none.lines.empty());
        EXPECT_TRUE(std::filesystem::is_empty(empty.path())) << "nothing is left behind";
    }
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
        InstallContext context{.kind = row.kind,
                               .shell_pid = old_shell->pid(),
                               .relaunch = shell,
                               .temp_base = dir.path() / "tmp",
                               .deb_helper = "/usr/lib/n/install-deb-update",
                               .deb_signature = SIGNATURE_BASE64,
                               .launch = keep};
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

}  // namespace
}  // namespace norvanta::updater
