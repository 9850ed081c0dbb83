// The supervision of the owned agent with real processes (the fake agent) and a start sequence
// of the test's own, on short timings. No test here uses the agent port: the probe after a clean
// exit goes to a port of the test's choosing.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;
using test::FakeAgent;

// Every event, as a short text, with the time it came.
class Events {
  public:
    // Called from whichever thread reports the event, while the test reads from its own. The three
    // lists grow together under one lock, so an index means the same event in texts(), time() and
    // pid().
    void add(const AgentEvent& event) {
        std::lock_guard lock(mutex_);
        texts_.push_back(text(event));
        times_.push_back(clock::now());
        pids_.push_back(event.pid);
        changed_.notify_all();
    }
    // Waits until at least `count` events came; false after `limit`.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        // The count is checked before sleeping, so events that came earlier are not missed, and
        // again at the time limit. Reaching the count does not mean that no more will follow;
        // tests that care sleep a while and compare the whole list.
        return changed_.wait_for(lock, limit, [&] { return texts_.size() >= count; });
    }
    // Returns a copy, so that a test can compare it while further events come in.
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    // Throws if event `i` has not come yet, so wait for at least `i + 1` events first. The same
    // holds for pid().
    clock::time_point time(std::size_t i) {
        std::lock_guard lock(mutex_);
        return times_.at(i);
    }
    int pid(std::size_t i) {
        std::lock_guard lock(mutex_);
        return pids_.at(i);
    }

  private:
    static std::string text(const AgentEvent& e) {
        // Try number and limit, for example " 2/5", with the leading space that lets it follow a
        // word directly.
        const std::string of = " " + std::to_string(e.attempt) + "/" + std::to_string(e.tries);
        switch (e.kind) {
            case AgentEventKind::Started:
                return "started";
            case AgentEventKind::FoundRunning:
                return "found running";
            case AgentEventKind::StartFailed:
                return "start failed: " + e.text;
            case AgentEventKind::Stopped:
                return "stopped";
            case AgentEventKind::Exited:
                return "exited";
            case AgentEventKind::Trying:
                return "trying" + of;
            case AgentEventKind::Restarted:
                return "restarted" + of;
            case AgentEventKind::TryFailed:
                return "failed" + of + ": " + e.text;
            case AgentEventKind::GaveUp:
                // Giving up has two forms: without a text when the tries ran out, and with one
                // when a particular reason ended them early.
                return e.text.empty() ? "gave up" : "gave up: " + e.text;
        }
        // Reached only by a value outside the cases above. Leaving out a default label lets a
        // compiler that warns about unhandled enumerators point here when a kind is added.
        return "?";
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
    std::vector<clock::time_point> times_;
    std::vector<int> pids_;
};

// Stands for an ordinary failure, after which the tries go on. The text in kPortHeldByOtherUser,
// by contrast, ends them at once.
const std::string NOT_HEALTHY = "Bundled agent did not become healthy";

class AgentSupervision : public ::testing::Test {
  protected:
    // Stops the agent and then ends the supervision while `events` and `starts` still exist, since
    // the callbacks set up by supervise() write to both.
    void TearDown() override {
        stop_agent(state);
        end_supervision(state);
    }

    // A fake agent from a bundle of its own (a running executable cannot be replaced).
    os::Process launch(FakeAgent fake) {
        const fs::path bundle = dir / "root" / ("bundle-" + std::to_string(++bundles));
        test::make_fake_bundle(bundle, "1.0.0", fake);
        auto process = spawn_agent(bundle / AGENT_EXECUTABLE);
        // An EXPECT, because the fatal ASSERT macros cannot be used in a function that returns a
        // value. After a failed launch the caller gets an empty process.
        EXPECT_TRUE(process) << process.error();
        return process ? std::move(*process) : os::Process{};
    }

