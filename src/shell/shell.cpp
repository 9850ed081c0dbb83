#include "shell/shell.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "agent/start.h"
#include "commands/commands.h"
#include "config/config.h"
#include "framework/extension.h"
#include "framework/text.h"
#include "framework/tray.h"
#include "framework/tray_host.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/thread.h"
#include "updater/updater_extension.h"

namespace norvanta::shell {

namespace {

using framework::fill;

constexpr std::string_view MAIN = config::MAIN_WINDOW_LABEL;

[[noreturn]] void die(std::string_view text) {
    std::fflush(nullptr);
    os::write_error_line(text);
    std::exit(os::FATAL_EXIT_CODE);
}

// The application context is created on a thread of its own with a large stack, so that
// building the configuration never leans on the main thread's stack.
framework::AppContext create_context() {
    std::optional<framework::AppContext> context;
    std::string failure;
    auto started = os::run_on_thread_with_stack(CONTEXT_THREAD_STACK_SIZE, [&] {
        try {
            context = config::make_app_context();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    if (!started) die("unable to create thread with 8MiB stack");
    if (!context) die(fill("failed to create the generated context: {}", failure));
    return std::move(*context);
}

}  // namespace

void run() {
    auto agent = std::make_shared<agent::AgentProcess>();
    framework::AppBuilder builder;
    builder.extension(framework::process_extension())
        .extension(updater::updater_extension(config::updater_settings()))
        .manage(agent)
        .on_window_event(handle_window_event)
        .setup([agent](framework::App& app) { return setup_shell(app, *agent); })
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
        .on_terminate_request([agent](framework::App& app) { quit(app, *agent); });

    auto app = builder.build(create_context());
    if (!app) die(fill("{}: {}", FATAL_RUN_MESSAGE, app.error()));
    const int code = (*app)->run();
    app->reset();
    std::fflush(nullptr);
    std::exit(code);
}

Status setup_shell(framework::App& app, agent::AgentProcess& agent) {
    auto outcome = agent::ensure_agent_running(os::system_paths());
    if (!outcome) return std::unexpected(outcome.error());
    if (auto stored = agent::store_agent_child(agent, std::move(*outcome)); !stored) {
        return stored;
    }
    return create_tray(app, agent);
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
    agent::stop_agent(agent);
    app.exit(0);
}

Status create_tray(framework::App& app, agent::AgentProcess& agent) {
    const auto& config = app.config();
    framework::TrayOptions options{
        .id = config.identity.identifier,
        .title = config.identity.product_name,
        .tooltip = config.identity.product_name,
        .items = {{"open", "Open Agent"}, {"hide", "Hide"}, {"quit", "Quit"}},
        .icon_rgba = config.icon_rgba,
        .icon_width = config.icon_rgba.empty() ? 0 : config.icon_size,
        .icon_height = config.icon_rgba.empty() ? 0 : config.icon_size,
        .on_menu = [&app, &agent](std::string_view id) { handle_tray_menu_event(app, agent, id); },
        .on_activate = [&app] { show_main_window(app); },
    };
    auto tray = framework::create_tray(std::move(options));
    if (!tray) return std::unexpected(tray.error());
    app.keep_alive(std::shared_ptr<framework::Tray>(std::move(*tray)));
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
