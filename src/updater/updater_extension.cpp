/*
 * Answers the page's updater calls and the shell's automatic checks. Registration builds one
 * shared UpdaterState, which the operation handlers and their detached worker threads keep alive
 * through shared_ptr. A check that finds a release puts it into the bridge's resource table and
 * answers with its id; download and install turn that id back into the same UpdateResource, and
 * install refuses until a download has stored bytes there. Manual checks run independently of each
 * other, while automatic ones share a single run and a kept result. Call arguments and the
 * window's restart arguments are read in the handler, before the worker starts.
 */
#include "updater/updater_extension.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "framework/ui_thread.h"
#include "os/paths.h"
#include "os/process.h"

namespace norvanta::updater {
namespace {

using framework::Call;
using framework::EventChannel;

// An update handle the page holds; the lock guards the downloaded bytes.
struct UpdateResource {
    // Held just long enough to copy or store, so neither the network nor an installer start blocks
    // another operation on the same handle.
    std::mutex mutex;
    Update update;
};

// How long the page's own silent check waits for the release server.
constexpr std::chrono::milliseconds AUTOMATIC_CHECK_TIMEOUT{30'000};

}  // namespace

// The fields down to `log`, and `automatic_interval`, are set during registration and read without
// a lock afterwards. `mutex` guards `issued`; `automatic_mutex` guards the other automatic fields.
// still_usable() takes `mutex` while automatic_check() holds `automatic_mutex`, so code that holds
// `mutex` must not take `automatic_mutex`.
struct UpdaterState {
    UpdaterSettings settings;
    std::string current_version;
    InstallHooks hooks;
    framework::Bridge* bridge = nullptr;
    std::function<void(int)> exit_process;
    std::function<std::vector<std::string>()> restart_arguments;
    std::function<void(std::string_view)> log;
    std::mutex mutex;
    std::set<std::uint32_t> issued;  // ids of resources that are updates

    // The update behind `rid`, or nothing when the id is not a live update handle.
    std::shared_ptr<UpdateResource> lookup(std::uint32_t rid) {
        std::lock_guard lock(mutex);
        // The cast below is unchecked, so an id of some other kind of resource has to be stopped
        // here.
        if (!issued.contains(rid)) return nullptr;
        auto resource = bridge->resources().get(rid);
        if (!resource) {
            // The table no longer has the resource, but closing it there does not touch `issued`;
            // the stale id is dropped at this next lookup.
            issued.erase(rid);
            return nullptr;
        }
        return std::static_pointer_cast<UpdateResource>(resource);
    }

    std::uint32_t add(std::shared_ptr<UpdateResource> resource) {
        // The lock spans both steps, so no lookup() can run between the table getting the resource
        // and `issued` getting its id.
        std::lock_guard lock(mutex);
        const auto rid = bridge->resources().add(std::move(resource));
        issued.insert(rid);
        return rid;
    }

