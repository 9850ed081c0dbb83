// The Win32 backend's window: a top-level window whose client area the web view fills. Closing
// it asks the framework first; the window is placed by the system and sized in logical pixels for
// the monitor it appears on.
#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "framework/backend.h"
#include "framework/text.h"
#include "framework/win32/win32_backend.h"

namespace norvanta::framework::backend {

namespace {

constexpr wchar_t WINDOW_CLASS_SUFFIX[] = L".window";

class Win32WebWindow final : public NativeWindow {
  public:
    explicit Win32WebWindow(WindowEvents events) : events_(std::move(events)) {}

    ~Win32WebWindow() override {
        if (window_ != nullptr) {
            SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
            view_.reset();
            DestroyWindow(window_);
        }
        if (icon_big_) DestroyIcon(icon_big_);
        if (icon_small_) DestroyIcon(icon_small_);
    }

    Status create(const WindowSpec& spec) {
        auto& state = win32::state();
        // Other programs (the installer) find a running copy by this class.
        const std::wstring class_name =
            state.settings.window_class.empty()
                ? win32::widen(state.settings.program_id) + WINDOW_CLASS_SUFFIX
                : win32::widen(state.settings.window_class);
        static bool registered = false;
        if (!registered) {
            WNDCLASSEXW window_class{};
            window_class.cbSize = sizeof(window_class);
            window_class.lpfnWndProc = &Win32WebWindow::window_proc;
            window_class.hInstance = state.instance;
            window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
            window_class.hIcon = state.icon_large;
            window_class.hIconSm = state.icon_small;
            window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
            window_class.lpszClassName = class_name.c_str();
            if (RegisterClassExW(&window_class) == 0) {
                return std::unexpected(win32::system_error_text(GetLastError()));
            }
            registered = true;
        }
        DWORD style = WS_OVERLAPPEDWINDOW;
        if (!spec.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
        style_ = style;
        // Created hidden at the system's position; sized once the monitor's DPI is known.
        window_ = CreateWindowExW(0, class_name.c_str(), win32::widen(spec.title).c_str(), style,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                  nullptr, nullptr, state.instance, this);
        if (window_ == nullptr) {
            return std::unexpected(win32::system_error_text(GetLastError()));
        }
        logical_width_ = spec.width;
        logical_height_ = spec.height;
        apply_logical_size(GetDpiForWindow(window_));
        set_icons(GetDpiForWindow(window_));
        // The quit message stays closed to senders of a lower integrity level: the setup that
        // sends it runs at the user's own level, and nothing less may end this program.

        spec_ = spec;
        if (spec.with_view) {
            if (auto made = make_view(); !made) return made;
        }
        if (spec.visible) {
            ShowWindow(window_, SW_SHOWNORMAL);
            UpdateWindow(window_);
        }
        return {};
    }

    bool alive() const override { return window_ != nullptr; }

    void show() override {
        if (window_ == nullptr) return;
        if (!view_) {
            // The window is shown all the same: a blank window says more than none, and the
            // log says why.
            if (auto made = make_view(); !made) {
                if (auto& log = win32::state().hooks.log) {
                    log(fill("The web view could not be created; the window stays blank: {}",
                             made.error()));
                }
            }
        }
        // A minimised window stays minimised: showing it does not restore it.
        ShowWindow(window_, IsIconic(window_) ? SW_SHOWMINNOACTIVE : SW_SHOW);
        // A window that stays minimised keeps its page hidden (throttled, `visibilitychange`).
        if (view_ && !IsIconic(window_)) view_->set_visible(true);
    }

    void hide() override {
        if (window_ == nullptr) return;
        ShowWindow(window_, SW_HIDE);
        if (view_) view_->set_visible(false);
    }

    void focus() override {
        if (window_ == nullptr || !IsWindowVisible(window_)) return;
        if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
        SetForegroundWindow(window_);
        SetFocus(window_);
        // Focus on our window alone stays outside the engine's child window.
        if (view_) view_->focus();
    }

    void minimise() override {
        if (window_) ShowWindow(window_, SW_MINIMIZE);
    }

    void restore() override {
        if (window_) ShowWindow(window_, SW_RESTORE);
    }

    bool is_visible() const override { return window_ != nullptr && IsWindowVisible(window_); }

    bool is_minimised() const override { return window_ != nullptr && IsIconic(window_); }

    void load_url(const std::string& url) override {
        if (view_) view_->load_url(url);
    }

    void evaluate_script(const std::string& script) override {
        if (view_) view_->evaluate_script(script);
    }

    std::string page_uri() const override { return view_ ? view_->page_uri() : std::string(); }

    bool has_view() const override { return view_ != nullptr; }

    void release_view() override { view_.reset(); }

    void idle_hint() override {
        if (view_) view_->idle_hint();
    }

  private:
    Status make_view() {
        win32::WebViewEvents view_events;
        view_events.message = [this](std::string_view uri, std::string_view text) {
            auto& hooks = win32::state().hooks;
            if (hooks.message) hooks.message(*this, uri, text);
        };
        view_events.page_committed = [this] {
            if (events_.page_committed) events_.page_committed();
        };
        auto view = win32::create_web_view(window_, spec_, std::move(view_events));
        if (!view) return std::unexpected(view.error());
        view_ = std::move(*view);
        fit_view();
        if (events_.view_created) events_.view_created();
        return {};
    }

    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<Win32WebWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self != nullptr) {
            if (auto handled = self->handle(message, wparam, lparam)) return *handled;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    std::optional<LRESULT> handle(UINT message, WPARAM wparam, LPARAM lparam) {
        switch (message) {
            case WM_CLOSE:
                if (events_.close_requested && events_.close_requested()) return 0;
                DestroyWindow(window_);
                return 0;
            case WM_DESTROY:
                view_.reset();
                window_ = nullptr;
                if (events_.destroyed) events_.destroyed();
                return 0;
            case WM_SIZE:
                fit_view();
                if (view_) view_->set_visible(wparam != SIZE_MINIMIZED && IsWindowVisible(window_));
                return 0;
            case WM_SETFOCUS:
                // Activation gives our window the focus; the page is where it belongs.
                if (view_) view_->focus();
                return 0;
            case WM_MOVE:
            case WM_MOVING:
                if (view_) view_->parent_moved();
                return std::nullopt;
            case WM_DPICHANGED: {
                set_icons(HIWORD(wparam));
                // The system's suggestion keeps the logical size on the new monitor.
                const auto* suggested = reinterpret_cast<const RECT*>(lparam);
                SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                             suggested->right - suggested->left, suggested->bottom - suggested->top,
                             SWP_NOZORDER | SWP_NOACTIVATE);
                return 0;
            }
            default:
                if (message != 0 && message == win32::state().quit_message) {
                    win32::request_terminate();
                    return 0;
                }
                if (message == win32::state().taskbar_created_message) {
                    win32::notify_taskbar_created();
                }
                return std::nullopt;
        }
    }

