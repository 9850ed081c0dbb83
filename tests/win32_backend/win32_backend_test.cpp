// The Win32 backend under Wine, with a stand-in for the web view: the window's states and close
// request, work posted from another thread, the registered quit message and the session's end,
// and the notification-area icon surviving a taskbar restart.
#include <gtest/gtest.h>

#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/backend.h"
#include "framework/single_instance.h"
#include "framework/tray.h"
#include "framework/ui_thread.h"
#include "framework/win32/win32_backend.h"
#include "os/process.h"
#include "tests/win32_backend/stub_web_view.h"

namespace norvanta::framework::backend {
namespace {

constexpr char WINDOW_CLASS[] = "NorvantaBackendTest.Window";
constexpr char QUIT_MESSAGE[] = "NorvantaBackendTest.Quit";

int terminate_requests = 0;

// The application's image: a straight RGBA colour at half alpha.
constexpr int ICON_SIZE = 32;
const std::vector<std::uint8_t>& app_icon() {
    static const std::vector<std::uint8_t> pixels = [] {
        std::vector<std::uint8_t> p(ICON_SIZE * ICON_SIZE * 4);
        for (std::size_t i = 0; i < p.size(); i += 4) {
            p[i] = 200;
            p[i + 1] = 100;
            p[i + 2] = 50;
            p[i + 3] = 128;
        }
        return p;
    }();
    return pixels;
}

// An icon's colour image read back: its width and its pixels as B, G, R, A rows.
struct IconPixels {
    int size = 0;
    std::vector<std::uint8_t> bgra;
};
IconPixels read_icon(HICON icon) {
    IconPixels out;
    ICONINFO info{};
    if (icon == nullptr || !GetIconInfo(icon, &info)) return out;
    BITMAP bitmap{};
    GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
    out.size = bitmap.bmWidth;
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof(format.bmiHeader);
    format.bmiHeader.biWidth = bitmap.bmWidth;
    format.bmiHeader.biHeight = -bitmap.bmHeight;
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    out.bgra.resize(static_cast<std::size_t>(bitmap.bmWidth) * bitmap.bmHeight * 4);
    HDC screen = GetDC(nullptr);
    GetDIBits(screen, info.hbmColor, 0, static_cast<UINT>(bitmap.bmHeight), out.bgra.data(),
              &format, DIB_RGB_COLORS);
    ReleaseDC(nullptr, screen);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    return out;
}

class Win32Backend : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        Settings settings;
        settings.program_id = "it.norvanta.backend.test";
        settings.display_name = "Backend Test";
        settings.window_class = WINDOW_CLASS;
        settings.quit_message = QUIT_MESSAGE;
        settings.icon_rgba = app_icon();
        settings.icon_size = ICON_SIZE;
        Hooks hooks;
        hooks.terminate = [] {
            ++terminate_requests;
            quit_loop();
        };
        auto started = start(std::move(settings), std::move(hooks));
        ASSERT_TRUE(started) << started.error();
    }

    static WindowSpec main_spec() {
        WindowSpec spec;
        spec.label = "main";
        spec.title = "Backend Test";
        spec.width = 560;
        spec.height = 720;
        spec.url = "http://norvanta.localhost/index.html";
        return spec;
    }
};

TEST_F(Win32Backend, WebViewUserDataLivesInTheLocalAppDataFolderOfTheIdentifier) {
    const std::wstring folder = win32::stub_record().user_data_folder;
    EXPECT_TRUE(folder.ends_with(L"\\it.norvanta.backend.test")) << win32::narrow(folder);
    EXPECT_NE(folder.find(L"AppData\\Local"), std::wstring::npos) << win32::narrow(folder);
}

