// The Win32 backend under Wine, with a stand-in for the web view: the window's states and close
// request, work posted from another thread, the registered quit message and the session's end,
// and the notification-area icon surviving a taskbar restart.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>

#include "framework/backend.h"
#include "framework/single_instance.h"
#include "framework/tray.h"
#include "framework/ui_thread.h"
#include "framework/win32/win32_backend.h"
#include "tests/win32_backend/stub_web_view.h"

namespace norvanta::framework::backend {
namespace {

constexpr char WINDOW_CLASS[] = "NorvantaBackendTest.Window";
constexpr char QUIT_MESSAGE[] = "NorvantaBackendTest.Quit";

int terminate_requests = 0;

class Win32Backend : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        Settings settings;
        settings.program_id = "it.norvanta.backend.test";
        settings.display_name = "Backend Test";
        settings.window_class = WINDOW_CLASS;
        settings.quit_message = QUIT_MESSAGE;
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
    struct Step {
        const char* what;
        void (NativeWindow::*action)();
        bool visible;
        bool minimised;
    };
    const Step steps[] = {
        {"hide", &NativeWindow::hide, false, false},
        {"hide again", &NativeWindow::hide, false, false},
        {"show", &NativeWindow::show, true, false},
        {"show again", &NativeWindow::show, true, false},
        {"minimise", &NativeWindow::minimise, true, true},
        // Showing a minimised window leaves it minimised.
        {"show while minimised", &NativeWindow::show, true, true},
        {"restore", &NativeWindow::restore, true, false},
        {"minimise", &NativeWindow::minimise, true, true},
        // Focus restores a minimised window.
        {"focus", &NativeWindow::focus, true, false},
    };
    for (const auto& step : steps) {
        (w.*step.action)();
        EXPECT_EQ(w.is_visible(), step.visible) << step.what;
        EXPECT_EQ(w.is_minimised(), step.minimised) << step.what;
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

// One copy per user: a second claim of the same identifier finds the first, after the wait a
// restarted copy gives the one it replaces; another identifier is another application.
TEST(SingleInstance, ASecondClaimFindsTheFirstAfterItsWait) {
    auto options = [](std::string id, std::chrono::milliseconds wait) {
        SingleInstanceOptions options;
        options.id = std::move(id);
        options.activate_other = false;
        options.wait_for_free = wait;
        return options;
    };
    const std::string id = "it.norvanta.test." + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(claim_single_instance(options(id, {})));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(claim_single_instance(options(id, std::chrono::milliseconds(600))));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(600));
    EXPECT_TRUE(claim_single_instance(options(id + ".other", {})));
}

}  // namespace
}  // namespace norvanta::framework::backend
