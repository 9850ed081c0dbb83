#include "shell/shell.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "agent/bundle.h"
#include "agent/relay.h"
#include "agent/start.h"
#include "agent/supervision.h"
#include "commands/commands.h"
#include "config/config.h"
#include "framework/extension.h"
#include "framework/failure_dialog.h"
#include "framework/single_instance.h"
#include "framework/text.h"
#include "framework/tray.h"
#include "framework/tray_host.h"
#include "framework/ui_thread.h"
#include "framework/web_engine.h"
#include "os/desktop.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/policy.h"
#include "os/process.h"
#include "os/socket_owner.h"
#include "os/thread.h"
#include "updater/install.h"
#include "updater/updater_extension.h"

namespace norvanta::shell {

namespace {

using framework::fill;

constexpr std::string_view MAIN = config::MAIN_WINDOW_LABEL;

// Ends a start that failed before the application runs. An interactive start shows the text
// first; the dialog starts the toolkit for itself when there is a display.
[[noreturn]] void die(std::string_view text, ShellStatus* status = nullptr) {
    if (status != nullptr) status->log.write(fill("Startup failed: {}", text));
    std::fflush(nullptr);
    os::write_error_line(text);
    if (status != nullptr && !status->background) show_start_failure(*status, text);
    std::exit(os::FATAL_EXIT_CODE);
}

// The first-start marker of each version, beside the logs folder.
constexpr std::string_view VERSION_MARKER_NAME = "shell-version";

// The install root's data folder, beside the shell's logs folder; empty when no log is written,
// since the same folder could not be resolved then.
std::filesystem::path data_folder(const ShellStatus& status) {
    const std::filesystem::path log = status.log.file();
    return log.empty() ? log : log.parent_path().parent_path();
}

// The start at sign-in failed (not cancelled by a quit): the shell waits in the tray, says why,
// and "Start agent" (or the page) tries again once the cause is gone. UI thread.
void background_start_failed(ShellStatus& status, const std::string& text) {
    status.log.write(fill("Agent start failed: {}; waiting in the tray", text));
    agent_start_ends(status);
    // The port taken by another user has been told already, by the start's own event.
    const bool told = status.attention && status.problem == text;
    status.agent_down = true;
    status.attention = true;
    status.problem = text;
    refresh_tray(status);
    if (!told) {
        notify(
            status,
            text == agent::kPortHeldByOtherUser ? NoticeKind::PortTaken : NoticeKind::StartFailed,
            text);
    }
}

// The agent's logs folder, where "Open logs folder" leads; nothing when the install root cannot
// be resolved (the start then fails with that text anyway).
std::filesystem::path log_folder() {
    auto root = agent::agent_install_root(os::system_paths());
    if (!root) return {};
    return agent::InstallLayout{*root}.data() / "logs";
}

// What the support report cannot learn below the shell: this program's version, its web engine
// and its updater's settings.
commands::ReportFacts report_facts() {
    const updater::UpdaterSettings& settings = config::updater_settings();
    std::string update;
    if (settings.endpoints.empty()) update += "Release endpoint: none (updates are off)\n";
    for (const auto& endpoint : settings.endpoints)
        update += "Release endpoint: " + endpoint + "\n";
    update += "Installer: " + settings.bundle_type + " (" +
              std::string(updater::install_mode_text(settings.install_mode)) + ")\n";
    update += "Target: " + settings.target + "-" + settings.arch + "\n";
    update += std::string("Release signatures checked: ") +
              (settings.pubkey.empty() ? "no public key built in" : "yes") + "\n";
    return {
        .shell_version = std::string(config::app_version()),
        .web_engine = framework::web_engine_description(),
        .update_settings = std::move(update),
    };
}

// The facts are gathered for the report only: reading the web engine's version is not free.
commands::CommandContext command_context(
    agent::AgentProcess& agent, std::string_view command,
    std::string_view update_mode = commands::UPDATE_MODE_AUTOMATIC) {
    return commands::CommandContext{
        .paths = os::system_paths(),
        .agent = agent,
        .fs = os::real_file_system(),
        .update_mode = update_mode,
        .report = command == "save_support_report" ? report_facts() : commands::ReportFacts{},
    };
}

Result<agent::StartOutcome> start_sequence(const agent::WaitOptions& wait) {
    return agent::ensure_agent_running(os::system_paths(), os::real_file_system(), wait);
}

// The application context is created on a thread of its own with a large stack, so that
// building the configuration never leans on the main thread's stack.
framework::AppContext create_context(ShellStatus& status) {
    std::optional<framework::AppContext> context;
    std::string failure;
    auto started = os::run_on_thread_with_stack(CONTEXT_THREAD_STACK_SIZE, [&] {
        try {
            context = config::make_app_context();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    if (!started) die("unable to create thread with 8MiB stack", &status);
    if (!context) die(fill("failed to create the generated context: {}", failure), &status);
    return std::move(*context);
}

// The page's requests under /agent go to the agent through the relay; any other method, path or
// query of that prefix is answered at once, without a connection.
framework::RequestHandler relay_handler(std::unique_ptr<agent::Relay> owned) {
    std::shared_ptr<agent::Relay> relay(std::move(owned));
    return [relay](framework::backend::SchemeRequest request,
                   std::shared_ptr<framework::backend::SchemeReply> reply) {
        auto target = agent::relay_target(request.method, request.uri);
        if (!target) {
            reply->complete({404,
                             {{"Content-Type", "text/plain; charset=utf-8"},
                              {"X-Content-Type-Options", "nosniff"}},
                             "not part of the agent's API"});
            return;
        }
        std::weak_ptr<framework::backend::SchemeReply> watched = reply;
        relay->forward({
            .request = {.method = std::move(request.method),
                        .target = std::move(*target),
                        .accept = std::move(request.accept),
                        .content_type = std::move(request.content_type),
                        .body = std::move(request.body)},
            .done =
                [reply](agent::RelayAnswer answer) {
                    reply->complete(
                        {answer.status, std::move(answer.headers), std::move(answer.body)});
                },
            .cancelled =
                [watched] {
                    auto held = watched.lock();
                    return held == nullptr || held->cancelled();
                },
        });
    };
}

}  // namespace

std::chrono::milliseconds milliseconds_or(const std::optional<std::string>& text,
                                          std::chrono::milliseconds fallback) {
    if (!text || text->empty() || text->size() > 12) return fallback;
    std::int64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return fallback;
        value = value * 10 + (c - '0');
    }
    return value > 0 ? std::chrono::milliseconds(value) : fallback;
}

void automatic_update_tick(ShellStatus& status) {
    const framework::Window* window = status.app ? status.app->window(MAIN) : nullptr;
    if (status.updates && (window == nullptr || !window->has_page())) {
        status.updates->run_for_shell();
    }
    status.update_timer.start(status.update_interval, [&status] { automatic_update_tick(status); });
}

LaunchArguments parse_arguments(std::span<const std::string_view> args) {
    LaunchArguments parsed;
    for (const std::string_view arg : args) {
        if (arg == BACKGROUND_ARGUMENT) parsed.background = true;
        if (arg == RESTARTED_ARGUMENT) parsed.restarted = true;
    }
    return parsed;
}

std::vector<std::string> restart_arguments(bool window_hidden) {
    std::vector<std::string> args{std::string(RESTARTED_ARGUMENT)};
    if (window_hidden) args.emplace_back(BACKGROUND_ARGUMENT);
    return args;
}

bool Throttle::allow(clock::time_point now) {
    if (last_ && now - *last_ < gap_) return false;
    last_ = now;
    return true;
}

void run(const LaunchArguments& arguments) {
    auto agent = std::make_shared<agent::AgentProcess>();
    auto status = std::make_shared<ShellStatus>(log_folder());
    status->background = arguments.background;
    status->updates = std::make_shared<updater::AutomaticChecks>();
    status->update_interval = milliseconds_or(
        os::environment_variable(UPDATE_CHECK_INTERVAL_VARIABLE), UPDATE_CHECK_INTERVAL);
    status->log.write(fill("Shell {} starting{}{}", config::app_version(),
                           arguments.background ? " in the background" : "",
                           arguments.restarted ? " after a restart" : ""));

    // One copy per user. The copy a restart starts may run before the one it replaces has gone,
    // so it gives that one time to end.
    const bool first = framework::claim_single_instance({
        .id = std::string(config::IDENTIFIER),
        .activate_other = !arguments.background,
        .wait_for_free = arguments.restarted ? SECOND_COPY_WAIT : std::chrono::milliseconds(0),
        .on_activate =
            [status, throttle = std::make_shared<Throttle>(ACTIVATION_GAP)] {
                if (!throttle->allow(Throttle::clock::now())) return;
                status->log.write("A second copy asked to show the window");
                if (status->app != nullptr) {
                    show_main_window(*status->app);
                } else {
                    framework::raise_failure_dialog();
                }
            },
        .log = [status](std::string_view line) { status->log.write(line); },
    });
    if (!first) {
        status->log.write(arguments.background
                              ? "Another copy runs already; this one ends"
                              : "Another copy runs already; asked it to show its window and ended");
        std::fflush(nullptr);
        std::exit(0);
    }
    // The machine's update policy, read once: it holds for the whole run.
    updater::UpdaterSettings updates = config::updater_settings();
    const updater::UpdatePolicy policy =
        updater::update_policy_from(os::read_update_policy(), os::update_policy_location());
    status->log.write(policy.description);
    updates.managed = policy.off;
    // An MSI install is per machine: only an administrator can update it.
    const bool per_machine = updates.bundle_type == "msi";
    const std::string_view update_mode = commands::update_mode_of(
        policy.off, per_machine, !per_machine || os::user_can_install_for_all_users());
    if (update_mode == commands::UPDATE_MODE_ADMINISTRATOR) {
        status->log.write(
            "Updates of this installation need an administrator, which this user is not");
    }
    // Once an update's installer runs, the shell ends for it as on "Quit", with its agent.
    updater::InstallHooks install_hooks;
    install_hooks.leave = [status, agent] {
        if (status->app != nullptr) quit(*status->app, *agent);
    };
    framework::AppBuilder builder;
    builder.extension(framework::process_extension())
        .extension(updater::updater_extension(updates, status->updates, install_hooks))
        .manage(agent)
        .on_window_event(handle_window_event)
        .setup([agent, status](framework::App& app) {
            Status done = setup_shell(app, *agent, status);
            status->log.write(done ? std::string("Startup complete")
                                   : fill("Startup failed: {}", done.error()));
            return done;
        })
        .commands([agent, update_mode](
                      std::string_view name,
                      const nlohmann::json& args) -> std::optional<framework::CommandOutcome> {
            auto run = [agent, update_mode, name = std::string(name), args] {
                commands::CommandContext context = command_context(*agent, name, update_mode);
                return commands::dispatch_command(context, name, args);
            };
            // The file manager may run in the foreground of its opener until the user closes
            // it; waiting for it here would freeze the window, the tray and every other call.
            if (commands::command_waits_for_program(name)) {
                return framework::DeferredCommand([run] { return *run(); });
            }
            auto outcome = run();
            if (!outcome) return std::nullopt;
            return std::move(*outcome);
        })
        // The end of a session (SIGINT, SIGTERM) takes the owned agent along, as "Quit" does.
        .on_terminate_request([agent](framework::App& app) { quit(app, *agent); })
        .log([status](std::string_view line) {
            status->log.write(line);
            // The updater says so in its log line; the tray then asks for the user, also after
            // the next start, until an update installs or another version runs.
            const std::filesystem::path data = data_folder(*status);
            const UpdateLine kind =
                follow_update_line(data.empty() ? data : data / UPDATE_FAILURE_RECORD_NAME, line,
                                   config::app_version(),
                                   [status](std::string_view text) { status->log.write(text); });
            if (kind == UpdateLine::InstallFailed) {
                framework::run_on_ui([status] {
                    status->update_failed = true;
                    refresh_tray(*status);
                });
            }
        })
        .restart_arguments([](framework::App& app) {
            const framework::Window* window = app.window(MAIN);
            return restart_arguments(window != nullptr && !window->is_visible());
        });

    framework::AppContext context = create_context(*status);
    const auto release_delay =
        milliseconds_or(os::environment_variable(VIEW_RELEASE_DELAY_VARIABLE), VIEW_RELEASE_DELAY);
    auto relay = agent::Relay::start({
        .port = agent::AGENT_PORT,
        .origin = context.config.origin(),
        .owner_check = os::verify_loopback_server_owner,
        .log = [status](std::string_view line) { status->log.write(line); },
    });
    if (!relay) die(fill("{}: {}", FATAL_RUN_MESSAGE, relay.error()), status.get());
    builder.forward(std::string(agent::RELAY_PREFIX), relay_handler(std::move(*relay)));
    for (auto& window : context.config.windows) {
        if (window.label != MAIN) continue;
        window.visible = !arguments.background;
        window.release_view_after = release_delay;
    }
    auto app = builder.build(std::move(context));
    if (!app) die(fill("{}: {}", FATAL_RUN_MESSAGE, app.error()), status.get());
    const int code = (*app)->run();
    status->update_timer.cancel();
    status->start_timer.cancel();
    agent::end_supervision(*agent);
    status->log.write(fill("Shell ending with code {}", code));
    const std::string failure = (*app)->failure();
    // The windows, their web views and the tray go before the failure dialog's loop runs:
    // nothing of the half-started program may act while it waits.
    status->app = nullptr;
    status->tray.reset();
    app->reset();
    if (code == os::FATAL_EXIT_CODE && !failure.empty() && !arguments.background) {
        show_start_failure(*status, failure);
    }
    std::fflush(nullptr);
    std::exit(code);
}

bool NoticeGate::allow(NoticeKind kind, std::chrono::steady_clock::time_point now) {
    const auto last = last_.find(kind);
    if (last != last_.end() && now - last->second < NOTICE_INTERVAL) return false;
    last_.insert_or_assign(kind, now);
    return true;
}

TrayLook tray_look(const ShellStatus& status) {
    if (status.attention || status.update_failed) {
        return {framework::TrayBadge::Alert, true, status.agent_down};
    }
    if (status.agent_down) return {framework::TrayBadge::Stopped, status.gave_up, true};
    // A start is under way already: another one offered now would only wait behind it.
    if (status.start_slow) return {framework::TrayBadge::Stopped, false, false};
    return {};
}

void refresh_tray(ShellStatus& status) {
    if (!status.tray) return;
    status.tray->set_tooltip(tray_tooltip(status.product, status.agent_down || status.start_slow,
                                          status.problem, status.update_failed));
    const TrayLook look = tray_look(status);
    status.tray->set_state(look.badge, look.needs_attention);
    status.tray->set_item_visible("start", look.offer_start);
}

void notify(ShellStatus& status, NoticeKind kind, std::string_view text) {
    if (!status.tray) return;
    if (!status.notices.allow(kind, std::chrono::steady_clock::now())) {
        status.log.write(fill("Notification held back (one of its kind shown lately): {}", text));
        return;
    }
    status.log.write(fill("Notification: {}", text));
    status.tray->notify(status.product, std::string(text));
}

bool first_start_of_new_version(const std::filesystem::path& marker, std::string_view version) {
    std::string before;
    bool known = false;
    // Binary both ways: the marker reads the same whichever system wrote it.
    if (std::ifstream in(marker, std::ios::binary); in) {
        known = static_cast<bool>(std::getline(in, before));
    }
    if (!before.empty() && before.back() == '\r') before.pop_back();
    if (known && before == version) return false;
    std::error_code ignored;
    std::filesystem::create_directories(marker.parent_path(), ignored);
    if (std::ofstream out(marker, std::ios::binary | std::ios::trunc); out) out << version << '\n';
    return known;
}

framework::FailureDialogOptions failure_dialog_options(std::string_view product,
                                                       std::string_view text,
                                                       const std::filesystem::path& log_file,
                                                       const std::filesystem::path& logs_folder,
                                                       const char* timeout_ms) {
    framework::FailureDialogOptions options{
        .title = std::string(product),
        .text = std::string(text),
        .detail = log_file.empty() ? std::string("No log could be written.")
                                   : fill("The log is in {}", log_file.string()),
        .open_logs_folder = {},
        .close_after = std::nullopt,
    };
    if (!logs_folder.empty()) {
        options.open_logs_folder = [logs_folder] {
            // The file manager may stay in the foreground of its opener; the dialog must not
            // wait for it.
            std::thread([logs_folder] { (void)os::open_folder_and_wait(logs_folder); }).detach();
        };
    }
    if (timeout_ms != nullptr) {
        const std::string_view value = timeout_ms;
        long long ms = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
        if (error == std::errc() && end == value.data() + value.size() && ms >= 0) {
            options.close_after = std::chrono::milliseconds(ms);
        }
    }
    return options;
}

void show_start_failure(const ShellStatus& status, std::string_view text) {
    const std::filesystem::path log_file = status.log.file();
    const std::filesystem::path folder = log_file.empty() ? log_file : log_file.parent_path();
    if (!framework::show_failure_dialog(failure_dialog_options(
            config::PRODUCT_NAME, text, log_file, folder, std::getenv(DIALOG_TIMEOUT_VARIABLE)))) {
        return;  // no display: the error output and the log have it
    }
}

std::string tray_tooltip(std::string_view product, bool agent_down, std::string_view problem,
                         bool update_failed) {
    if (problem == agent::kPortHeldByOtherUser) return fill("{} ({})", product, PORT_TAKEN_TOOLTIP);
    if (!problem.empty()) return fill("{} ({})", product, problem);
    if (agent_down) return fill("{} (agent not running)", product);
    if (update_failed) return fill("{} ({})", product, UPDATE_FAILED_TOOLTIP);
    return std::string(product);
}

void agent_start_begins(ShellStatus& status, std::chrono::milliseconds slow) {
    if (status.start_slow || status.start_timer.pending()) return;
    status.start_timer.start(slow, [&status] {
        status.start_slow = true;
        status.log.write("The agent start is taking long; the tray shows the agent as not running");
        refresh_tray(status);
    });
}

void agent_start_ends(ShellStatus& status) {
    status.start_timer.cancel();
    status.start_slow = false;
}

Status record_update_failure(const std::filesystem::path& record, std::string_view version,
                             std::string_view text) {
    std::filesystem::path part = record;
    part += ".part";
    std::error_code ignored;
    std::filesystem::create_directories(record.parent_path(), ignored);
    {
        // Binary: the record reads the same whichever system wrote it. One line each.
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        std::string line(text);
        std::replace(line.begin(), line.end(), '\n', ' ');
        std::replace(line.begin(), line.end(), '\r', ' ');
        out << version << '\n' << line << '\n';
        out.flush();
        if (!out) {
            std::filesystem::remove(part, ignored);
            return std::unexpected(fill("{} could not be written", part.string()));
        }
    }
    if (auto renamed = os::real_file_system().rename(part, record); !renamed) {
        std::filesystem::remove(part, ignored);
        return renamed;
    }
    return {};
}

std::optional<std::string> update_failure_on_record(const std::filesystem::path& record,
                                                    std::string_view version) {
    os::FileSystem& fs = os::real_file_system();
    if (!fs.exists(record)) return std::nullopt;
    // A record is two short lines; anything much larger is not one.
    constexpr std::size_t RECORD_LIMIT = 64 * 1024;
    auto bytes = fs.read_file(record, RECORD_LIMIT);
    std::optional<std::string> text;
    if (bytes) {
        std::istringstream in(*bytes);
        std::string recorded_version;
        std::string failure;
        if (std::getline(in, recorded_version) && std::getline(in, failure)) {
            if (!recorded_version.empty() && recorded_version.back() == '\r') {
                recorded_version.pop_back();
            }
            if (!failure.empty() && failure.back() == '\r') failure.pop_back();
            if (recorded_version == version && !failure.empty()) text = std::move(failure);
        }
    }
    if (!text) clear_update_failure(record);
    return text;
}

UpdateLine follow_update_line(const std::filesystem::path& record, std::string_view line,
                              std::string_view version,
                              const std::function<void(std::string_view)>& log) {
    constexpr std::string_view started = "Update installer started";
    constexpr std::string_view failed = "Update install failed: ";
    if (line.starts_with(started)) {
        if (!record.empty()) clear_update_failure(record);
        return UpdateLine::InstallStarted;
    }
    if (!line.starts_with(failed)) return UpdateLine::Other;
    if (!record.empty()) {
        if (auto written = record_update_failure(record, version, line.substr(failed.size()));
            !written) {
            log(fill("The failed update could not be recorded: {}", written.error()));
        }
    }
    return UpdateLine::InstallFailed;
}

void clear_update_failure(const std::filesystem::path& record) {
    std::error_code ignored;
    std::filesystem::remove(record, ignored);
}

void show_agent_event(framework::App&, ShellStatus& status, const agent::AgentEvent& event) {
    using Kind = agent::AgentEventKind;
    const bool port_taken = event.text == agent::kPortHeldByOtherUser;
    switch (event.kind) {
        case Kind::Started:
        case Kind::Restarted:
        case Kind::FoundRunning:
            status.agent_down = false;
            status.gave_up = false;
            status.attention = false;
            status.problem.clear();
            break;
        case Kind::Exited:
        case Kind::Stopped:
            status.agent_down = true;
            break;
        case Kind::StartFailed:
            status.agent_down = true;
            if (port_taken) {
                status.problem = event.text;
                status.attention = true;
                notify(status, NoticeKind::PortTaken, event.text);
            }
            break;
        case Kind::GaveUp:
            status.agent_down = true;
            status.gave_up = true;
            status.problem = event.text;
            status.attention = port_taken;
            notify(status, port_taken ? NoticeKind::PortTaken : NoticeKind::GaveUp,
                   port_taken ? std::string_view(event.text) : GAVE_UP_NOTICE);
            break;
        case Kind::Trying:
            agent_start_begins(status);
            return;
        case Kind::TryFailed:
            return;
    }
    agent_start_ends(status);
    refresh_tray(status);
}

Status setup_shell(framework::App& app, agent::AgentProcess& agent,
                   const std::shared_ptr<ShellStatus>& status) {
    status->app = &app;
    // From the first store on, an owned agent that ends by itself is started again; every event
    // gets its line in the log and shows in the tray.
    agent::Supervision supervision;
    supervision.start = start_sequence;
    supervision.report = [&app, status](const agent::AgentEvent& event) {
        status->log.write(agent::describe_agent_event(event));
        framework::run_on_ui([&app, status, event] { show_agent_event(app, *status, event); });
    };
    agent::supervise_agent(agent, std::move(supervision));
    status->product = app.config().identity.product_name;
    if (const std::filesystem::path data = data_folder(*status); !data.empty()) {
        if (auto failure = update_failure_on_record(data / UPDATE_FAILURE_RECORD_NAME,
                                                    config::app_version())) {
            status->log.write(fill("The last update install failed: {}", *failure));
            status->update_failed = true;
        }
    }
    if (status->background) {
        // At sign-in the tray comes first and the start runs behind it: the icon is there at
        // once, shows a slow start, and a failed one keeps the program waiting in the tray
        // without a dialog that takes the focus. A quit meanwhile cancels the start.
        if (auto tray = create_tray(app, agent, *status); !tray) return tray;
        agent_start_begins(*status);
        std::thread([&agent, status] {
            Status started = agent::start_owned_agent(agent, start_sequence);
            if (started || started.error() == agent::START_CANCELLED) return;
            framework::run_on_ui(
                [status, text = started.error()] { background_start_failed(*status, text); });
        }).detach();
    } else {
        // An interactive start fails with its dialog, before any tray exists.
        auto outcome = start_sequence({});
        if (!outcome) return std::unexpected(outcome.error());
        if (auto stored = agent::store_agent_child(agent, std::move(*outcome)); !stored) {
            return stored;
        }
        if (auto tray = create_tray(app, agent, *status); !tray) return tray;
    }
    const std::filesystem::path logs = status->log.file();
    if (!logs.empty() &&
        first_start_of_new_version(logs.parent_path().parent_path() / VERSION_MARKER_NAME,
                                   config::app_version())) {
        notify(*status, NoticeKind::Updated,
               fill("{} was updated to {}", status->product, config::app_version()));
    }
    // The automatic update check at start and then at its interval, by the shell while no page
    // exists to run it.
    automatic_update_tick(*status);
    // Started in the background with no tray to bring the window back: show it minimised, so
    // that the window list still reaches it.
    if (status->background && !framework::tray_host_present()) {
        if (framework::Window* window = app.window(MAIN)) {
            window->minimise();
            window->show();
        }
    }
    return {};
}

void handle_window_event(framework::Window& window, framework::WindowEvent& event) {
    if (event.kind != framework::WindowEventKind::CloseRequested) return;
    event.prevent_default = true;
    // Without a tray host a hidden window could never be brought back.
    if (framework::tray_host_present()) {
        window.hide();
    } else {
        window.minimise();
    }
}

void show_main_window(framework::App& app) {
    framework::Window* window = app.window(MAIN);
    if (window == nullptr) return;
    // Shown, restored and focused, whatever state it was in: a window left minimised when no
    // tray host was there could otherwise never be brought back by the tray.
    window->show();
    window->focus();
}

void handle_tray_menu_event(framework::App& app, agent::AgentProcess& agent,
                            std::string_view item_id) {
    if (item_id == "open") {
        show_main_window(app);
    } else if (item_id == "hide") {
        if (framework::Window* window = app.window(MAIN)) window->hide();
    } else if (item_id == "start") {
        // The start sequence waits for the agent's readiness: never on the UI thread. Its
        // events come back through the supervision's report.
        std::thread([&agent] {
            commands::CommandContext context{
                .paths = os::system_paths(),
                .agent = agent,
                .fs = os::real_file_system(),
            };
            (void)commands::dispatch_command(context, "start_agent", nlohmann::json::object());
        }).detach();
    } else if (item_id == "quit") {
        quit(app, agent);
    }
}

void quit(framework::App& app, agent::AgentProcess& agent) {
    static std::atomic<bool> quitting{false};
    if (quitting.exchange(true)) return;
    if (framework::Window* window = app.window(MAIN)) window->hide();
    // The app and the agent live until the process ends: the UI loop runs until the exit below,
    // and the agent slot is never destroyed before that.
    std::thread([&app, &agent] {
        agent::stop_agent(agent);
        framework::run_on_ui([&app] { app.exit(0); });
    }).detach();
}

std::vector<framework::TrayMenuItem> tray_menu_items(std::string_view product,
                                                     std::string_view version) {
    return {
        // The version to read out to support, without opening anything.
        {.id = "about", .label = fill("{} {}", product, version), .enabled = false},
        {.id = "open", .label = "Open Agent"},
        {.id = "start", .label = "Start agent", .visible = false},
        {.id = "hide", .label = "Hide"},
        {.id = std::string(SUPPORT_REPORT_ITEM), .label = "Save support report\u2026"},
        {.id = "quit", .label = "Quit"},
    };
}

Status create_tray(framework::App& app, agent::AgentProcess& agent, ShellStatus& status) {
    const auto& config = app.config();
    status.product = config.identity.product_name;
    framework::TrayOptions options{
        .id = config.identity.identifier,
        .title = config.identity.product_name,
        .tooltip = tray_tooltip(config.identity.product_name, status.agent_down, status.problem),
        .items = tray_menu_items(config.identity.product_name, config.identity.version),
        .icon_rgba = config.icon_rgba,
        .icon_width = config.icon_rgba.empty() ? 0 : config.icon_size,
        .icon_height = config.icon_rgba.empty() ? 0 : config.icon_size,
        .on_menu =
            [&app, &agent, &status](std::string_view id) {
                if (id == SUPPORT_REPORT_ITEM) {
                    start_support_report(status, agent);
                } else {
                    handle_tray_menu_event(app, agent, id);
                }
            },
        .on_activate = [&app] { show_main_window(app); },
        // "Open Agent" is likely next: a released page starts loading while the user reads the
        // menu, which hides most of the engine's start.
        .on_menu_opening =
            [&app] {
                if (framework::Window* window = app.window(MAIN)) window->prepare();
            },
        .on_notification_click = [&app] { show_main_window(app); },
    };
    auto tray = framework::create_tray(std::move(options));
    if (!tray) return std::unexpected(tray.error());
    status.tray = std::shared_ptr<framework::Tray>(std::move(*tray));
    app.keep_alive(status.tray);
    refresh_tray(status);
    // Follow the tray host from now on: a close request knows at once whether hiding leaves the
    // user a way back, and a window hidden while a host was there comes back minimised when the
    // host goes, since nothing else could bring it back.
    framework::watch_tray_host([&app](bool present) { handle_tray_host_change(app, present); });
    return {};
}

void start_support_report(ShellStatus& status, agent::AgentProcess& agent) {
    // One report at a time: a second click while one is made would only make a copy of it.
    static std::atomic<bool> running{false};
    if (running.exchange(true)) {
        status.log.write("A support report is being made already");
        return;
    }
    status.log.write("Saving a support report");
    // Off the UI thread: the report asks the agent and reads logs for up to 30 s. The shell's
    // state outlives the thread, which ends with the process at the latest.
    std::thread([&status, &agent] {
        commands::CommandContext context = command_context(agent, "save_support_report");
        auto outcome = commands::dispatch_command(context, "save_support_report", nullptr);
        if (outcome && *outcome) {
            status.log.write(fill("Support report saved: {}", (*outcome)->get<std::string>()));
        } else if (outcome) {
            status.log.write(fill("Support report failed: {}", outcome->error()));
        }
        running = false;
    }).detach();
}

void handle_tray_host_change(framework::App& app, bool present) {
    if (present) return;
    framework::Window* window = app.window(MAIN);
    if (window == nullptr || window->is_visible()) return;
    window->minimise();
    window->show();
}

}  // namespace norvanta::shell
