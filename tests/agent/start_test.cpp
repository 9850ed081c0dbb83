// The start sequence end to end: real install roots in temporary folders, real fake-agent
// processes serving the real agent port. Every test here runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/process.h"
#include "agent/start.h"
#include "agent/supervision.h"
#include "fake_bundle.h"
#include "support/loopback_server.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace norvanta::agent {
namespace {

namespace fs = std::filesystem;
using test::FakeAgent;
using test::TempDir;

// Gives each test its own install root and source folder under one temporary folder, plus a
// `state` that owns whatever agent the test keeps. A test lays out bundles in `source`, `current`
// or `previous`, calls run(), then judges the result by the folders on disk and by the records the
// fake agents write. The agents serve the one real agent port, so an agent left behind by one
// start would answer the probe of the next.
class StartSequence : public ::testing::Test {
  protected:
    // The fields below are initialised in order of declaration and build on each other: `dir`
    // first, then `resources` and `root`, then the paths inside them. Moving one above the field
    // it is built from would read an unset path.
    TempDir dir;
    fs::path resources = dir / "resources";
    fs::path source = resources / "backend";
    fs::path root = dir / "data" / "NorvantaAgent";
    fs::path current = root / "current";
    fs::path previous = root / "previous";
    os::FixedPaths paths{dir / "data", resources};
    AgentProcess state;

    // Short waits keep the suite quick; one test below walks the real timing.
    static WaitOptions quick() {
        // Up to 3000 ms with 100 ms between probes leaves room for a fake agent that answers after
        // 1000 ms, while a start that fails and rolls back costs only a few seconds.
        WaitOptions wait;
        wait.deadline = std::chrono::milliseconds(3000);
        wait.spacing = std::chrono::milliseconds(100);
        return wait;
    }

    // The records sit beside the install root and not inside it, so promotions and rollbacks do
    // not move them, and a check that `root` does not exist still holds.
    fs::path record(const std::string& name) const { return dir / ("record-" + name); }

    // Returns what the named fake agent wrote about itself, or nothing if no record appears within
    // 5 s. The agent writes from its own process, so the file may come after run() has returned. A
    // file left from an earlier launch would be read at once, so a test that reuses a name has to
    // delete it first.
    std::optional<test::AgentRecord> agent(const std::string& name) const {
        const fs::path file = record(name);
        if (!test::eventually([&] { return fs::exists(file); }, std::chrono::seconds(5))) {
            return std::nullopt;
        }
        return test::read_record(file);
    }

    // A missing or unreadable version comes back as an empty string, so a comparison with a real
    // version fails as an ordinary mismatch.
    std::string version_in(const fs::path& bundle) const {
        return read_bundle_version(bundle / VERSION_FILE).value_or("");
    }

    // Failures come back as the error text. A success has two shapes: with a process handle when
    // this start launched the agent, and without one when an agent was already answering.
    Result<StartOutcome> run(const WaitOptions& wait = quick()) {
        return ensure_agent_running(paths, os::real_file_system(), wait);
    }

    // Keeps a launched agent the way the shell does, so that it is stopped at the end.
    int keep(Result<StartOutcome>& outcome) {
        EXPECT_TRUE(outcome && *outcome);
        if (!outcome || !*outcome) return 0;
        // The pid is read before the handle is moved into `state`; afterwards `outcome` no longer
        // owns the process.
        const int pid = (*outcome)->pid();
        EXPECT_TRUE(store_agent_child(state, std::move(*outcome)));
        return pid;
    }

