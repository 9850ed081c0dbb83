// The command bridge between the page and the native side.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// Sends events to a page callback registered with window.__NORVANTA__.channel(). Any thread.
class EventChannel {
public:
    struct State;
    explicit EventChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void send(nlohmann::json event) const;

private:
    std::shared_ptr<State> state_;
};

struct Call {
    std::string name;     // "group.operation" for built-in operations
    nlohmann::json args;  // always an object
    Reply reply;
    // The channel whose id the page passed in args[key], or nothing when absent or not an id.
    std::function<std::optional<EventChannel>(std::string_view key)> channel;
};

// Runs on the UI thread. It may answer at once or hand `call.reply` to a worker thread.
using OperationHandler = std::function<void(Call call)>;

// Handles the shell's own commands: nothing when the name is not one of them.
using CommandHandler =
    std::function<std::optional<Result<nlohmann::json>>(std::string_view, const nlohmann::json&)>;

// The page's access policy: for each group, the operations the framework implements and grants.
struct AccessPolicy {
    std::map<std::string, std::set<std::string>, std::less<>> granted;
    [[nodiscard]] bool allows(std::string_view group, std::string_view operation) const;
};

}  // namespace norvanta::framework