    void apply_logical_size(UINT dpi) {
        RECT frame{0, 0, MulDiv(logical_width_, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
                   MulDiv(logical_height_, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
        AdjustWindowRectExForDpi(&frame, style_, FALSE, 0, dpi);
        SetWindowPos(window_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    // The title bar's and the taskbar's icons, made for `dpi` from the application's image, so
    // that the system never scales them.
    void set_icons(UINT dpi) {
        const auto& settings = win32::state().settings;
        if (window_ == nullptr || settings.icon_rgba.empty()) return;
        HICON big =
            win32::icon_from_rgba(settings.icon_rgba, settings.icon_size, settings.icon_size,
                                  GetSystemMetricsForDpi(SM_CXICON, dpi));
        HICON little =
            win32::icon_from_rgba(settings.icon_rgba, settings.icon_size, settings.icon_size,
                                  GetSystemMetricsForDpi(SM_CXSMICON, dpi));
        SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
        SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(little));
        // The window no longer uses the old ones.
        if (icon_big_) DestroyIcon(icon_big_);
        if (icon_small_) DestroyIcon(icon_small_);
        icon_big_ = big;
        icon_small_ = little;
    }

    void fit_view() {
        if (window_ == nullptr || !view_) return;
        RECT client{};
        GetClientRect(window_, &client);
        view_->resize(client);
    }

    WindowEvents events_;
    WindowSpec spec_;  // the view is made from it at the first show and after a release
    HWND window_ = nullptr;
    DWORD style_ = 0;
    int logical_width_ = 0;
    int logical_height_ = 0;
    std::unique_ptr<win32::WebView> view_;
    HICON icon_big_ = nullptr;
    HICON icon_small_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec, WindowEvents events) {
    auto window = std::make_unique<Win32WebWindow>(std::move(events));
    if (auto created = window->create(spec); !created) return std::unexpected(created.error());
    return window;
}

}  // namespace norvanta::framework::backend
