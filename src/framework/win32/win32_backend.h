// What the Win32 backend's files share: the state made by backend::start(), the private window
// messages, text conversion and the web view adapter's narrow interface.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "framework/backend.h"
#include "framework/tray.h"

namespace norvanta::framework::backend::win32 {

// Posted to the message window: lParam carries a heap std::function<void()> to run once.
constexpr UINT RUN_TASK_MESSAGE = WM_APP + 1;
// Sent by the notification icon to its own window (uCallbackMessage).
constexpr UINT NOTIFY_ICON_MESSAGE = WM_APP + 2;

class WebView;

struct State {
    Settings settings;
    Hooks hooks;
    HINSTANCE instance = nullptr;
    DWORD ui_thread = 0;
    // A hidden window that receives posted tasks and the session's end.
    HWND message_window = nullptr;
    // Settings::quit_message, registered; 0 when none is named.
    UINT quit_message = 0;
    UINT taskbar_created_message = 0;
    // The registered message by which a later copy asks this one to show itself, and what it
    // does then (single_instance.cpp); 0 and empty when no claim was made.
    UINT show_message = 0;
    std::function<void()> on_show;
    HICON icon_large = nullptr;
    HICON icon_small = nullptr;
    bool loop_running = false;
};

// The class of the hidden message window of the application `program_id`: where a later copy
// looks for the first one's window, and checks whose program it is, before it asks it to show.
[[nodiscard]] std::wstring message_window_class(std::string_view program_id);

// The one backend state of the process. UI thread.
[[nodiscard]] State& state();

[[nodiscard]] std::wstring widen(std::string_view text);
[[nodiscard]] std::string narrow(std::wstring_view text);
// The system's text for an error code, "… (os error N)".
[[nodiscard]] std::string system_error_text(DWORD code);

// An icon of `shown_size`×`shown_size` with straight alpha, scaled here from straight RGBA rows,
// with `badge` drawn at that size; nullptr when the bytes do not match. Icons are made at the size
// of the system metric for the DPI where they are shown (GetSystemMetricsForDpi), and again when
// that DPI changes.
[[nodiscard]] HICON icon_from_rgba(std::span<const std::uint8_t> rgba, int width, int height,
                                   int shown_size, TrayBadge badge = TrayBadge::None);

// The tray's pop-up menu: the visible items of `items` in their order, each with the command id
// TRAY_FIRST_MENU_COMMAND plus its index in `items`, greyed when disabled. The caller destroys
// it; nullptr when no menu could be made.
inline constexpr UINT TRAY_FIRST_MENU_COMMAND = 1;
[[nodiscard]] HMENU tray_popup_menu(std::span<const TrayMenuItem> items);

// Runs the terminate hook: the session ends, or another program sent the quit message.
void request_terminate();

// Called by the windows and the notification icon's window on TaskbarCreated.
void add_taskbar_listener(std::function<void()> listener);
void notify_taskbar_created();

// The web view inside one window. The only code that speaks to WebView2 lies behind it
// (webview2_adapter.cpp).
struct WebViewEvents {
    std::function<void(std::string_view page_uri, std::string_view text)> message;
    std::function<void()> page_committed;
};

class WebView {
  public:
    virtual ~WebView() = default;
    virtual void resize(RECT bounds) = 0;
    virtual void set_visible(bool visible) = 0;
    // Moves the keyboard focus into the page.
    virtual void focus() = 0;
    // Tells the engine that the window moved, so that the page's pop-ups follow it.
    virtual void parent_moved() = 0;
    virtual void load_url(const std::string& url) = 0;
    virtual void evaluate_script(const std::string& script) = 0;
    [[nodiscard]] virtual std::string page_uri() const = 0;
    // The window is hidden for a while: the engine may suspend the page and lower its memory
    // use until set_visible(true).
    virtual void idle_hint() {}
};

// Checks that the runtime is installed and creates the shared environment with its user data
// folder; pumps messages until it is there. Once, from backend::start().
[[nodiscard]] Status start_web_engine(const std::wstring& user_data_folder);

// Creates the web view filling `parent`; pumps messages until it is ready.
[[nodiscard]] Result<std::unique_ptr<WebView>> create_web_view(HWND parent, const WindowSpec& spec,
                                                               WebViewEvents events);

// The script expression that posts a text from the page to the native side.
[[nodiscard]] std::string web_view_post_function();

// Runs the message loop until `done` is true (used while the engine answers asynchronously).
// False when the loop was asked to quit first: the quit is posted again for the main loop.
[[nodiscard]] bool pump_until(const bool& done);
// The same, for at most `limit`: true also when the time ran out (the caller looks at `done`).
[[nodiscard]] bool pump_for(const bool& done, std::chrono::milliseconds limit);

}  // namespace norvanta::framework::backend::win32