    // Runs before the fields are destroyed, so a kept agent is stopped while its bundle folder
    // still exists. With nothing stored, as after a failed start, there is no agent here to stop.
    void TearDown() override { stop_agent(state); }
};

TEST_F(StartSequence, AgentAlreadyRunningIsLeftAlone) {
    test::LoopbackServer running({.answer = R"({"product":"norvanta-label-agent","generation":2})"},
                                 AGENT_PORT);
    // A source at 9.0.0 with nothing installed would certainly be installed if the sequence got
    // that far, so an absent `root` shows that the probe comes first and settles the matter.
    test::make_fake_bundle(source, "9.0.0", FakeAgent{});
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(outcome->has_value()) << "nothing launched, so no handle";
    EXPECT_EQ(running.connections(), 1) << "one probe";
    EXPECT_FALSE(fs::exists(root)) << "nothing on disk touched";
    // An outcome without a handle is accepted and leaves nothing stored: the running agent belongs
    // to somebody else and a later stop must not claim it.
    ASSERT_TRUE(store_agent_child(state, std::move(*outcome)));
    EXPECT_FALSE(agent_child_stored(state));
}

TEST_F(StartSequence, FirstRunInstallsAndLaunchesFromCurrent) {
    test::make_fake_bundle(source, "1.3.0", FakeAgent{.record = record("new")});
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error();
    const int pid = keep(outcome);
    EXPECT_EQ(test::read_file(root / UPDATER_EXECUTABLE), "updater of 1.3.0");
    // The staging folder itself stays behind, but the bundle staged in it is gone, having become
    // `current`.
    EXPECT_TRUE(fs::is_directory(root / "staging"));
    EXPECT_FALSE(fs::exists(root / "staging" / "desktop-bundle"));
    EXPECT_EQ(version_in(current), "1.3.0");
    EXPECT_FALSE(fs::exists(previous));
    auto launched = agent("new");
    ASSERT_TRUE(launched);
    // The pid the agent reports about itself must equal the one in the handle, which shows that
    // the handle is for the agent and not for some process in between.
    EXPECT_EQ(launched->pid, pid);
    EXPECT_EQ(launched->cwd, current.string());
    EXPECT_EQ(launched->env["NORVANTA_INSTALL_ROOT"], root.string());
}

// Equal versions, 1.3.0 on both sides, mean no promotion, yet the updater is still restored from
// the source when the install root has none. The absent staging folder shows that no bundle copy
// was even begun.
TEST_F(StartSequence, EqualVersionCopiesOnlyAMissingUpdater) {
    test::make_fake_bundle(source, "1.3.0", FakeAgent{});
    test::make_fake_bundle(current, "1.3.0", FakeAgent{.record = record("installed")}, false);
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error();
    keep(outcome);
    EXPECT_EQ(test::read_file(root / UPDATER_EXECUTABLE), "updater of 1.3.0");
    // The helper may give no answer about the execute permission, and the check is then left out
    // instead of failing.
    if (auto executable = test::owner_may_execute(root / UPDATER_EXECUTABLE)) {
        EXPECT_TRUE(*executable) << "the copy stays executable";
    }
    EXPECT_FALSE(fs::exists(previous)) << "no promotion";
    EXPECT_FALSE(fs::exists(root / "staging"));
    EXPECT_TRUE(agent("installed")) << "the installed agent is the one that runs";
}

TEST_F(StartSequence, EqualVersionKeepsAnExistingUpdater) {
    test::make_fake_bundle(source, "1.3.0", FakeAgent{});
    // The installed bundle is ahead here, 1.4.0 against 1.3.0 in the source, so the test also
    // shows that a start does not downgrade. With no promotion, the updater already in place keeps
    // its contents.
    test::make_fake_bundle(current, "1.4.0", FakeAgent{}, false);
    test::write_file(root / UPDATER_EXECUTABLE, "the installed updater");
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error();
    keep(outcome);
    EXPECT_EQ(test::read_file(root / UPDATER_EXECUTABLE), "the installed updater");
    EXPECT_EQ(version_in(current), "1.4.0");
}

// A source at 1.3.0 over an installed 1.2.0 shifts each bundle one place: `current` becomes
// `previous`, the source becomes `current`. The updater is replaced too, although one existed,
// which sets this case apart from the equal version.
TEST_F(StartSequence, NewerSourceIsPromoted) {
    test::make_fake_bundle(source, "1.3.0", FakeAgent{.record = record("new")});
    test::make_fake_bundle(current, "1.2.0", FakeAgent{.record = record("old")}, false);
    test::write_file(root / UPDATER_EXECUTABLE, "old updater");
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error();
    keep(outcome);
    EXPECT_EQ(version_in(current), "1.3.0");
    EXPECT_EQ(version_in(previous), "1.2.0");
    EXPECT_EQ(test::read_file(root / UPDATER_EXECUTABLE), "updater of 1.3.0");
    // Waiting for the new agent's record first gives the check on the old one its meaning: by then
    // the launch has happened, and it was not the old bundle's.
    EXPECT_TRUE(agent("new"));
    EXPECT_FALSE(fs::exists(record("old")));
}

TEST_F(StartSequence, LateAgentWithinTheDeadline) {
    // The answer comes after 1000 ms and the wait lasts up to 3000 ms, so early probes go
    // unanswered and the start has to keep trying instead of failing on the first.
    test::make_fake_bundle(source, "1.3.0", FakeAgent{.mode = "late", .delay_ms = 1000});
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error();
    keep(outcome);
}

// An installed bundle with no version ranks below any versioned source, so even 1.0.0 replaces it.
// It is still kept as `previous`, not deleted.
TEST_F(StartSequence, InstalledBundleWithoutVersionIsReplaced) {
    test::make_fake_bundle(source, "1.0.0", FakeAgent{});
    test::make_fake_bundle(current, std::nullopt, FakeAgent{});
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error();
    keep(outcome);
    EXPECT_EQ(version_in(current), "1.0.0");
    // Only the presence of the file is checked, since the bundle was made without a version and
    // there is no number to compare.
    EXPECT_TRUE(fs::exists(previous / VERSION_FILE));
}

// The mirror of the case above: a source whose version is unknown cannot be shown to be newer, so
// the installed 1.2.0 and its updater stay as they are and that agent is launched.
TEST_F(StartSequence, SourceWithoutVersionNeverPromotes) {
    test::make_fake_bundle(source, std::nullopt, FakeAgent{});
    test::make_fake_bundle(current, "1.2.0", FakeAgent{}, false);
    test::write_file(root / UPDATER_EXECUTABLE, "installed updater");
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error();
    keep(outcome);
    EXPECT_EQ(version_in(current), "1.2.0");
    EXPECT_FALSE(fs::exists(previous));
    EXPECT_EQ(test::read_file(root / UPDATER_EXECUTABLE), "installed updater");
}

TEST_F(StartSequence, NewBundleThatFailsIsRolledBack) {
    // Pid of the restored agent stopped at the end of the last round; 0 in the first round, when
    // there is nothing to wait for.
    int stopped = 0;
    for (const char* mode : {"never", "exit", "wrong-product", "silent"}) {
        SCOPED_TRACE(mode);
        // The last round's agent is gone before its bundle is deleted: Windows refuses to delete
        // the image of a process that still exists.
        if (stopped != 0) {
            EXPECT_TRUE(test::wait_until_gone(stopped));
        }
        // Clears the bundles and also the records. A record from the last round would make agent()
        // return at once with the pid of a dead process.
        fs::remove_all(dir.path());
        test::make_fake_bundle(source, "1.3.0", FakeAgent{.mode = mode, .record = record("new")});
        test::make_fake_bundle(current, "1.2.0", FakeAgent{.record = record("old")}, false);
        auto outcome = run();
        ASSERT_TRUE(outcome) << outcome.error();
        const int pid = keep(outcome);
        auto old_agent = agent("old");
        ASSERT_TRUE(old_agent);
        EXPECT_EQ(old_agent->pid, pid) << "the handle is the restored agent's";
        auto new_agent = agent("new");
        ASSERT_TRUE(new_agent);
        // No state at all is asked for, which is stricter than not running: a process that has
        // ended but was not waited for would still be listed.
        EXPECT_FALSE(test::process_state(new_agent->pid).has_value())
            << "the failed agent was terminated and waited for";
        EXPECT_EQ(version_in(current), "1.2.0");
        EXPECT_FALSE(fs::exists(previous)) << "consumed by the rollback";
        // The restored agent holds the port. Left running, it would answer the next round's first
        // probe and that round would launch nothing.
        stop_agent(state);
        stopped = pid;
    }
}

// The promotion has already happened when the agent fails, so 1.3.0 stays in `current`. There was
// no older bundle to move to `previous`, so the rollback itself is what fails, and its error
// replaces the one about health.
TEST_F(StartSequence, FirstRunThatFailsHasNothingToRollBackTo) {
    test::make_fake_bundle(source, "1.3.0", FakeAgent{.mode = "never", .record = record("new")});
    auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Previous bundled agent is unavailable");
    EXPECT_EQ(version_in(current), "1.3.0");
    auto new_agent = agent("new");
    ASSERT_TRUE(new_agent);
    EXPECT_FALSE(test::process_state(new_agent->pid).has_value());
}

TEST_F(StartSequence, UnchangedBundleThatFailsIsNotRolledBack) {
    test::make_fake_bundle(source, "1.3.0", FakeAgent{});
    test::make_fake_bundle(current, "1.3.0", FakeAgent{.mode = "never", .record = record("cur")});
    // A usable `previous` is present on purpose. It must not be restored, because a rollback
    // undoes a promotion made by the same start, and equal versions made none.
    test::make_fake_bundle(previous, "1.1.0", FakeAgent{}, false);
    auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Bundled agent did not become healthy");
    EXPECT_EQ(version_in(current), "1.3.0");
    EXPECT_EQ(version_in(previous), "1.1.0") << "previous is left alone";
    auto launched = agent("cur");
    ASSERT_TRUE(launched);
    EXPECT_FALSE(test::process_state(launched->pid).has_value());
}

// Both bundles fail: 1.3.0 is promoted and rolled back, then 1.2.0 is launched and does not answer
// either. The start reports failure with the old bundle back in place. Unlike the failed new
// agent, which is terminated, the restored one keeps running although no handle for it is
// returned.
TEST_F(StartSequence, RestoredAgentThatFailsTooIsLeftRunningUnowned) {
    test::make_fake_bundle(source, "1.3.0", FakeAgent{.mode = "never", .record = record("new")});
    test::make_fake_bundle(current, "1.2.0", FakeAgent{.mode = "never", .record = record("old")},
                           false);
    auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Bundled agent did not become healthy");
    EXPECT_EQ(version_in(current), "1.2.0");
    EXPECT_FALSE(fs::exists(previous));
    auto old_agent = agent("old");
    ASSERT_TRUE(old_agent);
    EXPECT_TRUE(test::process_alive(old_agent->pid)) << "released, not terminated";
    // Owned by nobody, but still reaped once it ends.
    test::kill_process(old_agent->pid);
    EXPECT_TRUE(test::wait_until_gone(old_agent->pid));
}

TEST_F(StartSequence, MissingSourceBundle) {
    auto outcome = run();
    ASSERT_FALSE(outcome);
    // The error names the updater, which shows that its copy is tried before that of the bundle.
    // It fails first, so `current` is not created.
    EXPECT_EQ(outcome.error(), "Could not copy " + (source / UPDATER_EXECUTABLE).string() + ": " +
                                   test::missing_folder_text());
    EXPECT_FALSE(fs::exists(current));
}

// A rollback answers an agent that was launched and stayed unhealthy. An executable that cannot be
// launched at all ends the start with the launch error, leaving 1.3.0 promoted and 1.2.0 in
// `previous`.
TEST_F(StartSequence, LaunchFailureAfterPromotionIsNotRolledBack) {
    test::make_fake_bundle(source, "1.3.0", FakeAgent{});
    test::make_unlaunchable(source / AGENT_EXECUTABLE);
    test::make_fake_bundle(current, "1.2.0", FakeAgent{}, false);
    auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), test::unlaunchable_text());
    EXPECT_EQ(version_in(current), "1.3.0");
    EXPECT_EQ(version_in(previous), "1.2.0");
}

