// The Win32 backend wired as the shell wires it, for the click tests under Wine and X
// (tray_clicks.py): the window "main" with the stand-in web view, the notification-area icon with
// its three items and their handlers, a stand-in agent child that "Quit" stops, and the requests
// to end (the registered quit message, the session's end). What it sees goes, one line at a time,
// into the log file named by NORVANTA_TEST_LOG, which the driver reads.
//
//   win32_tray_app                     the application
//   win32_tray_app agent               the stand-in agent: runs until it is terminated
//   win32_tray_app send-quit           what the installer does: posts the registered quit message
//                                      to the window found by the shell's window class
//   win32_tray_app end-session <pid>   what the system does when the session ends: every top-level
//                                      window of the process gets WM_QUERYENDSESSION, then
//                                      WM_ENDSESSION
//   win32_tray_app minimise <pid>      the window's minimise button: WM_SYSCOMMAND SC_MINIMIZE to
//                                      the process's window of the shell's class
//   win32_tray_app place-wine-tray <x> <y>
//                                      puts the client area of Wine's own tray window at x, y,
//                                      above every other window
//   win32_tray_app lose-icons <pid>    what a restart of the taskbar does: the process's icons are
//                                      gone from the notification area, then TaskbarCreated is
//                                      broadcast to every top-level window; fails unless each icon
//                                      is gone, then back
//   win32_tray_app key-select <pid> <x> <y>
//                                      what the taskbar sends when the user presses Enter or Space
//                                      on the focused icon: NIN_KEYSELECT with the icon's place
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/windows_integration.h"
#include "framework/backend.h"
#include "framework/text.h"
#include "framework/tray.h"
#include "framework/tray_host.h"
#include "framework/win32/win32_backend.h"
#include "os/process.h"

namespace {

using norvanta::framework::fill;
namespace backend = norvanta::framework::backend;
namespace win32 = norvanta::framework::backend::win32;

constexpr char PROGRAM_ID[] = "it.norvanta.tray.test";
constexpr char TITLE[] = "Norvanta Labels Agent";
constexpr int ICON_SIZE = 32;

// One line per event, whole lines only: the driver reads the file while this program writes it.
class Log {
  public:
    Log() {
        wchar_t path[MAX_PATH] = {};
        if (GetEnvironmentVariableW(L"NORVANTA_TEST_LOG", path, MAX_PATH) > 0) {
            file_ = _wfopen(path, L"ab");
        }
    }
    ~Log() {
        if (file_) std::fclose(file_);
    }
    void line(const std::string& text) {
        std::lock_guard lock(mutex_);
        if (!file_) return;
        std::fputs((text + "\n").c_str(), file_);
        std::fflush(file_);
    }

  private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
};

Log& log() {
    static Log instance;
    return instance;
}

std::vector<HWND> top_level_windows_of(DWORD pid) {
    struct Search {
        DWORD pid;
        std::vector<HWND> found;
    } search{pid, {}};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* search = reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner == search->pid) search->found.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

int send_quit() {
    HWND window = FindWindowW(norvanta::config::kShellWindowClass, nullptr);
    if (window == nullptr) {
        std::fprintf(stderr, "no window of the class\n");
        return 1;
    }
    return PostMessageW(window, RegisterWindowMessageW(norvanta::config::kShellQuitMessage), 0, 0)
               ? 0
               : 1;
}

HWND main_window_of(DWORD pid) {
    for (HWND window : top_level_windows_of(pid)) {
        wchar_t name[256] = {};
        GetClassNameW(window, name, 256);
        if (std::wcscmp(name, norvanta::config::kShellWindowClass) == 0) return window;
    }
    return nullptr;
}

int minimise(DWORD pid) {
    HWND window = main_window_of(pid);
    if (window == nullptr) return 1;
    return PostMessageW(window, WM_SYSCOMMAND, SC_MINIMIZE, 0) ? 0 : 1;
}

int end_session(DWORD pid) {
    const auto windows = top_level_windows_of(pid);
    if (windows.empty()) return 1;
    // Every window is asked first; then every window learns that the session ends.
    for (HWND window : windows) {
        DWORD_PTR answer = 0;
        SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG,
                            5000, &answer);
    }
    for (HWND window : windows) {
        DWORD_PTR answer = 0;
        SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000,
                            &answer);
    }
    return 0;
}

