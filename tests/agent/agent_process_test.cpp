/*
 * Tests how the agent process is started, what environment it gets, and how the slot that holds
 * its handle behaves. Most cases launch a real fake-agent executable from a temporary bundle and
 * then look at the process by its pid, because the handle has been moved into the slot by then.
 * The slot tests separate two things that are easily confused: stopping an agent, which kills and
 * reaps it, and merely letting go of its handle, which leaves it running.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/process.h"
#include "fake_bundle.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace norvanta::agent {
namespace {

namespace fs = std::filesystem;
using test::FakeAgent;
using test::TempDir;

// Lays out an install root with a `current` bundle inside it. The members build on one another, so
// their order of declaration matters.
class AgentLaunch : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path root = dir / "NorvantaAgent";
    fs::path current = root / "current";
    fs::path executable = current / AGENT_EXECUTABLE;

    int bundles = 0;

    // Starts a fake agent that never listens (no port needed) from a bundle of its own, since a
    // running executable cannot be overwritten, and returns its handle.
    os::Process start(const std::string& mode = "never") {
        const fs::path bundle = root / ("bundle-" + std::to_string(++bundles));
        test::make_fake_bundle(bundle, "1.0.0", FakeAgent{.mode = mode});
        auto process = spawn_agent(bundle / AGENT_EXECUTABLE);
        EXPECT_TRUE(process) << process.error();
        return std::move(*process);
    }
};

TEST_F(AgentLaunch, MissingOrDirectoryExecutable) {
    EXPECT_EQ(spawn_agent(executable).error(), "Bundled agent not found: " + executable.string());
    // Creates a directory at the executable's own path: existing is not enough, and the error is
    // the same as for a missing file.
    fs::create_directories(executable);
    EXPECT_EQ(spawn_agent(executable).error(), "Bundled agent not found: " + executable.string());
}

TEST_F(AgentLaunch, ExecutableWithoutAnInstallRoot) {
    test::make_fake_bundle(dir.path(), "1.0.0", FakeAgent{.mode = "exit"});
    const auto before = fs::current_path();
    // A bare file name has no parent directories to take an install root from. Changing the
    // working directory makes that name exist, so the launch gets past the not-found error. The
    // old directory is restored before the expectation because it applies to the whole test
    // process.
    fs::current_path(dir.path());
    auto result = spawn_agent(fs::path(AGENT_EXECUTABLE));
    fs::current_path(before);
    EXPECT_EQ(result.error(), "Invalid bundled agent install root");
}

TEST_F(AgentLaunch, CreationRefusedGivesTheSystemText) {
    test::make_fake_bundle(current, "1.0.0", FakeAgent{.mode = "exit"});
    test::make_unlaunchable(executable);
    EXPECT_EQ(spawn_agent(executable).error(), test::unlaunchable_text());
}

TEST_F(AgentLaunch, EnvironmentAndWorkingDirectory) {
    const fs::path record_file = dir / "record";
    test::make_fake_bundle(current, "1.0.0", FakeAgent{.mode = "never", .record = record_file});
    // The three variables cover three treatments: one that must be removed, one that must pass
    // through, and one whose inherited value must be replaced.
    test::set_environment("NORVANTA_LEGACY_RUNTIME_DIR", "/legacy/runtime");
    test::set_environment("NORVANTA_TEST_INHERITED", "passed through");
    test::set_environment("NORVANTA_FRONTEND_PORT", "1");
    auto process = spawn_agent(executable);
    // Cleared right after the launch and before the first assertion, so a failure cannot leave
    // them set for later tests.
    test::set_environment("NORVANTA_LEGACY_RUNTIME_DIR", std::nullopt);
    test::set_environment("NORVANTA_TEST_INHERITED", std::nullopt);
    test::set_environment("NORVANTA_FRONTEND_PORT", std::nullopt);
    ASSERT_TRUE(process) << process.error();
    // The record is written by the child, so it may not exist yet when spawn_agent() returns.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(record_file); }));
    auto record = test::read_record(record_file);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, process->pid());
    EXPECT_EQ(record->cwd, current.string());
    const std::map<std::string, std::string> expected = {
        {"NORVANTA_DESKTOP_MANAGED_UPDATES", "1"},
        {"NORVANTA_INSTALL_ROOT", root.string()},
        {"NORVANTA_DATA_DIR", (root / "data").string()},
        {"NORVANTA_RUNTIME_DIR", (root / "data" / "runtime").string()},
        {"NORVANTA_FRONTEND_PORT", "49210"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(record->env[name], value) << name;
    EXPECT_FALSE(record->env.contains("NORVANTA_LEGACY_RUNTIME_DIR"));
    EXPECT_EQ(record->env["NORVANTA_TEST_INHERITED"], "passed through");
    EXPECT_EQ(record->env["PATH"], std::getenv("PATH"));
    ASSERT_TRUE(process->kill());
    (void)process->wait();
}

TEST(AgentEnvironment, Table) {
    auto env = agent_environment("/home/u/.local/share/NorvantaAgent");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"NORVANTA_DESKTOP_MANAGED_UPDATES", "1"},
        {"NORVANTA_INSTALL_ROOT", "/home/u/.local/share/NorvantaAgent"},
        {"NORVANTA_DATA_DIR", "/home/u/.local/share/NorvantaAgent/data"},
        {"NORVANTA_RUNTIME_DIR", "/home/u/.local/share/NorvantaAgent/data/runtime"},
        {"NORVANTA_FRONTEND_PORT", "49210"},
    };
    // Both sides are ordered lists, so this checks the order of the variables as well as their
    // values.
    EXPECT_EQ(env.set, expected);
    EXPECT_EQ(env.unset, std::vector<std::string>{"NORVANTA_LEGACY_RUNTIME_DIR"});
}

TEST_F(AgentLaunch, StopTerminatesAndWaits) {
    AgentProcess state;
    stop_agent(state);  // empty slot: nothing happens
    os::Process process = start();
    // Read before the move, since the handle belongs to the slot afterwards.
    const int pid = process.pid();
    ASSERT_TRUE(store_agent_child(state, std::move(process)));
    EXPECT_TRUE(agent_child_stored(state));
    stop_agent(state);
    EXPECT_FALSE(agent_child_stored(state));
    EXPECT_FALSE(test::process_state(pid).has_value()) << "killed and reaped by the stop itself";
    stop_agent(state);  // a second stop finds nothing
}

TEST_F(AgentLaunch, StopAfterTheAgentExitedByItself) {
    AgentProcess state;
    os::Process process = start("exit");
    const int pid = process.pid();
    ASSERT_TRUE(store_agent_child(state, std::move(process)));
    // State 'Z' is a process that has exited but has not been reaped. Waiting for it makes sure
    // the stop meets an agent that is already dead, and the last check then shows that the stop
    // still reaps it.
    ASSERT_TRUE(test::eventually([&] { return test::process_state(pid) == 'Z'; }));
    stop_agent(state);
    EXPECT_FALSE(agent_child_stored(state));
    EXPECT_FALSE(test::process_state(pid).has_value());
}

TEST_F(AgentLaunch, StoringOverAStoredHandleLeavesTheEarlierRunning) {
    AgentProcess state;
    os::Process first = start();
    const int first_pid = first.pid();
    os::Process second = start();
    const int second_pid = second.pid();
    ASSERT_TRUE(store_agent_child(state, std::move(first)));
    ASSERT_TRUE(store_agent_child(state, std::move(second)));
    EXPECT_TRUE(test::process_alive(first_pid));
    // The slot holds one handle, by now the second, so this stop has no way to reach the first
    // process.
    stop_agent(state);
    EXPECT_FALSE(test::process_state(second_pid).has_value());
    EXPECT_TRUE(test::process_alive(first_pid)) << "only the stored agent is stopped";
    // The released one is nobody's now; when it ends it is still reaped.
    test::kill_process(first_pid);
    EXPECT_TRUE(test::wait_until_gone(first_pid));
}

TEST_F(AgentLaunch, StoringNothingEmptiesTheSlotWithoutStopping) {
    AgentProcess state;
    os::Process process = start();
    const int pid = process.pid();
    ASSERT_TRUE(store_agent_child(state, std::move(process)));
    // Storing nothing drops the handle without a kill, so the test has to end the process itself.
    ASSERT_TRUE(store_agent_child(state, std::nullopt));
    EXPECT_FALSE(agent_child_stored(state));
    EXPECT_TRUE(test::process_alive(pid));
    test::kill_process(pid);
    EXPECT_TRUE(test::wait_until_gone(pid));
}

TEST_F(AgentLaunch, PoisonedLock) {
    AgentProcess state;
    os::Process stored = start();
    const int stored_pid = stored.pid();
    ASSERT_TRUE(store_agent_child(state, std::move(stored)));
    // Poisoned after the first agent is stored, so the checks below can tell a refused store or
    // stop from an empty slot.
    state.poison_for_testing();

    os::Process refused = start();
    const int refused_pid = refused.pid();
    EXPECT_EQ(store_agent_child(state, std::move(refused)).error(),
              "poisoned lock: another task failed inside");
    EXPECT_TRUE(test::process_alive(refused_pid)) << "the new process is left running, unowned";

    stop_agent(state);
    EXPECT_TRUE(test::process_alive(stored_pid)) << "a poisoned stop does nothing";
    EXPECT_TRUE(agent_child_stored(state));

    for (int pid : {stored_pid, refused_pid}) test::kill_process(pid);
    // Just the refused process is awaited; the handle of the stored one is still in `state`.
    EXPECT_TRUE(test::wait_until_gone(refused_pid));
}

}  // namespace
}  // namespace norvanta::agent