TEST_F(Win32Backend, WindowIsFoundByItsClassAndItsCloseRequestCanKeepItOpen) {
    int close_requests = 0;
    WindowEvents events;
    NativeWindow* shown = nullptr;
    events.close_requested = [&close_requests, &shown] {
        ++close_requests;
        shown->hide();
        return true;
    };
    auto window = create_window(main_spec(), std::move(events));
    ASSERT_TRUE(window) << window.error();
    shown = window->get();
    EXPECT_TRUE((*window)->is_visible());
    EXPECT_EQ((*window)->page_uri(), "http://norvanta.localhost/index.html");

    HWND handle = FindWindowW(win32::widen(WINDOW_CLASS).c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    wchar_t title[64] = {};
    GetWindowTextW(handle, title, 64);
    EXPECT_EQ(win32::narrow(title), "Backend Test");

    SendMessageW(handle, WM_CLOSE, 0, 0);
    EXPECT_EQ(close_requests, 1);
    EXPECT_TRUE((*window)->alive());
    EXPECT_FALSE((*window)->is_visible());
    EXPECT_TRUE(IsWindow(handle));
}

TEST_F(Win32Backend, ShowHideMinimiseAndRestoreChangeTheStateTheWindowReports) {
    auto window = create_window(main_spec(), {});
    ASSERT_TRUE(window) << window.error();
    NativeWindow& w = **window;
    // page_visible: what the web view was told last. A page in a hidden or minimised window is
    // throttled and hears `visibilitychange`.
    struct Step {
        const char* what;
        void (NativeWindow::*action)();
        bool visible;
        bool minimised;
        bool page_visible;
    };
    const Step steps[] = {
        {"hide", &NativeWindow::hide, false, false, false},
        {"hide again", &NativeWindow::hide, false, false, false},
        {"show", &NativeWindow::show, true, false, true},
        {"show again", &NativeWindow::show, true, false, true},
        {"minimise", &NativeWindow::minimise, true, true, false},
        // Showing a minimised window leaves it minimised, and its page hidden.
        {"show while minimised", &NativeWindow::show, true, true, false},
        {"restore", &NativeWindow::restore, true, false, true},
        {"minimise", &NativeWindow::minimise, true, true, false},
        // Focus restores a minimised window.
        {"focus", &NativeWindow::focus, true, false, true},
    };
    for (const auto& step : steps) {
        (w.*step.action)();
        EXPECT_EQ(w.is_visible(), step.visible) << step.what;
        EXPECT_EQ(w.is_minimised(), step.minimised) << step.what;
        EXPECT_EQ(win32::stub_record().visible, step.page_visible) << step.what;
    }
}

TEST_F(Win32Backend, WorkPostedFromAnotherThreadRunsOnTheUiThread) {
    const DWORD ui_thread = GetCurrentThreadId();
    DWORD ran_on = 0;
    run_loop([&] {
        std::thread([&] {
            run_on_ui([&] {
                ran_on = GetCurrentThreadId();
                quit_loop();
            });
        }).detach();
    });
    EXPECT_EQ(ran_on, ui_thread);
}

TEST_F(Win32Backend, TheRegisteredQuitMessageSentToTheWindowClassRequestsTermination) {
    auto window = create_window(main_spec(), {});
    ASSERT_TRUE(window) << window.error();
    const int before = terminate_requests;
    run_loop([] {
        // What the installer does: find the shell by its window class and post the message.
        HWND handle = FindWindowW(win32::widen(WINDOW_CLASS).c_str(), nullptr);
        PostMessageW(handle, RegisterWindowMessageW(win32::widen(QUIT_MESSAGE).c_str()), 0, 0);
    });
    EXPECT_EQ(terminate_requests, before + 1);
}

TEST_F(Win32Backend, TheSessionsEndRequestsTermination) {
    const int before = terminate_requests;
    run_loop([] { PostMessageW(win32::state().message_window, WM_ENDSESSION, TRUE, 0); });
    EXPECT_EQ(terminate_requests, before + 1);
}

TEST_F(Win32Backend, TrayIconIsMadeAndSurvivesATaskbarRestart) {
    TrayOptions options;
    options.id = "tray";
    options.tooltip = "Backend Test";
    options.items = {{"open", "Open Agent"}, {"hide", "Hide"}, {"quit", "Quit"}};
    auto tray = create_tray(options);
    ASSERT_TRUE(tray) << tray.error();
    HWND owner = FindWindowW(L"it.norvanta.backend.test.tray", nullptr);
    ASSERT_NE(owner, nullptr);
    // Explorer's restart broadcast: the icon is added again and nothing fails.
    SendMessageW(owner, win32::state().taskbar_created_message, 0, 0);
    EXPECT_TRUE(IsWindow(owner));
}

// Whether the notification area holds the icon: changing nothing of it succeeds only then.
bool icon_present(HWND owner, UINT id) {
    NOTIFYICONDATAW entry{};
    entry.cbSize = sizeof(entry);
    entry.hWnd = owner;
    entry.uID = id;
    return Shell_NotifyIconW(NIM_MODIFY, &entry) != FALSE;
}

// The icon is deleted and added again when the broadcast comes while it is there. (The ghost that
// adding over it left on Windows does not show under Wine, which drops the icons of a window that
// is destroyed: that part is on the real-machine checklist.)
TEST_F(Win32Backend, TaskbarCreatedWhileTheIconIsThereKeepsTheIcon) {
    TrayOptions options;
    options.id = "tray";
    options.tooltip = "Backend Test";
    auto tray = create_tray(options);
    ASSERT_TRUE(tray) << tray.error();
    HWND owner = nullptr;
    UINT id = 0;
    // The newest icon window of the class is this tray's; its icon has the highest id.
    for (HWND w = FindWindowExW(nullptr, nullptr, L"it.norvanta.backend.test.tray", nullptr);
         w != nullptr; w = FindWindowExW(nullptr, w, L"it.norvanta.backend.test.tray", nullptr)) {
        for (UINT candidate = 1; candidate < 64; ++candidate) {
            if (icon_present(w, candidate) && candidate > id) {
                owner = w;
                id = candidate;
            }
        }
    }
    ASSERT_NE(owner, nullptr) << "the icon was not added";
    // The broadcast while the icon is still there (no restart of Explorer at all).
    SendMessageW(owner, win32::state().taskbar_created_message, 0, 0);
    EXPECT_TRUE(icon_present(owner, id)) << "the icon is gone after the broadcast";
    tray->reset();
    EXPECT_FALSE(icon_present(owner, id)) << "the icon stayed behind";
}

// Icons take straight alpha: a half-transparent pixel keeps its colour, and the transparent
// pixels around an opaque one never darken it when the image is scaled.
TEST_F(Win32Backend, IconsKeepStraightAlphaAtTheSizeTheyAreMadeFor) {
    struct Row {
        const char* what;
        std::vector<std::uint8_t> rgba;
        int width;
        int size;
        std::uint8_t bgra[4];  // every pixel of the result
    };
    const std::vector<std::uint8_t> red_edge = {255, 0, 0, 255, 0,   0, 0, 0,  //
                                                0,   0, 0, 0,   255, 0, 0, 255};
    const Row rows[] = {
        {"half alpha, made smaller", app_icon(), ICON_SIZE, 16, {50, 100, 200, 128}},
        {"half alpha, made larger", app_icon(), ICON_SIZE, 48, {50, 100, 200, 128}},
        {"opaque beside transparent", red_edge, 2, 1, {0, 0, 255, 128}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HICON icon = win32::icon_from_rgba(row.rgba, row.width, row.width, row.size);
        ASSERT_NE(icon, nullptr);
        const IconPixels pixels = read_icon(icon);
        DestroyIcon(icon);
        ASSERT_EQ(pixels.size, row.size);
        for (std::size_t i = 0; i < pixels.bgra.size(); i += 4) {
            ASSERT_EQ(std::vector<int>(pixels.bgra.begin() + static_cast<long>(i),
                                       pixels.bgra.begin() + static_cast<long>(i) + 4),
                      std::vector<int>(row.bgra, row.bgra + 4))
                << "pixel " << i / 4;
        }
    }
}

// The window's icons are made for its monitor's DPI, and again when it moves to another one.
TEST_F(Win32Backend, WindowIconsFollowTheDpiOfTheirMonitor) {
    auto window = create_window(main_spec(), {});
    ASSERT_TRUE(window) << window.error();
    HWND handle = FindWindowW(win32::widen(WINDOW_CLASS).c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    auto icon_size = [handle](WPARAM which) {
        return read_icon(reinterpret_cast<HICON>(SendMessageW(handle, WM_GETICON, which, 0))).size;
    };
    const UINT dpi = GetDpiForWindow(handle);
    EXPECT_EQ(icon_size(ICON_SMALL), GetSystemMetricsForDpi(SM_CXSMICON, dpi));
    EXPECT_EQ(icon_size(ICON_BIG), GetSystemMetricsForDpi(SM_CXICON, dpi));

    RECT suggested{};
    GetWindowRect(handle, &suggested);
    SendMessageW(handle, WM_DPICHANGED, MAKEWPARAM(192, 192), reinterpret_cast<LPARAM>(&suggested));
    EXPECT_EQ(icon_size(ICON_SMALL), GetSystemMetricsForDpi(SM_CXSMICON, 192));
    EXPECT_EQ(icon_size(ICON_BIG), GetSystemMetricsForDpi(SM_CXICON, 192));
    const IconPixels pixels =
        read_icon(reinterpret_cast<HICON>(SendMessageW(handle, WM_GETICON, ICON_SMALL, 0)));
    ASSERT_FALSE(pixels.bgra.empty());
    EXPECT_EQ(std::vector<int>(pixels.bgra.begin(), pixels.bgra.begin() + 4),
              (std::vector<int>{50, 100, 200, 128}));
}

TEST_F(Win32Backend, ATrayIconWhoseBytesDoNotMatchItsSizeIsRefused) {
    TrayOptions options;
    const std::uint8_t bytes[8] = {};
    options.icon_rgba = bytes;
    options.icon_width = 16;
    options.icon_height = 16;
    auto tray = create_tray(options);
    ASSERT_FALSE(tray);
    EXPECT_EQ(tray.error(), "the tray icon's size does not match its bytes");
}

// A hidden top-level window of the class a copy's message window has, made by this process (and
// so by this executable); destroyed with the object.
class MessageWindowOf {
  public:
    explicit MessageWindowOf(const std::string& id) : class_name_(win32::message_window_class(id)) {
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = DefWindowProcW;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = class_name_.c_str();
        RegisterClassExW(&window_class);
        window_ = CreateWindowExW(0, class_name_.c_str(), L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                  nullptr, window_class.hInstance, nullptr);
    }
    ~MessageWindowOf() {
        if (window_ != nullptr) DestroyWindow(window_);
    }
    MessageWindowOf(const MessageWindowOf&) = delete;
    MessageWindowOf& operator=(const MessageWindowOf&) = delete;
    [[nodiscard]] bool made() const { return window_ != nullptr; }

  private:
    std::wstring class_name_;
    HWND window_ = nullptr;
};

SingleInstanceOptions claim_options(std::string id, std::chrono::milliseconds wait,
                                    std::vector<std::string>* lines = nullptr) {
    SingleInstanceOptions options;
    options.id = std::move(id);
    options.activate_other = false;
    options.wait_for_free = wait;
    if (lines != nullptr) {
        options.log = [lines](std::string_view line) { lines->emplace_back(line); };
    }
    return options;
}

// One copy per user: a second claim of the same identifier finds the first (its message window
// runs this executable), after the wait a restarted copy gives the one it replaces; another
// identifier is another application.
TEST(SingleInstance, ASecondClaimFindsTheFirstAfterItsWait) {
    const std::string id = "it.norvanta.test." + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(claim_single_instance(claim_options(id, {})));
    MessageWindowOf first(id);
    ASSERT_TRUE(first.made());
    std::vector<std::string> lines;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(claim_single_instance(claim_options(id, std::chrono::milliseconds(600), &lines)));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(600));
    EXPECT_EQ(lines, std::vector<std::string>{});
    EXPECT_TRUE(claim_single_instance(claim_options(id + ".other", {})));
}

// Another program of the user holds the claim, with a message window of the right class: it is
// no copy of this executable, so this copy runs as the first, says so in its log, and a copy
// after it finds it.
TEST(SingleInstance, AClaimHeldByAnotherProgramIsNotBelieved) {
    const std::string id = "it.norvanta.squat." + std::to_string(GetCurrentProcessId());
    norvanta::os::LaunchOptions launch;
    launch.program = NORVANTA_NAME_SQUATTER;
    launch.args = {id};
    auto squatter = norvanta::os::launch(launch);
    ASSERT_TRUE(squatter) << squatter.error();
    const std::wstring window_class = win32::message_window_class(id);
    bool ready = false;
    for (int i = 0; i < 200 && !ready; ++i) {
        ready = FindWindowExW(nullptr, nullptr, window_class.c_str(), nullptr) != nullptr;
        if (!ready) Sleep(50);
    }
    ASSERT_TRUE(ready) << "the squatter made no window";

    std::vector<std::string> lines;
    EXPECT_TRUE(claim_single_instance(claim_options(id, {}, &lines)));
    EXPECT_EQ(lines, std::vector<std::string>{"The name " + id +
                                              " is held by a program that is not this one; "
                                              "running without it"});

    // Once this copy has its message window, the next one finds it, squatter or not.
    MessageWindowOf ours(id);
    ASSERT_TRUE(ours.made());
    lines.clear();
    EXPECT_FALSE(claim_single_instance(claim_options(id, {}, &lines)));
    EXPECT_EQ(lines, std::vector<std::string>{});
    (void)squatter->kill();
    (void)squatter->wait();
}

}  // namespace
}  // namespace norvanta::framework::backend