// A FIFO cannot be read without a writer; before the reads refused such entries, one at either
// place held start-up forever.
TEST_F(StartSequence, FifoVersionInCurrentCountsAsNoVersion) {
    if (!test::fifos_exist()) GTEST_SKIP() << "no FIFOs on this platform";
    test::make_fake_bundle(source, "1.0.0", FakeAgent{});
    // Both bundles start at 1.0.0, so without the FIFO there would be no promotion; a promotion
    // can only come from the version file counting as missing.
    test::make_fake_bundle(current, "1.0.0", FakeAgent{});
    fs::remove(current / VERSION_FILE);
    ASSERT_TRUE(test::make_fifo(current / VERSION_FILE));
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error();
    keep(outcome);
    EXPECT_EQ(version_in(current), "1.0.0");
    EXPECT_TRUE(fs::is_fifo(previous / VERSION_FILE)) << "the old bundle moved aside whole";
}

TEST_F(StartSequence, FifoInTheSourceBundleFailsItsCopy) {
    if (!test::fifos_exist()) GTEST_SKIP() << "no FIFOs on this platform";
    // 1.3.0 over 1.2.0 calls for a promotion, so the bundle has to be copied and the copy meets
    // the FIFO. The failure comes before the installed bundle is moved: `current` stays at 1.2.0
    // and there is no `previous`.
    test::make_fake_bundle(source, "1.3.0", FakeAgent{});
    test::make_fake_bundle(current, "1.2.0", FakeAgent{});
    fs::remove(source / AGENT_EXECUTABLE);
    ASSERT_TRUE(test::make_fifo(source / AGENT_EXECUTABLE));
    auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Could not copy " + (source / AGENT_EXECUTABLE).string() +
                                   ": Invalid argument (os error 22)");
    EXPECT_EQ(version_in(current), "1.2.0");
    EXPECT_FALSE(fs::exists(previous));
}