    // Supervision with backoff pauses of 50, 100, 150, 200 and 250 ms, and a probe after a clean
    // exit that looks at `probe_port` for 400 ms.
    void supervise(StartSequence start, std::chrono::milliseconds healthy_reset = 60s,
                   std::uint16_t probe_port = 1) {
        Supervision supervision;
        // Counts the starts that supervision makes and then runs the given sequence. Agents a test
        // launches and stores itself, and sequences passed to start_owned_agent(), do not pass
        // through here, so `starts` is the number of restart attempts.
        supervision.start = [this, start = std::move(start)](const WaitOptions& wait) {
            ++starts;
            return start(wait);
        };
        supervision.report = [this](const AgentEvent& event) { events.add(event); };
        supervision.policy.backoff = {50ms, 100ms, 150ms, 200ms, 250ms};
        // The default of 60 s is far longer than an agent lives in the tests that rely on it, so
        // tries add up from crash to crash: a second crash leads to try 2/5, not to 1/5 again.
        supervision.policy.healthy_reset = healthy_reset;
        supervision.policy.clean_exit_probe.deadline = 400ms;
        supervision.policy.clean_exit_probe.spacing = 20ms;
        supervision.policy.clean_exit_probe.probe.port = probe_port;
        supervise_agent(state, std::move(supervision));
    }

    // A start that launches nothing and fails with `text`, which then appears in the events after
    // "failed 1/5: " or "start failed: ". The text is captured by value because the sequence is
    // kept and called later.
    StartSequence failing(std::string text) {
        return [text](const WaitOptions&) -> Result<StartOutcome> { return std::unexpected(text); };
    }
    // A start that launches a new fake agent on each call and returns at once, without waiting for
    // it to become healthy.
    StartSequence launching(FakeAgent fake) {
        return [this, fake](const WaitOptions&) -> Result<StartOutcome> { return launch(fake); };
    }

    test::TempDir dir;
    int bundles = 0;
    // Atomic, as tries run outside the test's own thread while the test reads the count.
    std::atomic<int> starts{0};
    Events events;
    // Declared last and so destroyed first: the fields its callbacks use, and the folder its agent
    // runs from, are still there at that moment.
    AgentProcess state;
};

TEST_F(AgentSupervision, AnAgentThatKeepsCrashingIsTriedFiveTimesThenLeftDown) {
    supervise(failing(NOT_HEALTHY));
    ASSERT_TRUE(store_agent_child(state, launch({.mode = "exit"})).has_value());

    // One "started", one "exited", two events for each of the five tries and one "gave up": 1 + 1
    // + 10 + 1 = 13.
    ASSERT_TRUE(events.wait_for(13));
    const std::vector<std::string> expected = {
        "started",    "exited",
        "trying 1/5", "failed 1/5: " + NOT_HEALTHY,
        "trying 2/5", "failed 2/5: " + NOT_HEALTHY,
        "trying 3/5", "failed 3/5: " + NOT_HEALTHY,
        "trying 4/5", "failed 4/5: " + NOT_HEALTHY,
        "trying 5/5", "failed 5/5: " + NOT_HEALTHY,
        "gave up",
    };
    EXPECT_EQ(events.texts(), expected);
    // Each try waits its pause: 50 ms after the exit, then 100, 150, 200 and 250 ms after the
    // try before failed.
    const std::vector<std::chrono::milliseconds> pauses = {50ms, 100ms, 150ms, 200ms, 250ms};
    // Events 1, 3, 5, 7 and 9 are the exit and the first four failures; events 2, 4, 6, 8 and 10
    // are the tries that follow them. For i = 2 that is event 6, "trying 3/5", less event 5,
    // "failed 2/5", which must be at least 150 ms. Only the lower bound is checked, because a busy
    // machine can stretch a pause.
    for (std::size_t i = 0; i < pauses.size(); ++i) {
        const auto waited = events.time(2 + 2 * i) - events.time(1 + 2 * i);
        EXPECT_GE(waited, pauses[i]) << "before try " << i + 1;
    }

    // Twice the longest pause of 250 ms, so a sixth try would have shown up by now.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(events.texts().size(), expected.size()) << "nothing more after giving up";
    // Five and not six: the agent that crashed first was launched by the test, not by a try.
    EXPECT_EQ(starts, 5);
    EXPECT_FALSE(agent_child_stored(state));
}

