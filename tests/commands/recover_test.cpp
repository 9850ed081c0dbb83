// Bringing the agent back after a failed update, with real agents on the fixed port. Runs in a
// network namespace of its own.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "agent/health.h"
#include "command_fixture.h"
#include "os/process.h"

namespace norvanta::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A stand-in agent: answers the health request on the port it is given, for as long as it runs.
// `healthy` false makes it answer with another product, which the shell must not accept.
std::string agent_script(bool healthy) {
    return std::string("#!/usr/bin/python3\n") +
           "import http.server, json, os\n"
           "class Health(http.server.BaseHTTPRequestHandler):\n"
           "    def do_GET(self):\n"
           "        body = json.dumps({'product': '" +
           (healthy ? "norvanta-label-agent" : "someone-else") +
           "', 'generation': 2}).encode()\n"
           "        self.send_response(200)\n"
           "        self.send_header('Content-Length', str(len(body)))\n"
           "        self.end_headers()\n"
           "        self.wfile.write(body)\n"
           "    def log_message(self, *args):\n"
           "        pass\n"
           "port = int(os.environ.get('NORVANTA_FRONTEND_PORT', '49210'))\n"
           "http.server.HTTPServer(('127.0.0.1', port), Health).serve_forever()\n";
}

bool running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class RecoverTest : public CommandFixture {
  protected:
    void SetUp() override {
        context_.wait.deadline = std::chrono::milliseconds(10'000);
        context_.wait.spacing = std::chrono::milliseconds(50);
        ASSERT_FALSE(agent::probe_agent_health()) << "the port must be free in this namespace";
    }
    void TearDown() override {
        agent::stop_agent(agent_);
        for (os::Process& p : strays_) {
            (void)p.kill();
            (void)p.wait();
        }
    }

    fs::path write_agent(const fs::path& dir, bool healthy) {
        using fs::perms;
        write_file(dir / "norvanta-agent", agent_script(healthy), perms::owner_all);
        return dir / "norvanta-agent";
    }
    // The shell's source bundle in its resource folder.
    void write_source_bundle(const std::string& version, bool healthy) {
        const fs::path backend = temp_.path() / "resources" / "backend";
        write_agent(backend, healthy);
        write_file(backend / "updater", "#!/bin/sh\n", fs::perms::owner_all);
        write_file(backend / "version.json", json{{"version", version}}.dump());
    }
    // An agent the shell did not start, already answering.
    void start_foreign_agent() {
        os::LaunchOptions options;
        options.program = write_agent(temp_.path() / "foreign", true);
        Result<os::Process> child = os::launch(options);
        ASSERT_TRUE(child.has_value()) << child.error();
        strays_.push_back(std::move(*child));
        ASSERT_TRUE(agent::wait_for_agent_health(context_.wait));
    }
    os::Process sleeper() {
        os::LaunchOptions options;
        options.program = "sleep";
        options.args = {"600"};
        options.search_path = true;
        Result<os::Process> child = os::launch(options);
        EXPECT_TRUE(child.has_value());
        return child ? std::move(*child) : os::Process{};
    }

    std::vector<os::Process> strays_;
};

TEST_F(RecoverTest, StartsTheBundledAgentAndOwnsIt) {
    write_source_bundle("2.4.15", true);
    EXPECT_EQ(run("recover_after_failed_update", json::object()), "null");
    EXPECT_TRUE(agent::agent_child_stored(agent_));
    EXPECT_TRUE(fs::is_regular_file(root() / "current" / "norvanta-agent"));
    EXPECT_TRUE(agent::probe_agent_health());

    // The next update's preparation stops exactly that agent.
    EXPECT_EQ(run("prepare_for_app_update", json::object()), "null");
    EXPECT_FALSE(agent::agent_child_stored(agent_));
    EXPECT_FALSE(agent::probe_agent_health());
}

TEST_F(RecoverTest, AgentAlreadyAnsweringIsLeftAloneAndTheSlotEmptied) {
    start_foreign_agent();
    os::Process earlier = sleeper();
    const int earlier_pid = earlier.pid();
    ASSERT_TRUE(agent::store_agent_child(agent_, std::move(earlier)).has_value());

    EXPECT_EQ(run("recover_after_failed_update", json::object()), "null");
    EXPECT_FALSE(agent::agent_child_stored(agent_));
    EXPECT_TRUE(running(earlier_pid)) << "a replaced handle is released, not terminated";
    EXPECT_FALSE(fs::exists(root())) << "nothing installed while an agent answers";
    kill(earlier_pid, SIGKILL);

    EXPECT_EQ(run("prepare_for_app_update", json::object()), "null");
    EXPECT_TRUE(agent::probe_agent_health()) << "an agent the shell did not start keeps running";
}

TEST_F(RecoverTest, StartSequenceErrorPassesThroughAndKeepsTheSlot) {
    struct Row {
        const char* name;
        std::function<void()> prepare;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"no local data folder", [] {}, "error: unknown path"},
        {"new bundle never healthy, nothing to roll back to",
         [&] { write_source_bundle("2.4.15", false); },
         "error: Previous bundled agent is unavailable"},
    };
    for (const char* command : {"recover_after_failed_update", "start_agent"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(command) + ": " + row.name);
            os::Process earlier = sleeper();
            const int earlier_pid = earlier.pid();
            ASSERT_TRUE(agent::store_agent_child(agent_, std::move(earlier)).has_value());
            row.prepare();
            context_.wait.deadline = std::chrono::milliseconds(1'000);

            os::FixedPaths nowhere{"", temp_.path() / "resources"};
            commands::CommandContext context{
                row.expected == "error: unknown path" ? nowhere : paths_, agent_,
                os::real_file_system(), context_.wait};
            EXPECT_EQ(outcome(commands::dispatch_command(context, command, json::object())),
                      row.expected);
            EXPECT_TRUE(agent::agent_child_stored(agent_));
            EXPECT_TRUE(running(earlier_pid));
            agent::stop_agent(agent_);
            EXPECT_FALSE(running(earlier_pid));
            fs::remove_all(root());
        }
    }
}

