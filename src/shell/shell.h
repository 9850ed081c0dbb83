// The shell's spine: startup order, the setup step, window and tray handlers.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/process.h"
#include "agent/supervision.h"
#include "framework/app.h"
#include "framework/failure_dialog.h"
#include "framework/tray.h"
#include "framework/ui_timer.h"
#include "os/error.h"
#include "shell/shell_log.h"
#include "updater/updater_extension.h"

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

// How long the window stays hidden before its web view is released, and how often the shell runs
// the automatic update check while no page exists; each can be shortened for tests and the
// bench through its environment variable.
inline constexpr std::chrono::milliseconds VIEW_RELEASE_DELAY{std::chrono::minutes(10)};
inline constexpr std::string_view VIEW_RELEASE_DELAY_VARIABLE = "NORVANTA_WEBVIEW_RELEASE_DELAY_MS";
inline constexpr std::chrono::milliseconds UPDATE_CHECK_INTERVAL{std::chrono::hours(12)};
inline constexpr std::string_view UPDATE_CHECK_INTERVAL_VARIABLE =
    "NORVANTA_UPDATE_CHECK_INTERVAL_MS";

// A positive whole number of milliseconds from `text`, or `fallback` when there is none or it
// is not one. Pure.
[[nodiscard]] std::chrono::milliseconds milliseconds_or(const std::optional<std::string>& text,
                                                        std::chrono::milliseconds fallback);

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

// The desktop notifications the shell shows, one kind per event a user must act on.
enum class NoticeKind { GaveUp, PortTaken, StartFailed, Updated };

inline constexpr std::string_view GAVE_UP_NOTICE =
    "The label agent stopped and could not be started again. Open the dashboard to try again.";