TEST_F(AgentSupervision, AKilledAgentIsStartedAgainAndOwned) {
    // This fake agent stays up until it is killed, so each exit below is one the test caused.
    supervise(launching({.mode = "never"}));
    os::Process first = launch({.mode = "never"});
    // Read before the handle is moved into `state`, as it is needed for the kill.
    const int first_pid = first.pid();
    ASSERT_TRUE(store_agent_child(state, std::move(first)).has_value());

    test::kill_process(first_pid);
    ASSERT_TRUE(events.wait_for(4));
    EXPECT_EQ(events.texts(),
              (std::vector<std::string>{"started", "exited", "trying 1/5", "restarted 1/5"}));
    // An exit event carries the pid of the process that ended and a restart event that of the new
    // one, which is how the test learns whom to kill next.
    EXPECT_EQ(events.pid(1), first_pid);
    const int second_pid = events.pid(3);
    EXPECT_NE(second_pid, first_pid);
    EXPECT_TRUE(agent_child_stored(state));
    EXPECT_TRUE(test::process_alive(second_pid));

    // The restarted agent is watched as the first was, and stopped as the first would be.
    test::kill_process(second_pid);
    // Events 4 to 6 are the second exit, its try and its restart. The count goes on to 2/5 because
    // the second agent ran for far less than the healthy reset of 60 s.
    ASSERT_TRUE(events.wait_for(7));
    EXPECT_EQ(events.texts()[6], "restarted 2/5");
    const int third_pid = events.pid(6);
    stop_agent(state);
    ASSERT_TRUE(events.wait_for(8));
    EXPECT_EQ(events.texts().back(), "stopped");
    EXPECT_TRUE(test::wait_until_gone(third_pid));
}

TEST_F(AgentSupervision, RequestedStopsAreNeverUndone) {
    supervise(launching({.mode = "never"}));
    // The second round shows that a stop ends the agent but not the supervision: an agent stored
    // afterwards is reported as started again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        os::Process child = launch({.mode = "never"});
        const int pid = child.pid();
        ASSERT_TRUE(store_agent_child(state, std::move(child)).has_value());
        stop_agent(state);
        EXPECT_TRUE(test::wait_until_gone(pid));
    }
    // Much longer than the first pause of 50 ms, so a restart wrongly planned after either stop
    // would have run and been counted.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(events.texts(),
              (std::vector<std::string>{"started", "stopped", "started", "stopped"}));
    EXPECT_EQ(starts, 0);
}

TEST_F(AgentSupervision, AnotherUsersProgramOnThePortEndsTheTriesAtOnce) {
    const std::string held(kPortHeldByOtherUser);
    supervise(failing(held));
    ASSERT_TRUE(store_agent_child(state, launch({.mode = "exit"})).has_value());
    // Started, exited, trying, failed and gave up: the end comes right after the first failure,
    // with four tries unused.
    ASSERT_TRUE(events.wait_for(5));
    // Outlasts the 100 ms pause that would come before a second try.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(events.texts(),
              (std::vector<std::string>{"started", "exited", "trying 1/5", "failed 1/5: " + held,
                                        "gave up: " + held}));
    EXPECT_EQ(starts, 1);
}

