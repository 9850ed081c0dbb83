#include "shell/shell.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/bundle.h"
#include "agent/start.h"
#include "agent/supervision.h"
#include "commands/commands.h"
#include "config/config.h"
#include "framework/extension.h"
#include "framework/single_instance.h"
#include "framework/text.h"
#include "framework/tray.h"
#include "framework/tray_host.h"
#include "framework/ui_thread.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/thread.h"
#include "updater/updater_extension.h"

namespace norvanta::shell {

namespace {

using framework::fill;

constexpr std::string_view MAIN = config::MAIN_WINDOW_LABEL;

[[noreturn]] void die(std::string_view text, ShellLog* log = nullptr) {
    if (log != nullptr) log->write(fill("Startup failed: {}", text));
    std::fflush(nullptr);
    os::write_error_line(text);
    std::exit(os::FATAL_EXIT_CODE);
}

// The agent's logs folder, where "Open logs folder" leads; nothing when the install root cannot
// be resolved (the start then fails with that text anyway).
std::filesystem::path log_folder() {
    auto root = agent::agent_install_root(os::system_paths());
    if (!root) return {};
    return agent::InstallLayout{*root}.data() / "logs";
}

Result<agent::StartOutcome> start_sequence(const agent::WaitOptions& wait) {
    return agent::ensure_agent_running(os::system_paths(), os::real_file_system(), wait);
}

// The application context is created on a thread of its own with a large stack, so that
// building the configuration never leans on the main thread's stack.
framework::AppContext create_context(ShellLog& log) {
    std::optional<framework::AppContext> context;
    std::string failure;
    auto started = os::run_on_thread_with_stack(CONTEXT_THREAD_STACK_SIZE, [&] {
        try {
            context = config::make_app_context();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    if (!started) die("unable to create thread with 8MiB stack", &log);
    if (!context) die(fill("failed to create the generated context: {}", failure), &log);
    return std::move(*context);
}

}  // namespace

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
                if (status->app != nullptr) show_main_window(*status->app);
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
    framework::AppBuilder builder;
    builder.extension(framework::process_extension())
        .extension(updater::updater_extension(config::updater_settings()))
        .manage(agent)
        .on_window_event(handle_window_event)
        .setup([agent, status](framework::App& app) {
            Status done = setup_shell(app, *agent, status);
            status->log.write(done ? std::string("Startup complete")
                                   : fill("Startup failed: {}", done.error()));
            return done;
        })
        .commands([agent](std::string_view name,
                          const nlohmann::json& args) -> std::optional<framework::CommandOutcome> {
            auto run = [agent, name = std::string(name), args] {
                commands::CommandContext context{
                    .paths = os::system_paths(),
                    .agent = *agent,
                    .fs = os::real_file_system(),
                };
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
        .log([status](std::string_view line) { status->log.write(line); })
        .restart_arguments([](framework::App& app) {
            const framework::Window* window = app.window(MAIN);
            return restart_arguments(window != nullptr && !window->is_visible());
        });

    framework::AppContext context = create_context(status->log);
    for (auto& window : context.config.windows) {
        if (window.label == MAIN) window.visible = !arguments.background;
    }
    auto app = builder.build(std::move(context));
    if (!app) die(fill("{}: {}", FATAL_RUN_MESSAGE, app.error()), &status->log);
    const int code = (*app)->run();
    agent::end_supervision(*agent);
    status->log.write(fill("Shell ending with code {}", code));
    app->reset();
    std::fflush(nullptr);
    std::exit(code);
}

std::string tray_tooltip(std::string_view product, bool agent_down, std::string_view problem) {
    if (!problem.empty()) return fill("{} ({})", product, problem);
    if (agent_down) return fill("{} (agent not running)", product);
    return std::string(product);
}

void show_agent_event(framework::App& app, ShellStatus& status, const agent::AgentEvent& event) {
    using Kind = agent::AgentEventKind;
    switch (event.kind) {
        case Kind::Started:
        case Kind::Restarted:
        case Kind::FoundRunning:
            status.agent_down = false;
            status.problem.clear();
            break;
        case Kind::Exited:
        case Kind::Stopped:
        case Kind::StartFailed:
            status.agent_down = true;
            break;
        case Kind::GaveUp:
            status.agent_down = true;
            status.problem = event.text;
            break;
        case Kind::Trying:
        case Kind::TryFailed:
            return;
    }
    if (status.tray) {
        status.tray->set_tooltip(
            tray_tooltip(app.config().identity.product_name, status.agent_down, status.problem));
    }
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
    auto outcome = start_sequence({});
    if (!outcome) return std::unexpected(outcome.error());
    if (auto stored = agent::store_agent_child(agent, std::move(*outcome)); !stored) {
        return stored;
    }
    if (auto tray = create_tray(app, agent, *status); !tray) return tray;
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

Status create_tray(framework::App& app, agent::AgentProcess& agent, ShellStatus& status) {
    const auto& config = app.config();
    framework::TrayOptions options{
        .id = config.identity.identifier,
        .title = config.identity.product_name,
        .tooltip = tray_tooltip(config.identity.product_name, status.agent_down, status.problem),
        .items = {{"open", "Open Agent"}, {"hide", "Hide"}, {"quit", "Quit"}},
        .icon_rgba = config.icon_rgba,
        .icon_width = config.icon_rgba.empty() ? 0 : config.icon_size,
        .icon_height = config.icon_rgba.empty() ? 0 : config.icon_size,
        .on_menu = [&app, &agent](std::string_view id) { handle_tray_menu_event(app, agent, id); },
        .on_activate = [&app] { show_main_window(app); },
    };
    auto tray = framework::create_tray(std::move(options));
    if (!tray) return std::unexpected(tray.error());
    status.tray = std::shared_ptr<framework::Tray>(std::move(*tray));
    app.keep_alive(status.tray);
    // Follow the tray host from now on: a close request knows at once whether hiding leaves the
    // user a way back, and a window hidden while a host was there comes back minimised when the
    // host goes, since nothing else could bring it back.
    framework::watch_tray_host([&app](bool present) { handle_tray_host_change(app, present); });
    return {};
}

void handle_tray_host_change(framework::App& app, bool present) {
    if (present) return;
    framework::Window* window = app.window(MAIN);
    if (window == nullptr || window->is_visible()) return;
    window->minimise();
    window->show();
}

}  // namespace norvanta::shell
