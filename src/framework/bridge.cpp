/*
 * Routes a page's call to a command or a registered operation and brings its answer back through a
 * sink. dispatch checks the window and page origin, then chooses by name: a dot leads to the
 * operation map and the access policy, a bare name to the command handler, whose work may continue
 * on a thread of its own. Copies of a Reply share one State, so the first answer wins and losing
 * the last copy unanswered becomes a rejection. The operation map and command handler have no
 * lock, while the resource table guards itself with a mutex.
 */
#include "framework/bridge.h"

#include <atomic>
#include <exception>
#include <thread>
#include <utility>

#include "framework/text.h"

namespace norvanta::framework {

struct Reply::State {
    std::string name;
    ReplySink sink;
    std::atomic<bool> answered{false};

    void answer(Result<nlohmann::json> outcome) {
        // The atomic exchange lets just one caller see false, so when two threads answer at once
        // the sink still runs a single time.
        if (answered.exchange(true)) return;
        sink(std::move(outcome));
    }
    // Runs when the last Reply copy goes away, on whichever thread releases it, so the sink can be
    // called from there too.
    ~State() {
        if (!answered.load()) {
            answer(std::unexpected(fill("{} was dropped without an answer", name)));
        }
    }
};

Reply make_reply(std::string name, ReplySink sink) {
    auto state = std::make_shared<Reply::State>();
    state->name = std::move(name);
    state->sink = std::move(sink);
    return Reply(std::move(state));
}

void Reply::resolve(nlohmann::json value) const {
    state_->answer(std::move(value));
}

void Reply::reject(std::string error) const {
    state_->answer(std::unexpected(std::move(error)));
}

struct EventChannel::State {
    std::uint32_t id = 0;
    EventSink sink;
};

EventChannel make_event_channel(std::uint32_t id, EventSink sink) {
    auto state = std::make_shared<EventChannel::State>();
    state->id = id;
    state->sink = std::move(sink);
    return EventChannel(std::move(state));
}

void EventChannel::send(nlohmann::json event) const {
    state_->sink(state_->id, std::move(event));
}

bool AccessPolicy::allows(std::string_view group, std::string_view operation) const {
    // The map's std::less<> allows lookup by string_view; the inner set has no such comparator,
    // hence the temporary string. An unlisted group grants nothing.
    const auto it = granted.find(group);
    return it != granted.end() && it->second.contains(std::string(operation));
}

std::uint32_t ResourceTable::add(std::shared_ptr<void> resource) {
    std::lock_guard lock(mutex_);
    const auto rid = next_++;
    items_.emplace(rid, std::move(resource));
    return rid;
}

std::shared_ptr<void> ResourceTable::get(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    const auto it = items_.find(rid);
    // The caller gets shared ownership, so a resource in use outlives a close() of its id from
    // another thread.
    return it == items_.end() ? nullptr : it->second;
}

bool ResourceTable::close(std::uint32_t rid) {
    std::shared_ptr<void> released;  // destroyed outside the lock
    // Locals are destroyed in reverse order, so this lock is let go before `released`; a resource
    // whose destructor calls back into the table then cannot deadlock.
    std::lock_guard lock(mutex_);
    const auto it = items_.find(rid);
    if (it == items_.end()) return false;
    released = std::move(it->second);
    items_.erase(it);
    return true;
}

namespace {

// "scheme://authority" of an absolute URI, or nothing when it has no authority part.
std::optional<std::pair<std::string_view, std::string_view>> split_origin(std::string_view uri) {
    const auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    const auto rest = uri.substr(scheme_end + 3);
    const auto authority = rest.substr(0, rest.find_first_of("/?#"));
    return std::pair{uri.substr(0, scheme_end), authority};
}

void answer_with(const Reply& reply, Result<nlohmann::json> outcome) {
    if (outcome) {
        reply.resolve(std::move(*outcome));
    } else {
        reply.reject(std::move(outcome.error()));
    }
}

}  // namespace

bool same_origin(std::string_view page_uri, std::string_view origin) {
    const auto page = split_origin(page_uri);
    const auto own = split_origin(origin);
    return page && own && !own->second.empty() && *page == *own;
}

Bridge::Bridge(std::string origin, std::string main_label, AccessPolicy policy)
    : origin_(std::move(origin)), main_label_(std::move(main_label)), policy_(std::move(policy)) {}

void Bridge::add_operation(std::string_view group, std::string_view operation,
                           OperationHandler handler) {
    operations_.insert_or_assign(fill("{}.{}", group, operation), std::move(handler));
}

void Bridge::set_command_handler(CommandHandler handler) {
    commands_ = std::move(handler);
}

void Bridge::dispatch(const Caller& caller, Call call) const {
    if (caller.window_label != main_label_ || !same_origin(caller.page_uri, origin_)) {
        call.reply.reject(fill("{} not allowed from this page", call.name));
        return;
    }
    if (call.args.is_null()) call.args = nlohmann::json::object();
    // Built before the call can be moved into a handler, as both the operation and the command
    // branch may need it.
    const std::string not_an_object = invalid_args_text(call.name, "args", "expected an object");
    // Holding a copy keeps the shared state alive until dispatch returns. If a handler throws and
    // its Call is destroyed, the catch below still answers with the exception's text before the
    // dropped-call rejection could.
    const Reply reply = call.reply;
    const std::string caller_name = call.name;  // still usable after `call` has been handed on
    try {
        // Splits at the first dot, so "a.b.c" is checked as group "a" and operation "b.c", while
        // the map is searched by the full name.
        const auto dot = call.name.find('.');
        if (dot != std::string::npos) {
            if (!call.args.is_object()) {
                call.reply.reject(not_an_object);
                return;
            }
            const auto it = operations_.find(call.name);
            if (it == operations_.end()) {
                call.reply.reject(fill("command {} not found", call.name));
            } else if (!policy_.allows(std::string_view(call.name).substr(0, dot),
                                       std::string_view(call.name).substr(dot + 1))) {
                call.reply.reject(fill("{} not allowed by the access policy", call.name));
            } else {
                it->second(std::move(call));
            }
            return;
        }
        // The shell's commands judge their arguments themselves: those that take none answer
        // any payload as they answer an empty object.
        auto outcome = commands_ ? commands_(call.name, call.args) : std::nullopt;
        // Also reached when no command handler is set. Non-object arguments are reported ahead of
        // the unknown name.
        if (!outcome) {
            call.reply.reject(call.args.is_object() ? fill("command {} not found", call.name)
                                                    : not_an_object);
        } else if (auto* deferred = std::get_if<DeferredCommand>(&*outcome)) {
            // Detached: the thread owns everything it uses and ends once the call is answered.
            std::thread([work = std::move(*deferred), reply, caller_name] {
                // An exception leaving a thread's function would end the process, so it is turned
                // into a rejection here; the catch in dispatch does not cover this thread.
                try {
                    answer_with(reply, work());
                } catch (const std::exception& e) {
                    reply.reject(fill("{} failed: {}", caller_name, e.what()));
                }
            }).detach();
        } else {
            answer_with(call.reply, std::move(std::get<Result<nlohmann::json>>(*outcome)));
        }
    } catch (const std::exception& e) {
        // Handlers report failures as results; this only keeps a stray exception from
        // crossing into the toolkit's main loop. The reply may have been answered already.
        reply.reject(fill("{} failed: {}", caller_name, e.what()));
    }
}

}  // namespace norvanta::framework