TEST_F(AgentSupervision, TriesCountAfreshOnlyAfterAHealthyRun) {
    struct Row {
        const char* name;
        std::chrono::milliseconds healthy_reset;
        bool gives_up;
    };
    // Each restarted agent runs 300 ms, then crashes.
    for (const Row& row : {Row{"runs outlast the reset", 100ms, false},
                           Row{"runs shorter than the reset", 60s, true}}) {
        SCOPED_TRACE(row.name);
        Events seen;
        // Each round has its own agent state, so no count carries over from the other row. It is
        // declared after `seen` and so destroyed before it, which matters because the report
        // callback refers to `seen`.
        AgentProcess local;
        Supervision supervision;
        supervision.start = [this](const WaitOptions&) -> Result<StartOutcome> {
            return launch({.mode = "exit-late", .delay_ms = 300});
        };
        supervision.report = [&seen](const AgentEvent& event) { seen.add(event); };
        supervision.policy.backoff = {10ms, 10ms, 10ms, 10ms, 10ms};
        supervision.policy.healthy_reset = row.healthy_reset;
        supervise_agent(local, std::move(supervision));
        ASSERT_TRUE(
            store_agent_child(local, launch({.mode = "exit-late", .delay_ms = 300})).has_value());

        // started, then 6 rounds of exited, trying, restarted: beyond the five tries.
        const bool enough = seen.wait_for(row.gives_up ? 18 : 19, 15s);
        // Supervision ends first, as these agents keep crashing by themselves and would go on
        // being restarted. The result of the wait is asserted only after this cleanup, because a
        // failed ASSERT leaves the test at once.
        end_supervision(local);
        stop_agent(local);
        ASSERT_TRUE(enough);
        const std::vector<std::string> texts = seen.texts();
        if (row.gives_up) {
            // With "started" at 0, each round takes three places, so restart n is at 3n: the fifth
            // at 15, followed by the last exit and the end.
            EXPECT_EQ(texts[15], "restarted 5/5");
            EXPECT_EQ(texts[16], "exited");
            EXPECT_EQ(texts[17], "gave up");
        } else {
            // Steps through the restarts at 3, 6, 9 and so on. Each must read 1/5, also beyond the
            // fifth, where a count that did not reset would have given up.
            for (std::size_t i = 3; i < texts.size(); i += 3) {
                EXPECT_EQ(texts[i], "restarted 1/5") << i;
            }
        }
    }
}

TEST_F(AgentSupervision, AfterACleanExitAnAgentThatCameBackByItselfIsLeftAlone) {
    const std::string health =
        test::LoopbackServer::http_answer(R"({"product":"norvanta-label-agent","generation":2})");
    // Plays the agent that came back by itself. It answers throughout both rows, so the exit code
    // alone decides between them.
    test::LoopbackServer server({.answer = health});
    struct Row {
        const char* name;
        int exit_code;
        std::vector<std::string> expected;
        int starts;
    };
    // A crash is no restart of the agent's own: the start sequence runs at once.
    const std::vector<Row> rows = {
        {"clean exit", 0, {"started", "exited", "trying 1/5", "found running"}, 0},
        {"crash", 3, {"started", "exited", "trying 1/5", "restarted 1/5"}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Events seen;
        AgentProcess local;
        std::atomic<int> local_starts{0};
        Supervision supervision;
        supervision.start = [this, &local_starts](const WaitOptions&) -> Result<StartOutcome> {
            ++local_starts;
            return launch({.mode = "never"});
        };
        supervision.report = [&seen](const AgentEvent& event) { seen.add(event); };
        supervision.policy.backoff = {10ms, 10ms, 10ms, 10ms, 10ms};
        supervision.policy.clean_exit_probe.probe.port = server.port();
        supervise_agent(local, std::move(supervision));
        ASSERT_TRUE(store_agent_child(local, launch({.mode = "exit", .exit_code = row.exit_code}))
                        .has_value());
        const bool enough = seen.wait_for(row.expected.size());
        // Leaves time for an unwanted extra event to arrive. The comparison has to come before the
        // stop below, which may add an event of its own.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(seen.texts(), row.expected);
        EXPECT_EQ(local_starts, row.starts);
        EXPECT_EQ(agent_child_stored(local), row.starts == 1);
        stop_agent(local);
        end_supervision(local);
        ASSERT_TRUE(enough);
    }
}

TEST_F(AgentSupervision, AStopDuringATryEndsItAndWhatItStarted) {
    std::atomic<int> started_pid{0};
    supervise([this, &started_pid](const WaitOptions& wait) -> Result<StartOutcome> {
        // A start whose agent is slow to answer: it waits as the readiness wait does.
        os::Process process = launch({.mode = "never"});
        // Tells the test that the try has got as far as a running process.
        started_pid = process.pid();
        // A limit for the case that the cancel does not arrive: the test then fails on its time
        // check instead of hanging.
        const auto deadline = clock::now() + 30s;
        while (!wait_cancelled(wait) && clock::now() < deadline) std::this_thread::sleep_for(10ms);
        // Hands over a live process even though the wait was cancelled. The supervision must end
        // it, neither storing it nor reporting a restart.
        return StartOutcome(std::move(process));
    });
    ASSERT_TRUE(store_agent_child(state, launch({.mode = "exit"})).has_value());
    ASSERT_TRUE(events.wait_for(3));
    // "trying 1/5" is reported before the sequence has launched anything, so the event alone does
    // not show that there is a process for the stop to end.
    ASSERT_TRUE(test::eventually([&] { return started_pid != 0; }));

    const auto before = clock::now();
    stop_agent(state);
    EXPECT_LT(clock::now() - before, 5s) << "the stop did not sit out the try";
    EXPECT_TRUE(test::wait_until_gone(started_pid));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events.texts(), (std::vector<std::string>{"started", "exited", "trying 1/5"}));
    EXPECT_FALSE(agent_child_stored(state));
}

