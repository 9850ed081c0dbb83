// The shell's spine: startup order, the setup step, window and tray handlers.
#pragma once

#include <cstddef>
#include <string_view>

#include "agent/process.h"
#include "framework/app.h"
#include "os/error.h"

namespace norvanta::shell {

// Stack of the thread that creates the application context; the main thread keeps its own.
inline constexpr std::size_t CONTEXT_THREAD_STACK_SIZE = 8 * 1024 * 1024;
inline constexpr std::string_view FATAL_RUN_MESSAGE =
    "error while running Norvanta Labels Agent desktop shell";

// Builds the application, runs it, and ends the process with its exit code. Never returns.
[[noreturn]] void run();

// Brings the agent up, records what was started, and creates the tray. UI thread; blocks for
// the whole agent start sequence.
[[nodiscard]] Status setup_shell(framework::App& app, agent::AgentProcess& agent);

// A close request hides the window; without a tray to bring it back, it is minimised instead.
void handle_window_event(framework::Window& window, framework::WindowEvent& event);

// Shows the window `main`, restores it when minimised and gives it the focus.
void show_main_window(framework::App& app);

// Called when the tray host appears (`present`) or goes. A window hidden while the host goes is
// shown minimised, so that the window list still reaches it. UI thread.
void handle_tray_host_change(framework::App& app, bool present);

// The tray menu: "open", "hide", "quit"; any other id does nothing. UI thread.
void handle_tray_menu_event(framework::App& app, agent::AgentProcess& agent,
                            std::string_view item_id);

// Stops the owned agent, then ends the application with code 0: the tray's "Quit", and also
// SIGINT and SIGTERM, which is how a session ends the shell on this system (logout, a service
// manager's stop, Ctrl+C in a terminal). No owned agent is left behind without its shell. UI
// thread.
void quit(framework::App& app, agent::AgentProcess& agent);

// The tray item with its three-item menu. Fails with the framework's error.
[[nodiscard]] Status create_tray(framework::App& app, agent::AgentProcess& agent);

}  // namespace norvanta::shell
