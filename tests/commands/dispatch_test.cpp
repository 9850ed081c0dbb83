// Command names, argument extraction and the update coordination commands.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "command_fixture.h"
#include "os/process.h"

namespace norvanta::testing {
namespace {

using nlohmann::json;

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class DispatchTest : public CommandFixture {};

// Sends each row through run() and compares the whole answer as text. That text is "<not handled>"
// for an unknown name, a message starting with "error: " for bad arguments, or the result as JSON,
// which is why the update mode is expected with its quotes.
TEST_F(DispatchTest, NamesAndArguments) {
    struct Row {
        const char* name;
        std::string command;
        // A braced list of pairs that each start with a string becomes a JSON object, so {{"url",
        // 5}} is an object with one key. Rows that need an array say json::array explicitly.
        json args;
        std::string expected;
    };
    // Shared by the row without the key and the row with "URL", which shows that keys are matched
    // by exact case.
    const std::string no_url =
        "error: invalid args `url` for command `open_url`: command open_url missing required key "
        "url";
    // Fills in the part that differs between wrong types: url_type("null") ends in "invalid type:
    // null, expected a string".
    auto url_type = [](const std::string& reason) {
        return "error: invalid args `url` for command `open_url`: invalid type: " + reason +
               ", expected a string";
    };
    // The first rows show that a name must match exactly in case, length and spacing. The
    // reveal_job_file rows fix the order of checks: with jobId 7 and kind 8 only the 7 is
    // reported, so jobId is decided first. With jobId "a.7" and a null kind the complaint is about
    // kind, so both arguments are extracted before the content of jobId is judged.
    const std::vector<Row> rows = {
        {"capital first letter", "Open_url", {{"url", "https://x"}}, "<not handled>"},
        {"all capitals", "OPEN_LOGS_FOLDER", json::object(), "<not handled>"},
        {"trailing space", "open_url ", {{"url", "https://x"}}, "<not handled>"},
        {"leading space", " application_update_mode", json::object(), "<not handled>"},
        {"prefix of a name", "open", json::object(), "<not handled>"},
        {"longer than a name", "open_urls", json::object(), "<not handled>"},
        {"empty name", "", json::object(), "<not handled>"},
        {"framework operation", "app.version", json::object(), "<not handled>"},
        {"start, capital first letter", "Start_agent", json::object(), "<not handled>"},
        {"start, prefix", "start_agen", json::object(), "<not handled>"},
        {"start, longer", "start_agents", json::object(), "<not handled>"},
        {"url missing", "open_url", json::object(), no_url},
        {"url key in capitals", "open_url", {{"URL", "https://x"}}, no_url},
        {"arguments not an object", "open_url", json::array({"https://x"}),
         "error: invalid args `args` for command `open_url`: expected an object"},
        {"folder arguments a number", "open_storage_folder", 5,
         "error: invalid args `args` for command `open_storage_folder`: expected an object"},
        {"reveal arguments an array", "reveal_job_file", json::array({"a7", "pdf"}),
         "error: invalid args `args` for command `reveal_job_file`: expected an object"},
        {"url integer", "open_url", {{"url", 5}}, url_type("integer `5`")},
        {"url negative", "open_url", {{"url", -5}}, url_type("integer `-5`")},
        {"url float", "open_url", {{"url", 1.5}}, url_type("floating point `1.5`")},
        {"url null", "open_url", {{"url", nullptr}}, url_type("null")},
        {"url boolean", "open_url", {{"url", true}}, url_type("boolean `true`")},
        {"url object", "open_url", {{"url", json::object()}}, url_type("map")},
        {"url array", "open_url", {{"url", json::array()}}, url_type("sequence")},
        {"kind missing", "open_storage_folder", json::object(),
         "error: invalid args `kind` for command `open_storage_folder`: command "
         "open_storage_folder missing required key kind"},
        {"kind integer",
         "open_storage_folder",
         {{"kind", 3}},
         "error: invalid args `kind` for command `open_storage_folder`: invalid type: integer "
         "`3`, expected a string"},
        {"reveal without arguments", "reveal_job_file", json::object(),
         "error: invalid args `jobId` for command `reveal_job_file`: command reveal_job_file "
         "missing required key jobId"},
        {"reveal with only a kind",
         "reveal_job_file",
         {{"kind", "pdf"}},
         "error: invalid args `jobId` for command `reveal_job_file`: command reveal_job_file "
         "missing required key jobId"},
        {"jobId decides before kind",
         "reveal_job_file",
         {{"jobId", 7}, {"kind", 8}},
         "error: invalid args `jobId` for command `reveal_job_file`: invalid type: integer `7`, "
         "expected a string"},
        {"job id key in another case",
         "reveal_job_file",
         {{"jobid", "a7"}, {"kind", "pdf"}},
         "error: invalid args `jobId` for command `reveal_job_file`: command reveal_job_file "
         "missing required key jobId"},
        {"kind missing after a good jobId",
         "reveal_job_file",
         {{"jobId", "a7"}},
         "error: invalid args `kind` for command `reveal_job_file`: command reveal_job_file "
         "missing required key kind"},
        {"kind null after a bad jobId value",
         "reveal_job_file",
         {{"jobId", "a.7"}, {"kind", nullptr}},
         "error: invalid args `kind` for command `reveal_job_file`: invalid type: null, expected "
         "a string"},
        {"update mode", "application_update_mode", json::object(), "\"automatic\""},
        {"update mode with arguments",
         "application_update_mode",
         {{"mode", "manual"}, {"x", 1}},
         "\"automatic\""},
        {"update mode with null arguments", "application_update_mode", nullptr, "\"automatic\""},
        {"prepare with an empty slot", "prepare_for_app_update", json::object(), "null"},
        {"prepare ignores arguments", "prepare_for_app_update", {{"force", true}}, "null"},
        // Commands without arguments answer any payload as they answer an empty object.
        {"update mode, array payload", "application_update_mode", json::array(), "\"automatic\""},
        {"update mode, number payload", "application_update_mode", 5, "\"automatic\""},
        {"update mode, string payload", "application_update_mode", "x", "\"automatic\""},
        {"prepare, array payload", "prepare_for_app_update", json::array(), "null"},
        {"prepare, number payload", "prepare_for_app_update", 5, "null"},
    };
    for (const Row& row : rows) {
        // Puts the row name into a failure message. EXPECT_EQ does not stop the loop, so one
        // failing row does not hide the others.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(run(row.command, row.args), row.expected);
    }
    // Checked once for the whole table: no row, not even a well-formed one, may reach the opener
    // or leave a file in the data folder.
    EXPECT_TRUE(opener_.calls().empty());
    EXPECT_EQ(tree(data_home()), std::set<std::string>{});
}

// The mode the shell decides at start is what the command answers.
TEST_F(DispatchTest, UpdateModeFollowsPolicyInstallAndUser) {
    struct ModeRow {
        const char* name;
        bool policy_off;
        bool per_machine;
        bool can_install;
        std::string_view expected;
    };
    // Policy comes first: with it off, the answer is managed whatever the other two flags say.
    // Otherwise only a per-machine install that the user cannot install over needs an
    // administrator. The first row shows that can_install being false does not matter for a
    // per-user install.
    const ModeRow rows[] = {
        {"per-user install", false, false, false, commands::UPDATE_MODE_AUTOMATIC},
        {"per-machine, administrator", false, true, true, commands::UPDATE_MODE_AUTOMATIC},
        {"per-machine, standard user", false, true, false, commands::UPDATE_MODE_ADMINISTRATOR},
        {"policy off", true, false, true, commands::UPDATE_MODE_MANAGED},
        {"policy off, per-machine, standard user", true, true, false,
         commands::UPDATE_MODE_MANAGED},
    };
    for (const ModeRow& row : rows) {
        SCOPED_TRACE(row.name);
        context_.update_mode =
            commands::update_mode_of(row.policy_off, row.per_machine, row.can_install);
        // dump() adds the JSON quotes, so the expected mode has the same form as the command's
        // answer.
        EXPECT_EQ(run("application_update_mode", json::object()),
                  json(std::string(row.expected)).dump());
    }
}

// Starts a child that lasts ten minutes, far longer than a test, so its end during one means that
// something stopped it. A failed launch is recorded with EXPECT_TRUE, because ASSERT_TRUE cannot
// be used in a function that returns a value, and an empty Process is returned.
os::Process start_sleeper() {
    os::LaunchOptions options;
    options.program = "sleep";
    options.args = {"600"};
    options.search_path = true;
    Result<os::Process> child = os::launch(options);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
    return child ? std::move(*child) : os::Process{};
}

// True while a process of that id exists and has not ended (a zombie counts as ended).
bool running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // The stat file vanishes once the process has been waited for, so a failed read means it is
    // gone.
    if (!std::getline(stat, line)) return false;
    // The command name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the last one is searched for. The state letter comes two places later: in
    // "42 (sleep) S 1" the parenthesis is at index 9 and the S at 11, which counts as running,
    // while a Z there would not.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Uses a real child to show that the command stops it, waits for it and empties the slot.
TEST_F(DispatchTest, PrepareStopsTheOwnedAgentOnce) {
    os::Process child = start_sleeper();
    // The id is read before the move, because the handle is given away to the slot and the checks
    // below need the number.
    const int pid = child.pid();
    ASSERT_TRUE(agent::store_agent_child(agent_, std::move(child)).has_value());

    EXPECT_EQ(run("prepare_for_app_update", json::object()), "null");
    EXPECT_FALSE(agent::agent_child_stored(agent_));
    EXPECT_FALSE(running(pid));
    // Signal 0 sends nothing and only asks whether the id exists. A zombie would still answer 0,
    // so -1 proves more than running() does: the child was also reaped.
    EXPECT_EQ(kill(pid, 0), -1) << "the process was waited for, so its id is gone";

    // The slot is now empty, and a repeated call must give the same answer instead of an error.
    EXPECT_EQ(run("prepare_for_app_update", json::object()), "null");
    EXPECT_FALSE(agent::agent_child_stored(agent_));
}

// Covers a child that has exited while its handle is still stored: the command must still answer
// null and clear the slot.
TEST_F(DispatchTest, PrepareAfterTheAgentEndedByItself) {
    os::LaunchOptions options;
    options.program = "true";
    options.search_path = true;
    Result<os::Process> child = os::launch(options);
    ASSERT_TRUE(child.has_value());
    const int pid = child->pid();
    ASSERT_TRUE(agent::store_agent_child(agent_, std::move(*child)).has_value());
    // Waits up to 500 times 10 ms, five seconds, for the child to exit. Nobody has waited for it
    // yet, so it may remain as a zombie; running() counts that as ended, which lets the loop
    // finish.
    for (int i = 0; i < 500 && running(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(run("prepare_for_app_update", json::object()), "null");
    EXPECT_FALSE(agent::agent_child_stored(agent_));
}

// With the lock poisoned the command still answers null, so the answer alone does not tell a
// caller that the agent was stopped.
TEST_F(DispatchTest, PrepareWithPoisonedLockLeavesTheAgentRunning) {
    os::Process child = start_sleeper();
    const int pid = child.pid();
    ASSERT_TRUE(agent::store_agent_child(agent_, std::move(child)).has_value());
    // Poisoned only after the child is stored, so the command meets an occupied slot that it
    // cannot use.
    agent_.poison_for_testing();

    EXPECT_EQ(run("prepare_for_app_update", json::object()), "null");
    EXPECT_TRUE(running(pid));
    // The command left the sleeper alone, so the test ends it here instead of relying on its ten
    // minutes to run out.
    kill(pid, SIGKILL);
}

}  // namespace
}  // namespace norvanta::testing