TEST_F(AgentSupervision, AStartAskedForDropsAPendingRestartAndCountsAfresh) {
    Supervision supervision;
    supervision.start = launching({.mode = "never"});
    supervision.report = [this](const AgentEvent& event) { events.add(event); };
    // Pauses of 10 s keep the restart pending while the test asks for a start of its own.
    supervision.policy.backoff = {10s, 10s, 10s, 10s, 10s};
    supervise_agent(state, std::move(supervision));
    ASSERT_TRUE(store_agent_child(state, launch({.mode = "exit"})).has_value());
    // Only the start and the exit are awaited: "trying 1/5" is reported after the pause, not when
    // it begins.
    ASSERT_TRUE(events.wait_for(2));

    ASSERT_TRUE(start_owned_agent(state, launching({.mode = "never"}), {}, true).has_value());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events.texts(), (std::vector<std::string>{"started", "exited", "started"}));
    EXPECT_TRUE(agent_child_stored(state));
}

TEST_F(AgentSupervision, AStartThatFindsAnAgentAnsweringKeepsALiveOwnedOneOnlyWhenAsked) {
    supervise(failing(NOT_HEALTHY));
    // A success without a process, as the real sequence returns when an agent already answers on
    // the port.
    const StartSequence answering = [](const WaitOptions&) -> Result<StartOutcome> {
        return StartOutcome{};
    };
    // `keep` goes in as the last argument of start_owned_agent(). With true the live agent stays
    // owned; with false it is let go but not killed, so `state` is empty while the process runs
    // on.
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        os::Process owned = launch({.mode = "never"});
        const int pid = owned.pid();
        ASSERT_TRUE(store_agent_child(state, std::move(owned)).has_value());
        ASSERT_TRUE(start_owned_agent(state, answering, {}, keep).has_value());
        EXPECT_EQ(agent_child_stored(state), keep);
        EXPECT_TRUE(test::process_alive(pid)) << "a released agent keeps running";
        // A released agent is out of reach for stop_agent(), so the test has to end it itself.
        if (!keep) test::kill_process(pid);
        stop_agent(state);
    }
    const std::vector<std::string> failed_start = {"start failed: " + NOT_HEALTHY};
    // A failed start that was asked for is reported as "start failed" with its text, and not as a
    // numbered try.
    EXPECT_FALSE(start_owned_agent(state, failing(NOT_HEALTHY)).has_value());
    EXPECT_EQ(events.texts().back(), failed_start.back());
}