TEST_F(RecoverTest, AnyPayloadRunsTheStartSequence) {
    start_foreign_agent();
    for (const char* command : {"recover_after_failed_update", "start_agent"}) {
        for (const json& payload : {json::array(), json(5), json(nullptr)}) {
            SCOPED_TRACE(std::string(command) + " " + payload.dump());
            EXPECT_EQ(run(command, payload), "null");
            EXPECT_FALSE(agent::agent_child_stored(agent_)) << "the foreign agent was found";
        }
    }
}

TEST_F(RecoverTest, PoisonedSlotIsReported) {
    start_foreign_agent();
    agent_.poison_for_testing();
    for (const char* command : {"recover_after_failed_update", "start_agent"}) {
        EXPECT_EQ(run(command, json::object()), "error: poisoned lock: another task failed inside");
    }
}

TEST_F(RecoverTest, StartAgentStartsTheBundledAgentAndOwnsIt) {
    write_source_bundle("2.4.15", true);
    EXPECT_EQ(run("start_agent", json::object()), "null");
    EXPECT_TRUE(agent::agent_child_stored(agent_));
    EXPECT_TRUE(agent::probe_agent_health());
    EXPECT_EQ(run("prepare_for_app_update", json::object()), "null");
    EXPECT_FALSE(agent::probe_agent_health());
}

// The page asks for a start when its reads failed; if the agent answers again by then, the one
// the shell owns stays owned, so that Quit still stops it. The recovery after an update empties
// the slot in that case, as it always has (the preparation emptied it anyway).
TEST_F(RecoverTest, StartAgentKeepsAnOwnedAgentThatRunsWhileOneAnswers) {
    start_foreign_agent();
    for (const auto& [command, kept] :
         {std::pair{"start_agent", true}, std::pair{"recover_after_failed_update", false}}) {
        SCOPED_TRACE(command);
        os::Process owned = sleeper();
        const int pid = owned.pid();
        ASSERT_TRUE(agent::store_agent_child(agent_, std::move(owned)).has_value());
        EXPECT_EQ(run(command, json::object()), "null");
        EXPECT_EQ(agent::agent_child_stored(agent_), kept);
        EXPECT_TRUE(running(pid));
        kill(pid, SIGKILL);
        agent::stop_agent(agent_);
    }
}

}  // namespace
}  // namespace norvanta::testing
