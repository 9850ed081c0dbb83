// The command bridge between the page and the native side.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "framework/argument_errors.h"
#include "os/error.h"

namespace norvanta::framework {

// Answers one page call exactly once; later answers are ignored. Copyable, and safe to use from
// any thread: the answer is delivered on the UI thread.
class Reply {
  public:
    struct State;
    explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void resolve(nlohmann::json value) const;
    void reject(std::string error) const;

  private:
    std::shared_ptr<State> state_;
};

// Where a call's answer goes. Called at most once per call, on any thread; it must bring the
// answer to the UI thread itself. A call dropped without an answer is rejected with
// "{name} was dropped without an answer", so a page promise never hangs.
using ReplySink = std::function<void(Result<nlohmann::json>)>;
[[nodiscard]] Reply make_reply(std::string name, ReplySink sink);

// Sends events to a page callback registered with window.__NORVANTA__.channel(). Any thread.
class EventChannel {
  public:
    struct State;
    explicit EventChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void send(nlohmann::json event) const;

  private:
    std::shared_ptr<State> state_;
};

// Delivers one event to channel `id` of the page that created it; any thread.
using EventSink = std::function<void(std::uint32_t id, nlohmann::json event)>;
[[nodiscard]] EventChannel make_event_channel(std::uint32_t id, EventSink sink);

struct Call {
    std::string name;     // "group.operation" for built-in operations
    nlohmann::json args;  // always an object
    Reply reply;
    // The channel whose id the page passed in args[key], or nothing when absent or not an id.
    std::function<std::optional<EventChannel>(std::string_view key)> channel;
};

// Runs on the UI thread. It may answer at once or hand `call.reply` to a worker thread.
using OperationHandler = std::function<void(Call call)>;

// A command body that waits (for a program it started, say). The bridge runs it on a thread of
// its own, which ends with the call, and answers with its result, so that the UI thread, and
// with it the window, the tray and other calls, never waits for it.
using DeferredCommand = std::function<Result<nlohmann::json>()>;
// A command's answer now, or the body that will produce it.
using CommandOutcome = std::variant<Result<nlohmann::json>, DeferredCommand>;

// Handles the shell's own commands: nothing when the name is not one of them. The arguments are
// whatever JSON value the page sent (null becomes an empty object): a command without arguments
// answers whatever it gets, one with arguments refuses a value that is not an object.
using CommandHandler =
    std::function<std::optional<CommandOutcome>(std::string_view, const nlohmann::json&)>;

// The page's access policy: for each group, the operations the framework implements and grants.
struct AccessPolicy {
    std::map<std::string, std::set<std::string>, std::less<>> granted;
    [[nodiscard]] bool allows(std::string_view group, std::string_view operation) const;
};

// Objects the native side keeps for the page under a numeric id (an update download, say),
// until the page releases them with "resources.close". Thread-safe.
class ResourceTable {
  public:
    [[nodiscard]] std::uint32_t add(std::shared_ptr<void> resource);
    // The resource, or nothing when the id is unknown or already released.
    [[nodiscard]] std::shared_ptr<void> get(std::uint32_t rid) const;
    // False when the id is unknown or already released.
    bool close(std::uint32_t rid);

  private:
    mutable std::mutex mutex_;
    std::uint32_t next_ = 1;
    std::map<std::uint32_t, std::shared_ptr<void>> items_;
};

// Who sent a call: the label of the calling window and the address its view shows.
struct Caller {
    std::string window_label;
    std::string page_uri;
};

// True when `page_uri` belongs to `origin` ("scheme://host" or "scheme://host:port"): same
// scheme, host and port, compared exactly. Pure.
[[nodiscard]] bool same_origin(std::string_view page_uri, std::string_view origin);

// Routes page calls: the shell's commands by bare name, built-in operations as
// "group.operation". Every call is answered: with the result, or one error text.
class Bridge {
  public:
    // `origin` is the application's own origin; only the window `main_label` showing it may call.
    Bridge(std::string origin, std::string main_label, AccessPolicy policy);

    // Adds or replaces the operation `group`.`operation`. The access policy decides separately
    // whether the page may call it. Call before the page loads, or on the UI thread.
    void add_operation(std::string_view group, std::string_view operation,
                       OperationHandler handler);
    void set_command_handler(CommandHandler handler);

    [[nodiscard]] ResourceTable& resources() { return resources_; }
    [[nodiscard]] const AccessPolicy& policy() const { return policy_; }
    [[nodiscard]] const std::string& origin() const { return origin_; }

    // Checks the caller, then runs the command or operation named in `call`. UI thread.
    void dispatch(const Caller& caller, Call call) const;

  private:
    std::string origin_;
    std::string main_label_;
    AccessPolicy policy_;
    std::map<std::string, OperationHandler, std::less<>> operations_;
    CommandHandler commands_;
    ResourceTable resources_;
};

}  // namespace norvanta::framework
