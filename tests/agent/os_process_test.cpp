#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "os/process.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace norvanta::os {
namespace {

using test::TempDir;

LaunchOptions shell(const std::string& script) {
    LaunchOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", script};
    return options;
}

TEST(Launch, FailedExecReportsTheSystemErrorAtOnce) {
    TempDir dir;
    LaunchOptions missing;
    missing.program = dir / "no-such-program";
    EXPECT_EQ(launch(missing).error(), "No such file or directory (os error 2)");

    test::write_file(dir / "not-executable", "#!/bin/sh\n");
    ::chmod((dir / "not-executable").c_str(), 0644);
    LaunchOptions refused;
    refused.program = dir / "not-executable";
    EXPECT_EQ(launch(refused).error(), "Permission denied (os error 13)");

    LaunchOptions bad_dir = shell("exit 0");
    bad_dir.working_dir = dir / "absent";
    EXPECT_EQ(launch(bad_dir).error(), "No such file or directory (os error 2)");

    LaunchOptions not_on_path;
    not_on_path.program = "norvanta-no-such-tool";
    not_on_path.search_path = true;
    EXPECT_EQ(launch(not_on_path).error(), "No such file or directory (os error 2)");
}

TEST(Launch, ExitCodesAndSignals) {
    EXPECT_EQ(run_and_wait(shell("exit 7")).value(), 7);

    LaunchOptions sleeper = shell("exec sleep 30");
    auto process = launch(sleeper);
    ASSERT_TRUE(process);
    EXPECT_TRUE(process->valid());
    EXPECT_EQ(process->try_wait().value(), std::nullopt);
    ASSERT_TRUE(process->kill());
    EXPECT_EQ(process->wait().value(), 128 + SIGKILL);
    EXPECT_EQ(process->wait().value(), 128 + SIGKILL) << "a second wait repeats the outcome";
    EXPECT_EQ(process->try_wait().value(), std::optional<int>(128 + SIGKILL));
    EXPECT_FALSE(process->kill()) << "an ended process cannot be killed";
    EXPECT_FALSE(test::process_state(process->pid()).has_value());
}

TEST(Launch, EnvironmentWorkingDirectoryAndPathSearch) {
    TempDir dir;
    ::setenv("NORVANTA_TEST_INHERITED", "inherited value", 1);
    ::setenv("NORVANTA_TEST_REMOVED", "should vanish", 1);
    ::setenv("NORVANTA_TEST_REPLACED", "old", 1);
    LaunchOptions options;
    options.program = "sh";
    options.search_path = true;
    options.args = {"-c",
                    "printf '%s|%s|%s|%s|%s' \"$NORVANTA_TEST_INHERITED\" "
                    "\"${NORVANTA_TEST_REMOVED-unset}\" \"$NORVANTA_TEST_REPLACED\" "
                    "\"$NORVANTA_TEST_NEW\" \"$(pwd)\" > out"};
    options.working_dir = dir.path();
    options.set_env = {{"NORVANTA_TEST_REPLACED", "new"}, {"NORVANTA_TEST_NEW", "a=b c"}};
    options.unset_env = {"NORVANTA_TEST_REMOVED"};
    EXPECT_EQ(run_and_wait(options).value(), 0);
    EXPECT_EQ(test::read_file(dir / "out"),
              "inherited value|unset|new|a=b c|" + dir.path().string());
    EXPECT_STREQ(std::getenv("NORVANTA_TEST_REMOVED"), "should vanish")
        << "our own environment stays as it was";
    ::unsetenv("NORVANTA_TEST_INHERITED");
    ::unsetenv("NORVANTA_TEST_REMOVED");
    ::unsetenv("NORVANTA_TEST_REPLACED");
}

TEST(Launch, RelativeProgramWithAWorkingDirectory) {
    TempDir dir;
    test::write_file(dir / "bin" / "tool", "#!/bin/sh\npwd > here\n");
    ::chmod((dir / "bin" / "tool").c_str(), 0755);
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    LaunchOptions options;
    options.program = "bin/tool";
    options.working_dir = "bin";
    auto code = run_and_wait(options);
    std::filesystem::current_path(before);
    EXPECT_EQ(code.value(), 0);
    EXPECT_EQ(test::read_file(dir / "bin" / "here"), (dir / "bin").string() + "\n");
}

TEST(Launch, ReleasedChildKeepsRunningAndIsReapedWhenItEnds) {
    auto process = launch(shell("exec sleep 0.5"));
    ASSERT_TRUE(process);
    const int pid = process->pid();
    process->release();
    EXPECT_FALSE(process->valid());
    EXPECT_TRUE(test::process_alive(pid)) << "release sends no signal";
    // Once it ends nobody here waits for it, yet it must not stay behind as a zombie.
    EXPECT_TRUE(test::wait_until_gone(pid));
}

TEST(Launch, DroppedHandleIsReleasedToo) {
    int pid;
    {
        auto process = launch(shell("exec sleep 30"));
        ASSERT_TRUE(process);
        pid = process->pid();
    }
    EXPECT_TRUE(test::process_alive(pid));
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(test::wait_until_gone(pid));
}

TEST(Launch, ManyReleasedChildrenAreAllReaped) {
    std::vector<int> pids;
    for (int i = 0; i < 20; ++i) {
        auto process = launch(shell(i % 2 ? "exit 0" : "exec sleep 0.2"));
        ASSERT_TRUE(process);
        pids.push_back(process->pid());
        process->release();
    }
    for (int pid : pids) EXPECT_TRUE(test::wait_until_gone(pid)) << pid;
}

TEST(Launch, MovedHandleOwnsTheProcess) {
    auto launched = launch(shell("exec sleep 30"));
    ASSERT_TRUE(launched);
    Process first = std::move(*launched);
    Process second;
    second = std::move(first);
    EXPECT_FALSE(first.valid());
    ASSERT_TRUE(second.valid());
    ASSERT_TRUE(second.kill());
    EXPECT_EQ(second.wait().value(), 128 + SIGKILL);
    Process empty;
    EXPECT_FALSE(empty.kill());
    EXPECT_FALSE(empty.wait());
    empty.release();
}

}  // namespace
}  // namespace norvanta::os