    // The automatic check; under `automatic_mutex`.
    std::chrono::milliseconds automatic_interval{std::chrono::hours(12)};
    std::mutex automatic_mutex;
    bool automatic_running = false;
    std::vector<framework::Reply> automatic_waiting;  // pages waiting for the running check
    // The last automatic result: {update, checkedAt} or an error text, and when it was made.
    std::optional<Result<nlohmann::json>> automatic_result;
    // On the steady clock, so setting the system time neither ages nor renews the result; the
    // page's checkedAt uses the wall clock instead.
    std::chrono::steady_clock::time_point automatic_at;
    bool automatic_unseen = false;  // made by the shell, no page has had it yet
};

namespace {

// Gives zero when the argument is missing, not a number, zero or negative. Fractions are cut:
// 1500.9 becomes 1500 ms, and 0.5 becomes zero as well.
std::chrono::milliseconds timeout_of(const nlohmann::json& args) {
    auto it = args.find("timeout");
    if (it == args.end() || !it->is_number() || it->get<double>() <= 0) return {};
    return std::chrono::milliseconds(static_cast<std::int64_t>(it->get<double>()));
}

// Resolves the call's "rid" to a live update, or gives the text the handler rejects with. The
// returned pointer shares ownership, so a worker can go on using the update after the page has
// closed the handle.
Result<std::shared_ptr<UpdateResource>> update_of(UpdaterState& state, const Call& call) {
    auto it = call.args.find("rid");
    if (it == call.args.end() || it->is_null()) {
        return std::unexpected(framework::invalid_args_text(
            call.name, "rid", framework::missing_key_text(call.name, "rid")));
    }
    // A fractional number such as 5.5 is refused here, and so is a value of 2^63 or more, which
    // turns negative as a signed integer.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0) {
        return std::unexpected(
            framework::invalid_args_text(call.name, "rid", "expected a resource id"));
    }
    const auto rid = it->get<std::uint64_t>();
    // Larger ids are refused rather than cut to 32 bits: 4294967297 would become 1 and could reach
    // a different update.
    auto resource = rid <= UINT32_MAX ? state.lookup(static_cast<std::uint32_t>(rid)) : nullptr;
    if (!resource) return std::unexpected("resource id " + std::to_string(rid) + " is invalid");
    return resource;
}

// Without a channel the three callbacks stay empty. With one, they are filled by position, so
// their order must follow the members of DownloadEvents.
DownloadEvents events_for(std::optional<EventChannel> channel) {
    if (!channel) return {};
    return {[channel](std::optional<std::uint64_t> length) {
                nlohmann::json data = nlohmann::json::object();
                // Starts as an object so that a download of unknown length still sends "data": {}
                // rather than null.
                if (length) data["contentLength"] = *length;
                channel->send({{"event", "Started"}, {"data", data}});
            },
            [channel](std::size_t chunk) {
                channel->send({{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
            },
            [channel] {
                channel->send({{"event", "Finished"}});
            }};
}

// An installer's command line as the log shows it: the program in quotes, then its arguments
// as they are handed over.
std::string describe_command_line(const CommandLine& line) {
    std::string text = "\"" + line.program + "\"";
    for (const auto& arg : line.args) {
        text += ' ';
        // The quotes are for the reader of the log and are not part of what is launched. An
        // argument holding a space or tab gets them, unless the line is verbatim and is shown
        // exactly as passed.
        const bool quote = !line.verbatim && arg.find_first_of(" \t") != std::string::npos;
        text += quote ? "\"" + arg + "\"" : arg;
    }
    return text;
}

// One line in the application's log, when it keeps one.
void note(const UpdaterState& state, const std::string& line) {
    if (state.log) state.log(line);
}

// Downloads from a copy of the update and takes the lock again just to store the result. A failure
// leaves the handle as it was, so bytes from an earlier successful download can still be
// installed; a repeated success replaces them.
Status download(UpdaterState& state, UpdateResource& resource, std::chrono::milliseconds timeout,
                const DownloadEvents& events) {
    Update copy;
    {
        std::lock_guard lock(resource.mutex);
        copy = resource.update;
    }
    auto bytes = download_update(state.settings, copy, timeout, events);
    if (!bytes) {
        note(state, "Update download failed: " + bytes.error());
        return std::unexpected(bytes.error());
    }
    note(state, "Update " + copy.version + " downloaded and verified");
    std::lock_guard lock(resource.mutex);
    resource.update.bytes = std::move(*bytes);
    return {};
}

// Starts the installer; on success the shell ends with code 0 on the UI thread.
Status start_install(UpdaterState& state, UpdateResource& resource,
                     const std::vector<std::string>& launch_args);

// Wraps start_install() so that each of its outcomes, whichever step it came from, gets one log
// line.
Status install(UpdaterState& state, UpdateResource& resource,
               const std::vector<std::string>& launch_args) {
    if (state.settings.managed) return std::unexpected(std::string(UPDATES_MANAGED));
    Status started = start_install(state, resource, launch_args);
    note(state, started ? std::string("Update installer started; the shell ends for it")
                        : "Update install failed: " + started.error());
    return started;
}

Status start_install(UpdaterState& state, UpdateResource& resource,
                     const std::vector<std::string>& launch_args) {
    std::shared_ptr<const std::string> bytes;
    std::string signature;
    {
        // Bytes and signature are taken under one lock. The installer is then prepared from the
        // private copy, which a simultaneous download on the same handle cannot change.
        std::lock_guard lock(resource.mutex);
        if (!resource.update.bytes) return std::unexpected("the update has not been downloaded");
        bytes = std::make_shared<const std::string>(*resource.update.bytes);
        signature = resource.update.entry.signature;
    }
    auto kind = installer_kind_from_bundle_type(state.settings.bundle_type);
    if (!kind) return std::unexpected("invalid updater binary format");
    InstallContext context;
    context.kind = *kind;
    context.shell_pid =
        state.hooks.shell_pid > 0 ? state.hooks.shell_pid : os::current_process_id();
    // If the program's own path cannot be found, `relaunch` and `deb_helper` keep their defaults
    // and the installation still goes ahead.
    if (auto exe = os::current_executable()) {
        context.relaunch = *exe;
        context.deb_helper = exe->parent_path() / DEB_UPDATE_HELPER;
    }
    // The package's root script checks this signature again itself.
    context.deb_signature = std::move(signature);
    context.temp_base = state.hooks.temp_base;
    // The command line goes into the log first: support reads there what was run.
    context.launch = [&state, launch = state.hooks.launch ? state.hooks.launch : system_launcher()](
                         const CommandLine& line) {
        note(state, "Update installer: " + describe_command_line(line));
        return launch(line);
    };
    context.mode = state.settings.install_mode;
    // The setup program starts the new shell with these (a shell in the tray stays there).
    context.launch_args = launch_args;
    context.system_root = os::environment_variable("SYSTEMROOT").value_or("");
    // Returning here on failure comes before the exit is scheduled, so the shell keeps running
    // when no installer was started.
    if (auto started = start_installer(*bytes, context); !started) return started;
    // The task captures copies of the two functions, not `state`, so it does not depend on this
    // function or its worker still being there. `leave` takes precedence; with neither function
    // set, the shell is not ended here.
    framework::run_on_ui([leave = state.hooks.leave, exit = state.exit_process] {
        if (leave) {
            leave();
        } else if (exit) {
            exit(0);
        }
    });
    return {};
}

// One check, as both the page's and the shell's go: the answer is the update's description
// with its handle, or null when the running version is current.
Result<nlohmann::json> check(UpdaterState& state, std::chrono::milliseconds timeout) {
    // The result has three outcomes: an error, a success holding nothing (the version is current),
    // and a success holding a release. Hence the two tests before the double dereference.
    auto found = check_for_update(state.settings, state.current_version, timeout);
    if (!found) {
        note(state, "Update check failed: " + found.error());
        return std::unexpected(found.error());
    }
    if (!*found) {
        note(state, "Update check: " + state.current_version + " is current");
        return nlohmann::json(nullptr);
    }
    note(state, "Update check: version " + (*found)->version + " is available");
    auto resource = std::make_shared<UpdateResource>();
    resource->update = std::move(**found);
    const Update& u = resource->update;
    // A missing date or body becomes null, so the page finds the same keys in the description of
    // every found release.
    nlohmann::json answer{{"version", u.version},
                          {"currentVersion", u.current_version},
                          {"date", u.date ? nlohmann::json(*u.date) : nullptr},
                          {"body", u.body ? nlohmann::json(*u.body) : nullptr},
                          {"rawJson", u.raw_json}};
    // Done last because it gives up this function's ownership: once the id is in the table the
    // update may be closed from elsewhere, and `u` must not be read any more.
    answer["rid"] = state.add(std::move(resource));
    return answer;
}

std::int64_t wall_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A kept answer whose handle the page has since released is no answer to hand on.
bool still_usable(UpdaterState& state, const Result<nlohmann::json>& result) {
    // An error and a null update carry no handle that could have been closed, so both stay usable.
    // A failed automatic check is therefore repeated to pages for as long as it counts as fresh.
    if (!result) return true;
    const auto& update = (*result)["update"];
    if (update.is_null()) return true;
    const auto rid = update.value("rid", std::uint64_t{0});
    return rid <= UINT32_MAX && state.lookup(static_cast<std::uint32_t>(rid)) != nullptr;
}

void answer(const framework::Reply& reply, const Result<nlohmann::json>& result) {
    if (result) {
        reply.resolve(*result);
    } else {
        reply.reject(result.error());
    }
}

// Starts the automatic check, or joins the one running. `page` is the page's call, or nothing
// for the shell's own turn.
void automatic_check(const std::shared_ptr<UpdaterState>& state,
                     std::optional<framework::Reply> page) {
    {
        std::lock_guard lock(state->automatic_mutex);
        // The kept result serves pages; the shell's own turn goes on to a new check. While a check
        // is running, a page waits for its result instead of getting the older one.
        if (page && state->automatic_result && !state->automatic_running) {
            const bool fresh =
                std::chrono::steady_clock::now() - state->automatic_at < state->automatic_interval;
            // An unseen result is handed on whatever its age. With a 12-hour interval, one the
            // shell made 13 hours ago still answers the first page; the next request finds it seen
            // and too old, and starts a new check.
            if ((state->automatic_unseen || fresh) &&
                still_usable(*state, *state->automatic_result)) {
                state->automatic_unseen = false;
                answer(*page, *state->automatic_result);
                return;
            }
        }
        // Queued before the running test, so that a page arriving during a check is answered by
        // that check.
        if (page) state->automatic_waiting.push_back(*page);
        if (state->automatic_running) return;
        // Set under the same lock as the test above, so two simultaneous callers cannot both start
        // a worker.
        state->automatic_running = true;
    }
    std::thread([state] {
        auto checked = check(*state, AUTOMATIC_CHECK_TIMEOUT);
        Result<nlohmann::json> result =
            checked ? Result<nlohmann::json>(
                          nlohmann::json{{"update", *checked}, {"checkedAt", wall_clock_ms()}})
                    : std::unexpected(checked.error());
        std::vector<framework::Reply> waiting;
        std::optional<std::uint64_t> replaced;
        {
            std::lock_guard lock(state->automatic_mutex);
            // Clearing the flag and taking the waiting replies belong in one locked section.
            // Otherwise a page could join a run whose replies had already been collected and never
            // get its answer.
            state->automatic_running = false;
            waiting.swap(state->automatic_waiting);
            // A handle the shell found and no page ever saw is freed when a newer one comes.
            if (state->automatic_unseen && state->automatic_result && *state->automatic_result) {
                const auto& update = (**state->automatic_result)["update"];
                if (!update.is_null()) replaced = update.value("rid", std::uint64_t{0});
            }
            state->automatic_result = result;
            state->automatic_at = std::chrono::steady_clock::now();
            // A page that joined during the run gets this result below, even if the shell started
            // the check, so it then counts as seen.
            state->automatic_unseen = waiting.empty();
        }
        if (replaced && *replaced <= UINT32_MAX) {
            // Closed after the kept result was replaced, so no page can still be handed this id
            // from it. A result that a page has seen is not closed here, since the page may be
            // using the handle.
            state->bridge->resources().close(static_cast<std::uint32_t>(*replaced));
        }
        // The waiting pages share one result and therefore one handle: closing it from one of them
        // closes it for the others too.
        for (const auto& reply : waiting) answer(reply, result);
    }).detach();
}

// Read on the UI thread, where the window's state may be asked.
std::vector<std::string> launch_arguments(const UpdaterState& state) {
    return state.restart_arguments ? state.restart_arguments() : std::vector<std::string>{};
}

// Nothing joins the thread, so `work` must own whatever it touches; the callers capture the state
// and the reply by value.
void on_worker(std::function<void()> work) {
    std::thread(std::move(work)).detach();
}

}  // namespace

void AutomaticChecks::run_for_shell() {
    if (state_) automatic_check(state_, std::nullopt);
}

framework::Extension updater_extension(UpdaterSettings settings,
                                       std::shared_ptr<AutomaticChecks> automatic,
                                       InstallHooks hooks) {
    return {"updater", [settings = std::move(settings), automatic = std::move(automatic),
                        hooks = std::move(hooks)](framework::ExtensionContext& context) {
                // Captures of this lambda are const, so settings and hooks are copied into the
                // registration and remain intact in the extension.
                auto state = register_updater_operations(context, settings,
                                                         context.config.identity.version, hooks);
                if (automatic) automatic->attach(std::move(state));
                return Status{};
            }};
}

std::shared_ptr<UpdaterState> register_updater_operations(
    framework::ExtensionContext& context, UpdaterSettings settings, std::string current_version,
    InstallHooks hooks, std::chrono::milliseconds automatic_interval) {
    auto state = std::make_shared<UpdaterState>();
    state->settings = std::move(settings);
    state->current_version = std::move(current_version);
    state->hooks = std::move(hooks);
    // Not owned: the bridge must outlive the workers, which reach its resource table through this
    // pointer.
    state->bridge = &context.bridge;
    state->exit_process = context.exit_process;
    state->restart_arguments = context.restart_arguments;
    state->log = context.log;
    state->automatic_interval = automatic_interval;
    auto& bridge = context.bridge;

    // A manual check neither joins the automatic one nor updates its kept result. Each call has
    // its own worker and, when a release is found, its own handle.
    bridge.add_operation("updater", "check", [state](Call call) {
        if (state->settings.managed) return call.reply.reject(std::string(UPDATES_MANAGED));
        on_worker([state, reply = call.reply, timeout = timeout_of(call.args)] {
            answer(reply, check(*state, timeout));
        });
    });

    bridge.add_operation("updater", "automatic_check",
                         [state](Call call) { automatic_check(state, call.reply); });

    bridge.add_operation("updater", "download", [state](Call call) {
        if (state->settings.managed) return call.reply.reject(std::string(UPDATES_MANAGED));
        // Resolved before the worker starts, so a bad id is rejected without a thread. The
        // worker's shared pointer keeps the update alive if the page closes the handle during the
        // download.
        auto resource = update_of(*state, call);
        if (!resource) return call.reply.reject(resource.error());
        on_worker([state, resource = *resource, reply = call.reply,
                   events = events_for(call.channel("onEvent")), timeout = timeout_of(call.args)] {
            auto done = download(*state, *resource, timeout, events);
            if (!done) return reply.reject(done.error());
            reply.resolve(nullptr);
        });
    });

    bridge.add_operation("updater", "install", [state](Call call) {
        if (state->settings.managed) return call.reply.reject(std::string(UPDATES_MANAGED));
        auto resource = update_of(*state, call);
        if (!resource) return call.reply.reject(resource.error());
        // The capture list is evaluated here in the handler, not on the worker, which is what
        // launch_arguments() needs.
        on_worker(
            [state, resource = *resource, reply = call.reply, args = launch_arguments(*state)] {
                auto done = install(*state, *resource, args);
                if (!done) return reply.reject(done.error());
                reply.resolve(nullptr);
            });
    });

    bridge.add_operation("updater", "download_and_install", [state](Call call) {
        if (state->settings.managed) return call.reply.reject(std::string(UPDATES_MANAGED));
        auto resource = update_of(*state, call);
        if (!resource) return call.reply.reject(resource.error());
        on_worker([state, resource = *resource, reply = call.reply,
                   events = events_for(call.channel("onEvent")), timeout = timeout_of(call.args),
                   args = launch_arguments(*state)] {
            auto done = download(*state, *resource, timeout, events);
            // Runs just after a successful download, and `done` then carries whichever error came
            // first. If the installation fails, the bytes stay in the handle, so a later "install"
            // needs no second download.
            if (done) done = install(*state, *resource, args);
            if (!done) return reply.reject(done.error());
            reply.resolve(nullptr);
        });
    });
    return state;
}

}  // namespace norvanta::updater