// The tooltip's words for the agent port held by another account's program.
inline constexpr std::string_view PORT_TAKEN_TOOLTIP = "port 49210 is used by another user";
// The tooltip's words while the last update install is on record as failed.
inline constexpr std::string_view UPDATE_FAILED_TOOLTIP = "the last update could not be installed";
// A start that has run this long without the agent answering shows the agent as not running:
// a user looking at the icon then learns that it is taking long, rather than seeing it as up.
inline constexpr std::chrono::milliseconds SLOW_START{5'000};
// No kind of notification comes more often than this.
inline constexpr std::chrono::minutes NOTICE_INTERVAL{10};
// Where the failure dialog's wait can be cut short: the tests set it, nothing else reads it.
inline constexpr const char* DIALOG_TIMEOUT_VARIABLE = "NORVANTA_DIALOG_TIMEOUT_MS";

// Holds back a notification of a kind already shown within NOTICE_INTERVAL.
class NoticeGate {
  public:
    // True when a notification of `kind` may be shown at `now`, which then counts as shown.
    [[nodiscard]] bool allow(NoticeKind kind, std::chrono::steady_clock::time_point now);

  private:
    std::map<NoticeKind, std::chrono::steady_clock::time_point> last_;
};

// What the shell shows and writes about its agent: the log, and the tray whose icon and tooltip
// say when the agent is down or something needs the user.
struct ShellStatus {
    explicit ShellStatus(std::filesystem::path log_folder) : log(std::move(log_folder)) {}
    ShellLog log;
    bool background = false;
    // From here on, UI thread only.
    framework::App* app = nullptr;  // once the setup step runs; null again once it ended
    std::shared_ptr<framework::Tray> tray;
    std::string product;  // the tray's and the notifications' title
    bool agent_down = false;
    bool gave_up = false;  // the supervision stopped restarting the agent
    // The agent cannot run until the user acts: another user's program holds the port, or the
    // start at sign-in failed.
    bool attention = false;
    bool update_failed = false;  // the last update install failed
    std::string problem;         // why the agent is not running, when that needs saying
    // A start has run SLOW_START without the agent answering; `start_timer` waits for that.
    bool start_slow = false;
    framework::UiTimer start_timer;
    NoticeGate notices;
    // The shell's automatic update checks, while no page exists to run them.
    std::shared_ptr<updater::AutomaticChecks> updates;
    std::chrono::milliseconds update_interval = UPDATE_CHECK_INTERVAL;
    framework::UiTimer update_timer;
};

// The shell's turn of the automatic update check: runs it when no page exists (the page runs
// its own), then waits for the next. UI thread.
void automatic_update_tick(ShellStatus& status);

// The tray's tooltip: the product name, with "(agent not running)" while the agent is known to
// be down, or with the reason the shell stopped trying to start it ("port 49210 is used by
// another user" for another account's program on the port); with the agent up, a failed update
// install on record says so. Pure.
[[nodiscard]] std::string tray_tooltip(std::string_view product, bool agent_down,
                                       std::string_view problem, bool update_failed = false);

// How the tray shows the shell's state: a red badge and the attention status when the user must
// act (attention, a failed update install); an amber badge when the agent is not running or a
// start has been slow to bring it up, with the attention status once the supervision gave up;
// the plain icon while it runs. "Start agent" is offered whenever the agent is down. Pure.
struct TrayLook {
    framework::TrayBadge badge = framework::TrayBadge::None;
    bool needs_attention = false;
    bool offer_start = false;
    friend bool operator==(const TrayLook&, const TrayLook&) = default;
};
[[nodiscard]] TrayLook tray_look(const ShellStatus& status);

// Brings the tray's tooltip, icon and "Start agent" item in line with `status`. UI thread.
void refresh_tray(ShellStatus& status);

// A start of the agent begins: unless one is being timed already, the tray shows the agent as
// not running once it has gone on for `slow` without the agent answering. UI thread.
void agent_start_begins(ShellStatus& status, std::chrono::milliseconds slow = SLOW_START);
// The start has ended, whichever way: its timing stops, and the slow-start look goes. The caller
// brings the tray in line. UI thread.
void agent_start_ends(ShellStatus& status);

// The record of a failed update install, kept in the install root's data folder so that the
// tray still asks for the user after the shell ends and starts again. Its first line is the
// version that failed to update itself, the second the failure.
inline constexpr std::string_view UPDATE_FAILURE_RECORD_NAME = "update-failed";
// Writes the record for `version`, replacing any earlier one at once (a temporary file renamed
// over it), so that a reader never sees half of it.
[[nodiscard]] Status record_update_failure(const std::filesystem::path& record,
                                           std::string_view version, std::string_view text);
// The failure on record for `version`. A record of another version is stale (an update was
// installed since, or the user went back to another version) and is removed, as is one that
// cannot be read as a record. Nothing when there is none.
[[nodiscard]] std::optional<std::string> update_failure_on_record(
    const std::filesystem::path& record, std::string_view version);
// Removes the record: a new install has started, whose outcome is not known to be a failure.
void clear_update_failure(const std::filesystem::path& record);

// What an updater log line says about an install: its installer started (the record goes: that
// install's outcome is not known to be a failure), it failed (the record is written for
// `version`, and `log` hears when that cannot be done), or neither. `record` empty: nothing is
// kept.
enum class UpdateLine { Other, InstallStarted, InstallFailed };
[[nodiscard]] UpdateLine follow_update_line(const std::filesystem::path& record,
                                            std::string_view line, std::string_view version,
                                            const std::function<void(std::string_view)>& log);

// Shows one desktop notification, unless one of its kind came within NOTICE_INTERVAL or there
// is no tray to show it from. UI thread.
void notify(ShellStatus& status, NoticeKind kind, std::string_view text);

// Whether this start is the first of a new version: reads the version the last start left in
// `marker`, then leaves `version` there. False on the very first start (no marker) and whenever
// the version is the one before. Failures count as no update.
[[nodiscard]] bool first_start_of_new_version(const std::filesystem::path& marker,
                                              std::string_view version);

// The failure dialog's parts: the log's place, the folder button when `logs_folder` is known,
// and the wait cut short by `timeout_ms` (the variable's text; empty or invalid: none). Pure
// apart from the folder button's action.
[[nodiscard]] framework::FailureDialogOptions failure_dialog_options(
    std::string_view product, std::string_view text, const std::filesystem::path& log_file,
    const std::filesystem::path& logs_folder, const char* timeout_ms);

// Shows the failure dialog of an interactive start that failed. Blocks until it is closed.
void show_start_failure(const ShellStatus& status, std::string_view text);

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

// The tray menu: "open", "hide", "start" (off the UI thread), "quit"; any other id does nothing.
// UI thread.
void handle_tray_menu_event(framework::App& app, agent::AgentProcess& agent,
                            std::string_view item_id);

// Stops the owned agent, then ends the application with code 0: the tray's "Quit", and also
// SIGINT and SIGTERM, which is how a session ends the shell on this system (logout, a service
// manager's stop, Ctrl+C in a terminal). No owned agent is left behind without its shell. UI
// thread; returns at once: the window goes out of sight, the stop runs on a thread of its own
// (it may have to wind up a start under way), and the application ends when it is done. A second
// request while one runs changes nothing.
void quit(framework::App& app, agent::AgentProcess& agent);

// The tray menu's item that saves a support report, between "Hide" and "Quit".
inline constexpr std::string_view SUPPORT_REPORT_ITEM = "support-report";

// Saves a support report on a thread of its own, as the page's `save_support_report` does, and
// logs where it went or why it failed; a request while one is being made is dropped. UI thread.
void start_support_report(ShellStatus& status, agent::AgentProcess& agent);

// The tray menu in its order: the disabled version line "{product} {version}", "Open Agent",
// "Start agent" (hidden until the agent is down), "Hide", "Save support report…" and "Quit". Pure.
[[nodiscard]] std::vector<framework::TrayMenuItem> tray_menu_items(std::string_view product,
                                                                   std::string_view version);

// The tray item with its menu: the version line, "Open Agent", "Start agent" (while the agent is
// down), "Hide", "Save support report…" and "Quit". Fails with the framework's error.
[[nodiscard]] Status create_tray(framework::App& app, agent::AgentProcess& agent,
                                 ShellStatus& status);

}  // namespace norvanta::shell
