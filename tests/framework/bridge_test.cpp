/*
 * Drives a Bridge as a page would: a call carries a name, JSON arguments and a Reply, dispatch
 * checks the caller and routes the name to a command or an operation, and the reply's function
 * records the outcome. The rule behind most of the tests is one answer per call, whether the
 * handler succeeds, fails, throws or drops it. Tests usually read the answer right after dispatch,
 * since their handlers answer before it returns; the deferred command test has to wait for other
 * threads. The remaining tests take replies, origins, event channels, resources and text filling
 * on their own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "framework/bridge.h"
#include "framework/builtin_operations.h"
#include "framework/text.h"

namespace norvanta::framework {
namespace {

using nlohmann::json;

// The same on every platform, although a Windows build is configured with another origin, so the
// page addresses in the rows need no platform cases.
constexpr const char* ORIGIN = "norvanta://localhost";
const Caller MAIN_PAGE{"main", "norvanta://localhost/index.html"};

// Records the one answer of a call.
struct Answer {
    // A count and not a flag, so that a second answer shows as 2.
    int count = 0;
    // The outer optional tells whether an answer came, the Result inside whether it is a value or
    // an error; hence the double dereference where tests read the value.
    std::optional<Result<json>> outcome;
};

// The reply writes into answer by reference, even when it is dropped unanswered, so answer has to
// outlive every copy of the reply.
Call make_call(std::string name, json args, Answer& answer) {
    // Made before the Call, because the name is moved away there.
    Reply reply = make_reply(name, [&answer](Result<json> outcome) {
        ++answer.count;
        answer.outcome = std::move(outcome);
    });
    return Call{std::move(name), std::move(args), reply, {}};
}

// A bridge set up as the application sets it up: the built-in policy, the operations the
// framework offers (the updater's come from an extension, absent here), and two stand-in shell
// commands.
std::unique_ptr<Bridge> make_bridge() {
    auto owned = std::make_unique<Bridge>(ORIGIN, "main", config::access_policy());
    Bridge& bridge = *owned;
    bridge.add_operation("application", "version", [](Call call) { call.reply.resolve("2.4.15"); });
    // Show and hide are offered although the policy does not grant them, so that a refusal by the
    // policy can be told from a missing operation.
    bridge.add_operation("windows", "show", [](Call call) { call.reply.resolve(nullptr); });
    bridge.add_operation("windows", "hide", [](Call call) { call.reply.resolve(nullptr); });
    bridge.set_command_handler(
        [](std::string_view name, const json& args) -> std::optional<Result<json>> {
            if (name == "application_update_mode") return json("automatic");
            if (name == "open_url") {
                if (!args.contains("url")) return std::unexpected(std::string("missing url"));
                return json(nullptr);
            }
            // No value means that the name is unknown here, which the bridge answers with "command
            // ... not found". An error, as for open_url without a url, means the command was found
            // and failed.
            return std::nullopt;
        });
    return owned;
}

// The rows also fix the order of the checks. An operation nobody offers is "not found" whether or
// not the policy grants it; the policy refusal is for offered ones. A name the command handler
// does not know has its arguments checked before it is reported as missing, so "nope" with an
// array gets "invalid args".
TEST(BridgeRouting, NamesReachTheirHandlerOrGetTheRightRefusal) {
    struct Row {
        const char* name;
        const char* call;
        json args;
        std::optional<json> value;         // expected result, or
        std::optional<std::string> error;  // expected error text
    };
    const Row rows[] = {
        {"shell command", "application_update_mode", json::object(), json("automatic"), {}},
        {"shell command error", "open_url", json::object(), {}, "missing url"},
        {"null args become an object", "open_url", json(nullptr), {}, "missing url"},
        {"built-in operation", "application.version", json::object(), json("2.4.15"), {}},
        {"unknown command", "nope", json::object(), {}, "command nope not found"},
        {"command name in other case",
         "Open_url",
         json::object(),
         {},
         "command Open_url not found"},
        {"command name with space", "open_url ", json::object(), {}, "command open_url  not found"},
        {"unknown operation",
         "windows.close",
         json::object(),
         {},
         "command windows.close not found"},
        {"granted group, unimplemented",
         "windows.toggle_maximize",
         json::object(),
         {},
         "command windows.toggle_maximize not found"},
        {"implemented, not granted: show",
         "windows.show",
         json::object(),
         {},
         "windows.show not allowed by the access policy"},
        {"implemented, not granted: hide",
         "windows.hide",
         json::object(),
         {},
         "windows.hide not allowed by the access policy"},
        {"operation name in other case",
         "Application.version",
         json::object(),
         {},
         "command Application.version not found"},
        {"updater without its extension: granted, not offered",
         "updater.check",
         json::object(),
         {},
         "command updater.check not found"},
        {"args not an object",
         "application.version",
         json(7),
         {},
         "invalid args `args` for command `application.version`: expected an object"},
        // The shell's commands see the payload as sent and judge it themselves.
        {"command args an array", "application_update_mode", json::array(), json("automatic"), {}},
        {"command args a number", "application_update_mode", json(5), json("automatic"), {}},
        {"unknown command, args not an object",
         "nope",
         json::array(),
         {},
         "invalid args `args` for command `nope`: expected an object"},
    };
    const auto bridge = make_bridge();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Answer answer;
        bridge->dispatch(MAIN_PAGE, make_call(row.call, row.args, answer));
        // Read without waiting, so dispatch must have answered by the time it returns. A count of
        // 0 would mean a lost answer, 2 a repeated one.
        ASSERT_EQ(answer.count, 1);
        ASSERT_TRUE(answer.outcome.has_value());
        if (row.value) {
            ASSERT_TRUE(answer.outcome->has_value()) << answer.outcome->error();
            EXPECT_EQ(**answer.outcome, *row.value);
        } else {
            ASSERT_FALSE(answer.outcome->has_value());
            EXPECT_EQ(answer.outcome->error(), *row.error);
        }
    }
}

// A command whose body waits runs on a thread of its own: dispatch returns at once, other calls
// are answered meanwhile, and the waiting call gets its one answer when its body ends.
TEST(BridgeRouting, DeferredCommandsDoNotHoldTheDispatcher) {
    Bridge bridge(ORIGIN, "main", config::access_policy());
    // Guards release and body_thread, which the command bodies use from their own threads.
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::thread::id body_thread;
    bridge.set_command_handler(
        [&](std::string_view name, const json&) -> std::optional<CommandOutcome> {
            if (name == "quick") return Result<json>(json("now"));
            if (name == "slow" || name == "slow_error") {
                const bool fail = name == "slow_error";
                // fail is copied because it belongs to the handler call, which has returned by the
                // time the body runs. The other captures are locals of the test.
                return DeferredCommand([&, fail]() -> Result<json> {
                    std::unique_lock lock(mutex);
                    body_thread = std::this_thread::get_id();
                    // The condition is tested before sleeping, so a body that starts after the
                    // release does not wait at all, and a spurious wakeup puts it back to sleep.
                    changed.wait(lock, [&] { return release; });
                    if (fail) return std::unexpected(std::string("Open folder command failed"));
                    return json(nullptr);
                });
            }
            return std::nullopt;
        });

    // Answers are recorded on the command threads as well as on the test's thread, so the list has
    // a lock of its own, apart from the one the bodies wait on.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<std::string, Result<json>>> answers;
    } shared;
    auto call = [&](const std::string& name) {
        // The name is copied into the function, since the slow answers come after this lambda has
        // returned.
        Reply reply = make_reply(name, [&shared, name](Result<json> outcome) {
            std::lock_guard lock(shared.mutex);
            shared.answers.emplace_back(name, std::move(outcome));
            shared.changed.notify_all();
        });
        bridge.dispatch(MAIN_PAGE, Call{name, json::object(), reply, {}});
    };

    // The slow calls go first while release is still false: a dispatch that ran the body itself
    // would block here and "quick" would not be reached.
    call("slow");
    call("slow_error");
    call("quick");
    {
        std::lock_guard lock(shared.mutex);
        // Not a race: neither slow body can end before release is set, so the quick answer is the
        // only one possible at this point.
        ASSERT_EQ(shared.answers.size(), 1u) << "only the quick call is answered yet";
        EXPECT_EQ(shared.answers[0].first, "quick");
    }
    {
        // Set under the lock, so that a body cannot test the condition, miss the notification and
        // then sleep on.
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    std::unique_lock lock(shared.mutex);
    // The 30 seconds only limit a failing run; normally the wait ends with the third answer. The
    // lock stays held while the answers are read below.
    ASSERT_TRUE(shared.changed.wait_for(lock, std::chrono::seconds(30),
                                        [&] { return shared.answers.size() == 3; }));
    // The two slow bodies may end in either order, so answers are told apart by name and not by
    // position.
    for (const auto& [name, outcome] : shared.answers) {
        if (name == "slow") {
            EXPECT_TRUE(outcome.has_value());
        } else if (name == "slow_error") {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error(), "Open folder command failed");
        }
    }
    // Read without its own mutex: both bodies wrote it before their answers were recorded under
    // the shared lock, which is held here. The check holds whichever body wrote last.
    EXPECT_NE(body_thread, std::this_thread::get_id());
}

// The policy already grants updater.check, so adding the operation is enough. Without it the same
// call gets "command updater.check not found".
TEST(BridgeRouting, AnExtensionReplacesTheUpdaterPlaceholder) {
    auto bridge = make_bridge();
    bridge->add_operation("updater", "check", [](Call call) { call.reply.resolve(nullptr); });
    Answer answer;
    bridge->dispatch(MAIN_PAGE, make_call("updater.check", json::object(), answer));
    ASSERT_EQ(answer.count, 1);
    EXPECT_TRUE(answer.outcome->has_value());
}

// Both the window label and the page's origin must match. Path, query and fragment do not count,
// but the whole host part does: user info, a port or a longer host name each make another origin.
TEST(BridgeCaller, OnlyTheMainWindowShowingOurOriginMayCall) {
    struct Row {
        const char* name;
        Caller caller;
        bool allowed;
    };
    const Row rows[] = {
        {"main window, own page", {"main", "norvanta://localhost/index.html"}, true},
        {"main window, own origin, other path", {"main", "norvanta://localhost/jobs?x=1#y"}, true},
        {"main window, origin only", {"main", "norvanta://localhost"}, true},
        {"other window", {"settings", "norvanta://localhost/index.html"}, false},
        {"agent's address", {"main", "http://127.0.0.1:49210/"}, false},
        {"other host on our scheme", {"main", "norvanta://evil/index.html"}, false},
        {"user info before our host", {"main", "norvanta://x@localhost/index.html"}, false},
        {"port on our host", {"main", "norvanta://localhost:80/index.html"}, false},
        {"longer host", {"main", "norvanta://localhost.evil/index.html"}, false},
        {"other scheme, same host", {"main", "https://localhost/index.html"}, false},
        {"blank page", {"main", "about:blank"}, false},
        {"no page yet", {"main", ""}, false},
    };
    const auto bridge = make_bridge();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // An operation, a command and an unknown name. A refused caller gets the same text for all
        // three, so the caller is checked before the name is looked up and the answer does not
        // reveal which names exist.
        for (const char* name : {"application.version", "application_update_mode", "nope"}) {
            Answer answer;
            bridge->dispatch(row.caller, make_call(name, json::object(), answer));
            ASSERT_EQ(answer.count, 1);
            if (row.allowed) {
                // Allowed means only that the page refusal is absent: "nope" still fails, with
                // "not found". A success is compared as an empty text.
                EXPECT_NE(answer.outcome->has_value() ? "" : answer.outcome->error(),
                          fill("{} not allowed from this page", name));
            } else {
                ASSERT_FALSE(answer.outcome->has_value());
                EXPECT_EQ(answer.outcome->error(), fill("{} not allowed from this page", name));
            }
        }
    }
}

// The Windows page origin is an http one that the web view intercepts: another http host or
// port, the secure scheme, or a host that merely starts with ours is a different origin.
TEST(BridgeCaller, HttpPageOriginIsOnlyItsOwnHost) {
    struct Row {
        const char* page;
        bool same;
    };
    // Port 80 is the default for http, yet writing it out makes a different origin: the addresses
    // are compared without filling in or removing default ports.
    const Row rows[] = {
        {"http://norvanta.localhost/index.html", true},
        {"http://norvanta.localhost/", true},
        {"http://norvanta.localhost", true},
        {"http://norvanta.localhost/jobs?x=1#y", true},
        {"https://norvanta.localhost/index.html", false},
        {"http://norvanta.localhost:80/index.html", false},
        {"http://norvanta.localhost.evil.example/index.html", false},
        {"http://evil.norvanta.localhost/index.html", false},
        {"http://x@norvanta.localhost/index.html", false},
        {"http://localhost/index.html", false},
        {"http://127.0.0.1:49210/", false},
        {"norvanta://localhost/index.html", false},
        {"about:blank", false},
    };
    // Calls same_origin directly, so the Windows origin is checked on whatever platform the tests
    // run.
    for (const auto& row : rows) {
        EXPECT_EQ(same_origin(row.page, "http://norvanta.localhost"), row.same) << row.page;
    }
}

// An address without a port does not match one with a port, and an origin that cannot be read as
// one matches no page.
TEST(BridgeCaller, DevelopmentServerOriginIsComparedWithItsPort) {
    EXPECT_TRUE(same_origin("http://127.0.0.1:1420/", "http://127.0.0.1:1420"));
    EXPECT_FALSE(same_origin("http://127.0.0.1:1421/", "http://127.0.0.1:1420"));
    EXPECT_FALSE(same_origin("http://127.0.0.1/", "http://127.0.0.1:1420"));
    EXPECT_FALSE(same_origin("norvanta://localhost/", "not an origin"));
}

// The first answer wins. The later reject and resolve are ignored without an error, so a handler
// may race with a cancellation and need not know which came first.
TEST(BridgeReply, AnsweredExactlyOnce) {
    Answer answer;
    Reply reply = make_reply("x", [&answer](Result<json> outcome) {
        ++answer.count;
        answer.outcome = std::move(outcome);
    });
    reply.resolve(1);
    reply.reject("late");
    reply.resolve(2);
    EXPECT_EQ(answer.count, 1);
    EXPECT_EQ(**answer.outcome, json(1));
}

TEST(BridgeReply, ADroppedCallIsRejectedSoNoPromiseHangs) {
    Answer answer;
    {
        // The only copy of the reply ends with this block, and its destruction sends the
        // rejection. The text starts with the name given to make_reply.
        Reply reply = make_reply("updater.download", [&answer](Result<json> outcome) {
            ++answer.count;
            answer.outcome = std::move(outcome);
        });
    }
    ASSERT_EQ(answer.count, 1);
    EXPECT_EQ(answer.outcome->error(), "updater.download was dropped without an answer");
}

TEST(BridgeReply, AnswerFromManyThreadsStillOnce) {
    std::atomic<int> count = 0;
    Reply reply = make_reply("x", [&count](Result<json>) { ++count; });
    std::vector<std::thread> threads;
    // Each thread holds its own copy, so the copies must share one answered state. Which value
    // wins is open, and only the number of answers is checked.
    for (int i = 0; i < 8; ++i) threads.emplace_back([reply, i] { reply.resolve(i); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(count.load(), 1);
}

// The expected text is the exception's and not the one for a dropped call, so the bridge has to
// reject before the last copy of the reply is destroyed. The exception must not leave dispatch
// either.
TEST(BridgeRouting, AHandlerThatThrowsStillAnswers) {
    Bridge bridge(ORIGIN, "main", config::access_policy());
    bridge.add_operation("application", "version",
                         [](Call) { throw std::runtime_error("broken"); });
    Answer answer;
    bridge.dispatch(MAIN_PAGE, make_call("application.version", json::object(), answer));
    ASSERT_EQ(answer.count, 1);
    EXPECT_EQ(answer.outcome->error(), "application.version failed: broken");
}

TEST(EventChannels, EventsReachTheSinkWithTheirId) {
    std::vector<std::pair<std::uint32_t, json>> sent;
    // The id is bound when the channel is made; the sender passes only the event.
    EventChannel channel = make_event_channel(
        7, [&sent](std::uint32_t id, json event) { sent.emplace_back(id, std::move(event)); });
    // A braced list of pairs that begin with strings becomes a JSON object, so this is
    // {"event":"Progress","data":{"chunkLength":10}}.
    channel.send({{"event", "Progress"}, {"data", {{"chunkLength", 10}}}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, 7u);
    EXPECT_EQ(sent[0].second["event"], "Progress");
}

TEST(Resources, CloseReleasesOnceAndUnknownIdsFail) {
    ResourceTable table;
    auto object = std::make_shared<int>(5);
    // The weak pointer does not keep the object alive. As the shared one is moved into the table,
    // expiry after close shows that the table gave up the last reference.
    std::weak_ptr<int> watch = object;
    const auto rid = table.add(std::move(object));
    EXPECT_NE(table.get(rid), nullptr);
    EXPECT_NE(table.add(std::make_shared<int>(6)), rid);
    EXPECT_TRUE(table.close(rid));
    EXPECT_TRUE(watch.expired());
    // Closing an id twice is reported like closing one that was not issued: false, with no
    // exception.
    EXPECT_FALSE(table.close(rid));
    EXPECT_FALSE(table.close(12345));
    EXPECT_EQ(table.get(rid), nullptr);
}

// The page's state report: kept as its JSON text, up to the limit, with a boolean busy flag; the
// next page takes it back.
TEST(PageState, ReportsAreCheckedAndTakenBack) {
    Bridge bridge(ORIGIN, "main", config::access_policy());
    std::string kept;
    std::optional<bool> busy;
    // The window hooks stay empty because only page operations are called here. The other two work
    // on the locals above by reference.
    add_builtin_operations(bridge, BuiltinHooks{
                                       .version = "2.4.15",
                                       .show_window = {},
                                       .hide_window = {},
                                       .report_state = [&](std::string state, bool b) -> Status {
                                           kept = std::move(state);
                                           busy = b;
                                           return {};
                                       },
                                       .take_state = [&] { return json::parse(kept); },
                                   });
    // The limit applies to the JSON text, where a string gains two quotes, so this state is 2
    // characters over it.
    const std::string big(MAX_PAGE_STATE, 'x');
    const struct {
        const char* name;
        json args;
        bool accepted;
        std::string kept;
    } rows[] = {
        {"idle with a state",
         {{"state", {{"view", "settings"}}}, {"busy", false}},
         true,
         R"({"view":"settings"})"},
        {"busy without a state", {{"busy", true}}, true, ""},
        {"no busy flag", {{"state", {{"view", "jobs"}}}}, false, ""},
        {"busy not a boolean", {{"state", 1}, {"busy", "no"}}, false, ""},
        {"larger than the limit", {{"state", big}, {"busy", false}}, false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, so that values kept from an accepted report cannot hide a hook
        // call that should not have happened.
        kept.clear();
        busy.reset();
        Answer answer;
        bridge.dispatch(MAIN_PAGE, make_call("page.report_state", row.args, answer));
        ASSERT_EQ(answer.count, 1);
        EXPECT_EQ(answer.outcome->has_value(), row.accepted);
        // A value here means the hook ran, which a refused report must not cause. A report without
        // a state does reach it, with an empty text.
        EXPECT_EQ(busy.has_value(), row.accepted);
        EXPECT_EQ(kept, row.kept);
    }
    // Set by hand, because the last row left it empty and json::parse throws on an empty text.
    kept = R"({"view":"logs"})";
    Answer taken;
    bridge.dispatch(MAIN_PAGE, make_call("page.take_state", json::object(), taken));
    ASSERT_EQ(taken.count, 1);
    EXPECT_EQ(**taken.outcome, json({{"view", "logs"}}));
}

// Placeholders without a value stay in the text as {}, and values without a placeholder are
// ignored; neither is an error.
TEST(Text, FillReplacesInOrder) {
    EXPECT_EQ(fill("command {} not found", "x"), "command x not found");
    EXPECT_EQ(fill("{}:{}", std::string("a"), 42), "a:42");
    EXPECT_EQ(fill("{} and {}", "one"), "one and {}");
    EXPECT_EQ(fill("none", "extra"), "none");
}

}  // namespace
}  // namespace norvanta::framework