TEST_F(StartSequence, UnknownFolders) {
    // One folder at a time is left unknown while the other is a real path, so each is shown to
    // fail the start by itself.
    os::FixedPaths no_resources(dir / "data", "");
    EXPECT_EQ(ensure_agent_running(no_resources, os::real_file_system(), quick()).error(),
              "unknown path");
    os::FixedPaths no_data("", resources);
    EXPECT_EQ(ensure_agent_running(no_data, os::real_file_system(), quick()).error(),
              "unknown path");
}

// An agent whose helper holds the port: a stop ends the helper with the agent, so that the next
// start finds the port free and owns the agent it launches, rather than taking the orphaned
// helper for an agent that answers.
TEST_F(StartSequence, AStopEndsTheAgentsHelpersAndTheNextStartOwnsItsAgent) {
    test::make_fake_bundle(
        source, "1.0.0",
        FakeAgent{.mode = "helper", .record = record("agent"), .helper_record = record("helper")});
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error();
    const int pid = keep(outcome);
    auto helper = agent("helper");
    ASSERT_TRUE(helper);
    // Two different pids make sure that the helper is a process of its own; otherwise stopping the
    // agent would prove nothing about helpers.
    ASSERT_NE(helper->pid, pid);
    ASSERT_TRUE(test::process_alive(helper->pid));

    stop_agent(state);
    EXPECT_TRUE(test::wait_until_gone(pid));
    // The helper is no child of ours: whoever adopted it reaps it, so an end is enough.
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(helper->pid); }))
        << "the helper outlived the stop";
    // Nothing may answer on the port now. An answer here would make the next start return without
    // a handle, which is the outcome this test rules out.
    EXPECT_FALSE(probe_agent_health());

    fs::remove(record("helper"));
    auto next = run();
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(next->has_value()) << "the next start found an agent answering and owns none";
    keep(next);
}

