/*
 * Starts real child processes, mostly small shell scripts, and checks launching, waiting, killing
 * and letting go of them. A failed start comes back from launch itself; after a good one the
 * Process handle is used to wait for or kill the child, until it is released, dropped or moved
 * from. Since a handle may be gone while its child lives on, the tests note the pid beforehand and
 * use it to see whether the child still runs or has been reaped.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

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

    // The shell itself exists, so the error here can only come from the working directory.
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

    // With exec the shell becomes the sleep, so the signal reaches the process that sleeps and no
    // grandchild is left behind.
    LaunchOptions sleeper = shell("exec sleep 30");
    auto process = launch(sleeper);
    ASSERT_TRUE(process);
    EXPECT_TRUE(process->valid());
    // An empty optional means still running, as opposed to an error.
    EXPECT_EQ(process->try_wait().value(), std::nullopt);
    ASSERT_TRUE(process->kill());
    // Death by a signal is reported the way shells do it: 128 plus the signal, here 128 + 9 = 137.
    EXPECT_EQ(process->wait().value(), 128 + SIGKILL);
    EXPECT_EQ(process->wait().value(), 128 + SIGKILL) << "a second wait repeats the outcome";
    EXPECT_EQ(process->try_wait().value(), std::optional<int>(128 + SIGKILL));
    EXPECT_FALSE(process->kill()) << "an ended process cannot be killed";
    // No state at all means the child was reaped; a zombie would still have one.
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
    // ${VAR-unset} prints "unset" only for a variable that does not exist, so one merely set to
    // empty would fail the comparison. The output name is relative and lands in working_dir.
    options.args = {"-c",
                    "printf '%s|%s|%s|%s|%s' \"$NORVANTA_TEST_INHERITED\" "
                    "\"${NORVANTA_TEST_REMOVED-unset}\" \"$NORVANTA_TEST_REPLACED\" "
                    "\"$NORVANTA_TEST_NEW\" \"$(pwd)\" > out"};
    options.working_dir = dir.path();
    // The value holds an equals sign and a space to show that it arrives whole.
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
    // The program is found from the caller's directory, not from working_dir: looked up after the
    // change it would be bin/bin/tool, which does not exist.
    options.working_dir = "bin";
    auto code = run_and_wait(options);
    // The current directory is shared by the whole process, so it is put back before any
    // expectation and before TempDir removes the folder.
    std::filesystem::current_path(before);
    EXPECT_EQ(code.value(), 0);
    EXPECT_EQ(test::read_file(dir / "bin" / "here"), (dir / "bin").string() + "\n");
}

// A child that starts one of its own and then runs on: kill_tree ends both when the child heads
// a group of its own, and the child alone otherwise; a helper that left the group stays.
TEST(Launch, KillTreeEndsTheChildsGroup) {
    struct Row {
        const char* name;
        bool own_group;
        const char* start_helper;
        bool helper_ends;
    };
    const Row rows[] = {
        {"own group", true, "", true},
        {"no group of its own", false, "", false},
        {"helper in a session of its own", true, "setsid ", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const auto file = dir / "helper";
        // The helper writes its own pid once it runs, so that by then it has left the group
        // when it is to leave it.
        const std::string f = file.string();
        // $$ sits in single quotes, so the inner shell expands it to its own pid, which the later
        // exec keeps. The pid is written to a .tmp file and moved into place, so the waiting test
        // never reads a half-written number.
        LaunchOptions options =
            shell(std::string(row.start_helper) + "sh -c 'echo $$ > \"" + f + ".tmp\" && mv \"" +
                  f + ".tmp\" \"" + f + "\"; exec sleep 60' & exec sleep 60");
        options.own_group = row.own_group;
        auto process = launch(options);
        ASSERT_TRUE(process) << process.error();
        ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(file); }));
        const int helper = std::stoi(test::read_file(file));
        ASSERT_TRUE(test::process_alive(helper));

        EXPECT_TRUE(process->kill_tree());
        EXPECT_EQ(process->wait(), 128 + SIGKILL);
        // The helper is no child of ours: whoever adopted it reaps it, so an end is enough.
        EXPECT_EQ(
            test::eventually([&] { return !test::process_alive(helper); }, std::chrono::seconds(2)),
            row.helper_ends);
        // Ends the helpers that were meant to survive, which would otherwise sleep on for up to a
        // minute.
        if (test::process_alive(helper)) test::kill_process(helper);
        // Reaped: the group's number may belong to someone else now, so only the child's own
        // termination is tried, and it reports the child as gone.
        EXPECT_FALSE(process->kill_tree());
    }
}

TEST(Launch, ReleasedChildKeepsRunningAndIsReapedWhenItEnds) {
    auto process = launch(shell("exec sleep 0.5"));
    ASSERT_TRUE(process);
    // Taken before release, after which the handle no longer stands for the child.
    const int pid = process->pid();
    process->release();
    EXPECT_FALSE(process->valid());
    EXPECT_TRUE(test::process_alive(pid)) << "release sends no signal";
    // Once it ends nobody here waits for it, yet it must not stay behind as a zombie.
    EXPECT_TRUE(test::wait_until_gone(pid));
}

TEST(Launch, DroppedHandleIsReleasedToo) {
    // Declared outside the block so that it outlives the handle, whose destructor must leave the
    // child running.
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
        // Odd rounds exit at once and may be over before release is called, while even ones are
        // likely still running then, so both orders get exercised.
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
    // Goes through move construction and then move assignment; the child must end up with the last
    // handle alone.
    Process first = std::move(*launched);
    Process second;
    second = std::move(first);
    EXPECT_FALSE(first.valid());
    ASSERT_TRUE(second.valid());
    ASSERT_TRUE(second.kill());
    EXPECT_EQ(second.wait().value(), 128 + SIGKILL);
    // A handle that never had a process reports errors from kill and wait, and release on it does
    // nothing harmful.
    Process empty;
    EXPECT_FALSE(empty.kill());
    EXPECT_FALSE(empty.wait());
    empty.release();
}

}  // namespace
}  // namespace norvanta::os