// Whether the notification area holds the icon: changing nothing of it succeeds only then.
bool icon_present(HWND window, UINT id) {
    NOTIFYICONDATAW entry{};
    entry.cbSize = sizeof(entry);
    entry.hWnd = window;
    entry.uID = id;
    return Shell_NotifyIconW(NIM_MODIFY, &entry) != FALSE;
}

int lose_icons(DWORD pid) {
    // The application's first icon has the id 1, on the window that owns it.
    constexpr UINT FIRST_ICON = 1;
    std::vector<HWND> owners;
    for (HWND window : top_level_windows_of(pid)) {
        if (!icon_present(window, FIRST_ICON)) continue;
        NOTIFYICONDATAW entry{};
        entry.cbSize = sizeof(entry);
        entry.hWnd = window;
        entry.uID = FIRST_ICON;
        if (!Shell_NotifyIconW(NIM_DELETE, &entry) || icon_present(window, FIRST_ICON)) {
            std::fprintf(stderr, "the icon could not be taken away\n");
            return 1;
        }
        owners.push_back(window);
    }
    if (owners.empty()) {
        std::fprintf(stderr, "the process had no icon\n");
        return 1;
    }
    // Sent, not posted: every window has handled it when the call returns.
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0,
                        SMTO_ABORTIFHUNG, 5000, &answer);
    for (HWND window : owners) {
        if (!icon_present(window, FIRST_ICON)) {
            std::fprintf(stderr, "the icon did not come back\n");
            return 1;
        }
    }
    return 0;
}

int key_select(DWORD pid, int x, int y) {
    // The application's first icon has the id 1, on its tray window.
    for (HWND window : top_level_windows_of(pid)) {
        wchar_t name[256] = {};
        GetClassNameW(window, name, 256);
        if (std::wcscmp(name, L"it.norvanta.tray.test.tray") != 0) continue;
        return PostMessageW(window, win32::NOTIFY_ICON_MESSAGE, MAKEWPARAM(x, y),
                            MAKELPARAM(NIN_KEYSELECT, 1))
                   ? 0
                   : 1;
    }
    std::fprintf(stderr, "the process has no tray window\n");
    return 1;
}

int place_wine_tray(int x, int y) {
    // Wine's stand-alone tray: a window of its own, apart from the Shell_TrayWnd that takes the
    // icons.
    HWND tray = FindWindowW(nullptr, L"Wine System Tray");
    RECT frame{};
    POINT client{0, 0};
    if (tray == nullptr || !GetWindowRect(tray, &frame) || !ClientToScreen(tray, &client)) {
        std::fprintf(stderr, "no Wine System Tray window\n");
        return 1;
    }
    const int left = x - (client.x - frame.left);
    const int top = y - (client.y - frame.top);
    return SetWindowPos(tray, HWND_TOPMOST, left, top, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE) ? 0 : 1;
}

int run_agent() {
    Sleep(INFINITE);
    return 0;
}

// The application.
struct App {
    std::unique_ptr<backend::NativeWindow> main;
    std::unique_ptr<norvanta::framework::Tray> tray;
    norvanta::os::Process agent;
    std::atomic<HWND> main_handle{nullptr};
    DWORD ui_thread = 0;
    std::atomic<bool> watching{true};

    void show_main_window() {
        if (!main) return;
        main->show();
        main->focus();
    }

    // As the tray's "Quit": the owned agent is stopped and waited for, then the loop ends.
    void quit() {
        if (agent.valid()) {
            if (auto killed = agent.kill(); !killed)
                log().line("agent kill failed " + killed.error());
            auto code = agent.wait();
            log().line(code ? fill("agent ended {}", *code) : "agent wait failed " + code.error());
            agent = {};
        }
        backend::quit_loop();
    }

    void on_menu(std::string_view id) {
        log().line(fill("menu {}", id));
        if (id == "open") {
            show_main_window();
        } else if (id == "hide") {
            if (main) main->hide();
        } else if (id == "quit") {
            quit();
        }
    }

    // The window's state as another thread sees it, so that a modal loop on the UI thread (the
    // tray menu) hides nothing: written whenever it changes.
    std::string state() const {
        HWND window = main_handle.load();
        if (window == nullptr) return "state none";
        GUITHREADINFO info{};
        info.cbSize = sizeof(info);
        GetGUIThreadInfo(ui_thread, &info);
        return fill("state visible={} minimised={} foreground={} focus={}",
                    IsWindowVisible(window) ? 1 : 0, IsIconic(window) ? 1 : 0,
                    GetForegroundWindow() == window ? 1 : 0, info.hwndFocus == window ? 1 : 0);
    }