// A stop that comes while a caller's start runs: the start's wait is cancelled, what it launched
// ends, nothing is stored, and no restart follows, however long one waits (the policy's timings
// here are short, so the 400 ms below outlast every pause and the probe after a clean exit).
// The start sequence here ignores the cancel for as long as it likes, as a copy or a launch
// would: the stop must hold even then.
TEST_F(AgentSupervision, AStopDuringACallersStartIsNeverUndone) {
    supervise(launching({.mode = "never"}));
    // With true the sequence cleans up and reports the cancel itself. With false it returns a live
    // process as if nothing had happened, and start_owned_agent() has to end that process and
    // still answer START_CANCELLED.
    for (const bool heeds_cancel : {true, false}) {
        SCOPED_TRACE(heeds_cancel);
        std::atomic<int> launched{0};
        std::atomic<bool> saw_cancel{false};
        const StartSequence slow = [&,
                                    heeds_cancel](const WaitOptions& wait) -> Result<StartOutcome> {
            os::Process process = launch({.mode = "never"});
            launched = process.pid();
            const auto deadline = clock::now() + 30s;
            while (!wait_cancelled(wait) && clock::now() < deadline) {
                std::this_thread::sleep_for(5ms);
            }
            // The loop can also end at its 30 s limit; this records that it was the cancel that
            // ended it.
            saw_cancel = wait_cancelled(wait);
            if (heeds_cancel) {
                (void)process.kill();
                (void)process.wait();
                return std::unexpected(std::string(START_CANCELLED));
            }
            return StartOutcome(std::move(process));
        };
        Status started;
        std::thread caller([&] { started = start_owned_agent(state, slow); });
        // Makes sure that the stop comes while the sequence is running and has a process to lose.
        ASSERT_TRUE(test::eventually([&] { return launched != 0; }));

        const auto before = clock::now();
        stop_agent(state);
        const auto stop_took = clock::now() - before;
        // `started` is written by the other thread and may be read only after this.
        caller.join();
        EXPECT_LT(stop_took, 5s) << "the stop sat out the start's wait";
        EXPECT_TRUE(saw_cancel);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), START_CANCELLED);
        EXPECT_TRUE(test::wait_until_gone(launched));
        std::this_thread::sleep_for(400ms);
        EXPECT_FALSE(agent_child_stored(state));
        // The slow sequence was passed in directly and is not counted, so any count here would be
        // a restart by the supervision.
        EXPECT_EQ(starts, 0) << "a restart try ran";
    }
    // Across both rounds a start cut short leaves no trace in the events: no "started", no "start
    // failed" and no "stopped".
    EXPECT_EQ(events.texts(), std::vector<std::string>{});
}

// A start that begins while a stop is under way waits for it and runs afterwards, and one that
// begins after the stop is a start like any other.
TEST_F(AgentSupervision, AStartAfterAStopRunsAsUsual) {
    supervise(launching({.mode = "never"}));
    ASSERT_TRUE(store_agent_child(state, launch({.mode = "never"})).has_value());
    stop_agent(state);
    // The stop before it must not linger as a cancel: this start succeeds, is stored and is
    // reported like the first.
    ASSERT_TRUE(start_owned_agent(state, launching({.mode = "never"})).has_value());
    EXPECT_TRUE(agent_child_stored(state));
    EXPECT_EQ(events.texts(), (std::vector<std::string>{"started", "stopped", "started"}));
}

TEST(AgentEventLine, OneLinePerEvent) {
    struct Row {
        AgentEvent event;
        std::string line;
    };
    // Each row sets only the fields its sentence uses. The two rows for giving up differ in `text`
    // alone: when it is empty the line names the number of tries, otherwise it gives the reason
    // and leaves the number out.
    const std::vector<Row> rows = {
        {{.kind = AgentEventKind::Started, .pid = 42}, "Agent started (process 42)"},
        {{.kind = AgentEventKind::Exited, .pid = 42, .exit_code = 137},
         "Agent ended unexpectedly (process 42, exit code 137)"},
        {{.kind = AgentEventKind::Trying, .attempt = 2, .tries = 5},
         "Restarting the agent, try 2 of 5"},
        {{.kind = AgentEventKind::TryFailed, .attempt = 2, .tries = 5, .text = "x"},
         "Agent restart try 2 of 5 failed: x"},
        {{.kind = AgentEventKind::GaveUp, .tries = 5},
         "Gave up restarting the agent after 5 tries"},
        {{.kind = AgentEventKind::GaveUp, .tries = 5, .text = std::string(kPortHeldByOtherUser)},
         "Gave up restarting the agent: Port 49210 is held by a program of another user"},
        {{.kind = AgentEventKind::Stopped, .pid = 7}, "Agent stopped on request (process 7)"},
    };
    for (const Row& row : rows) EXPECT_EQ(describe_agent_event(row.event), row.line);
}

}  // namespace
}  // namespace norvanta::agent