// The real path of a stop that comes during a start: the real start sequence (install, launch,
// readiness wait of 30 s) under the real supervision policy, an agent that answers only after
// 5 s, and the stop 1 s into the wait. The stop stands: no agent then, and none 20 s later.
TEST_F(StartSequence, AStopDuringAStartIsNotUndoneTwentySecondsLater) {
    test::make_fake_bundle(source, "1.0.0",
                           FakeAgent{.mode = "late", .delay_ms = 5000, .record = record("agent")});
    // Atomic because events may be reported from a thread other than the test's. It has to outlive
    // the supervision, whose report callback holds a reference to it.
    std::atomic<int> reported{0};
    Supervision supervision;
    supervision.start = [this](const WaitOptions& wait) {
        return ensure_agent_running(paths, os::real_file_system(), wait);
    };
    supervision.report = [&reported](const AgentEvent&) { ++reported; };
    supervise_agent(state, std::move(supervision));

    // Written by the `caller` thread and read here only after join(), which is what makes the
    // plain variable sufficient.
    Status started;
    std::thread caller([&] {
        started = start_owned_agent(state, [this](const WaitOptions& wait) {
            return ensure_agent_running(paths, os::real_file_system(), wait);
        });
    });
    // The record proves that the agent is already launched, so the stop lands in the readiness
    // wait and not in the install. The answer is due 5 s after launch, so after the 1 s sleep the
    // start is still waiting.
    auto launched = agent("agent");
    ASSERT_TRUE(launched);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop_agent(state);
    caller.join();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), START_CANCELLED);
    EXPECT_TRUE(test::wait_until_gone(launched->pid));

    // With the old record gone, a file of that name after the 20 s can only come from a new
    // launch.
    fs::remove(record("agent"));
    std::this_thread::sleep_for(std::chrono::seconds(20));
    EXPECT_FALSE(fs::exists(record("agent"))) << "an agent was launched after the stop";
    EXPECT_FALSE(probe_agent_health());
    EXPECT_FALSE(agent_child_stored(state));
    EXPECT_EQ(reported, 0);
    // Ended inside the test because the callbacks refer to `reported`, which is gone once the body
    // returns; TearDown() only stops the agent.
    end_supervision(state);
}

// The real port, the real 30 s readiness wait and the real probe timing, end to end.
TEST_F(StartSequence, RealTimingAgentThatNeverAnswers) {
    test::make_fake_bundle(source, "1.3.0", FakeAgent{});
    // Equal versions keep a rollback out of the picture, so the time measured covers one launch
    // and one readiness wait.
    test::make_fake_bundle(current, "1.3.0", FakeAgent{.mode = "silent"}, false);
    const auto start = std::chrono::steady_clock::now();
    // Called without wait options, so the defaults apply instead of the short ones from quick().
    auto outcome = ensure_agent_running(paths);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Bundled agent did not become healthy");
    EXPECT_GE(elapsed, std::chrono::seconds(30)) << "the deadline is honoured, not cut short";
}

}  // namespace
}  // namespace norvanta::agent
