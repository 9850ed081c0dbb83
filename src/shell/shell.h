// The shell's spine: startup order, the setup step, window and tray handlers.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/process.h"
#include "agent/supervision.h"
#include "framework/app.h"
#include "framework/tray.h"
#include "os/error.h"
#include "shell/shell_log.h"

namespace norvanta::shell {

// Stack of the thread that creates the application context; the main thread keeps its own.
inline constexpr std::size_t CONTEXT_THREAD_STACK_SIZE = 8 * 1024 * 1024;
// How long a restarted copy waits for the copy it replaces to end.
inline constexpr std::chrono::milliseconds SECOND_COPY_WAIT{10'000};
inline constexpr std::string_view FATAL_RUN_MESSAGE =
    "error while running Norvanta Labels Agent desktop shell";

// Started at sign-in: the window is created hidden, the shell lives in the tray.
inline constexpr std::string_view BACKGROUND_ARGUMENT = "--background";
// Started by the shell's own restart, possibly before the copy it replaces has ended.
inline constexpr std::string_view RESTARTED_ARGUMENT = "--restarted";

struct LaunchArguments {
    bool background = false;
    bool restarted = false;
};

// The arguments the shell knows; any other is ignored. Pure.
[[nodiscard]] LaunchArguments parse_arguments(std::span<const std::string_view> args);
// What a copy started in this one's place gets: marked as a restart, and in the background when
// this one's window is hidden. Pure.
[[nodiscard]] std::vector<std::string> restart_arguments(bool window_hidden);

// Lets through at most one event per `gap`: a later copy's requests to show the window come from
// any program of the user on the bus, and a flood of them must neither fill the log nor keep
// raising the window. Pure apart from its own state; not thread-safe (the UI thread's).
class Throttle {
  public:
    using clock = std::chrono::steady_clock;
    explicit Throttle(clock::duration gap) : gap_(gap) {}
    [[nodiscard]] bool allow(clock::time_point now);

  private:
    clock::duration gap_;
    std::optional<clock::time_point> last_;
};
inline constexpr std::chrono::seconds ACTIVATION_GAP{1};

// Builds the application, runs it, and ends the process with its exit code. A second copy of
// the same user asks the first to show its window (unless started in the background) and ends
// with 0. Never returns.
[[noreturn]] void run(const LaunchArguments& arguments = {});

// What the shell shows and writes about its agent: the log, and the tray whose tooltip says
// when the agent is down.
struct ShellStatus {
    explicit ShellStatus(std::filesystem::path log_folder) : log(std::move(log_folder)) {}
    ShellLog log;
    bool background = false;
    // From here on, UI thread only.
    framework::App* app = nullptr;  // once the setup step runs
    std::shared_ptr<framework::Tray> tray;
    bool agent_down = false;
    std::string problem;  // why restarts stopped, when that needs saying
};

// The tray's tooltip: the product name, with "(agent not running)" while the agent is known to
// be down, or with the reason the shell stopped trying to start it. Pure.
[[nodiscard]] std::string tray_tooltip(std::string_view product, bool agent_down,
                                       std::string_view problem);

// Follows an agent event in the tray's tooltip. UI thread.
void show_agent_event(framework::App& app, ShellStatus& status, const agent::AgentEvent& event);

// Brings the agent up, records what was started, turns on its supervision and creates the tray.
// UI thread; blocks for the whole agent start sequence.
[[nodiscard]] Status setup_shell(framework::App& app, agent::AgentProcess& agent,
                                 const std::shared_ptr<ShellStatus>& status);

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
// thread; returns at once: the window goes out of sight, the stop runs on a thread of its own
// (it may have to wind up a start under way), and the application ends when it is done. A second
// request while one runs changes nothing.
void quit(framework::App& app, agent::AgentProcess& agent);

// The tray item with its three-item menu. Fails with the framework's error.
[[nodiscard]] Status create_tray(framework::App& app, agent::AgentProcess& agent,
                                 ShellStatus& status);

}  // namespace norvanta::shell