    void watch() {
        std::string last;
        while (watching) {
            std::string now = state();
            if (now != last) log().line(now);
            last = now;
            Sleep(20);
        }
    }
};

std::vector<std::uint8_t> icon_pixels() {
    // A filled square, so that the icon shows in the notification area.
    std::vector<std::uint8_t> pixels(ICON_SIZE * ICON_SIZE * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = 0x1f;
        pixels[i + 1] = 0x6f;
        pixels[i + 2] = 0xb4;
        pixels[i + 3] = 0xff;
    }
    return pixels;
}

int run_app() {
    App app;
    app.ui_thread = GetCurrentThreadId();
    const auto pixels = icon_pixels();

    backend::Settings settings;
    settings.program_id = PROGRAM_ID;
    settings.display_name = TITLE;
    settings.icon_rgba = pixels;
    settings.icon_size = ICON_SIZE;
    settings.window_class = win32::narrow(norvanta::config::kShellWindowClass);
    settings.quit_message = win32::narrow(norvanta::config::kShellQuitMessage);
    backend::Hooks hooks;
    hooks.terminate = [&app] {
        log().line("terminate");
        app.quit();
    };
    if (auto started = backend::start(std::move(settings), std::move(hooks)); !started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return norvanta::os::FATAL_EXIT_CODE;
    }

    norvanta::os::LaunchOptions agent;
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    agent.program = self;
    agent.args = {"agent"};
    auto launched = norvanta::os::launch(agent);
    if (!launched) {
        std::fprintf(stderr, "agent: %s\n", launched.error().c_str());
        return norvanta::os::FATAL_EXIT_CODE;
    }
    app.agent = std::move(*launched);

    std::thread watcher;
    int code = 0;
    backend::run_loop([&] {
        backend::WindowSpec spec;
        spec.label = "main";
        spec.title = TITLE;
        spec.width = 560;
        spec.height = 400;
        spec.url = "http://norvanta.localhost/index.html";
        backend::WindowEvents events;
        events.close_requested = [&app] {
            log().line("close requested");
            // As the shell does: hidden when the tray can bring it back, minimised otherwise.
            if (norvanta::framework::tray_host_present()) {
                app.main->hide();
            } else {
                app.main->minimise();
            }
            return true;
        };
        auto window = backend::create_window(spec, std::move(events));
        if (!window) {
            std::fprintf(stderr, "window: %s\n", window.error().c_str());
            code = norvanta::os::FATAL_EXIT_CODE;
            backend::quit_loop();
            return;
        }
        app.main = std::move(*window);
        app.main_handle = main_window_of(GetCurrentProcessId());

        norvanta::framework::TrayOptions options;
        options.id = PROGRAM_ID;
        options.title = TITLE;
        options.tooltip = TITLE;
        options.items = {{"open", "Open Agent"}, {"hide", "Hide"}, {"quit", "Quit"}};
        options.icon_rgba = pixels;
        options.icon_width = ICON_SIZE;
        options.icon_height = ICON_SIZE;
        options.on_menu = [&app](std::string_view id) { app.on_menu(id); };
        options.on_activate = [&app] {
            log().line("activate");
            app.show_main_window();
        };
        auto tray = norvanta::framework::create_tray(std::move(options));
        if (!tray) {
            std::fprintf(stderr, "tray: %s\n", tray.error().c_str());
            code = norvanta::os::FATAL_EXIT_CODE;
            backend::quit_loop();
            return;
        }
        app.tray = std::move(*tray);
        log().line(fill("ready pid={} agent={}", GetCurrentProcessId(), app.agent.pid()));
        watcher = std::thread([&app] { app.watch(); });
    });
    app.watching = false;
    if (watcher.joinable()) watcher.join();
    app.tray.reset();
    app.main.reset();
    if (code == 0) log().line("exit 0");
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    const DWORD pid = argc > 2 ? static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)) : 0;
    if (mode.empty()) return run_app();
    if (mode == "agent") return run_agent();
    if (mode == "send-quit") return send_quit();
    if (mode == "end-session") return end_session(pid);
    if (mode == "minimise") return minimise(pid);
    if (mode == "lose-icons") return lose_icons(pid);
    if (mode == "key-select" && argc == 5) {
        return key_select(pid, std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if (mode == "place-wine-tray" && argc == 4)
        return place_wine_tray(std::atoi(argv[2]), std::atoi(argv[3]));
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
}
