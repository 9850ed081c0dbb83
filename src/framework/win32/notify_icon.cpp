// The Win32 backend's tray: a notification-area icon (Shell_NotifyIconW, version 4) with its
// pop-up menu, owned by a hidden window of its own. Explorer's TaskbarCreated broadcast adds the
// icon again, which also covers a first add that failed because no taskbar was up yet (a start
// at sign-in): that is no failure of start-up.
#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <windowsx.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "framework/tray.h"
#include "framework/tray_host.h"
#include "framework/win32/win32_backend.h"

namespace norvanta::framework {

namespace {

constexpr wchar_t TRAY_CLASS_SUFFIX[] = L".tray";
constexpr UINT FIRST_MENU_COMMAND = backend::win32::TRAY_FIRST_MENU_COMMAND;

std::atomic<UINT> next_icon_id{1};

}  // namespace

HMENU backend::win32::tray_popup_menu(std::span<const TrayMenuItem> items) {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const TrayMenuItem& item = items[i];
        if (!item.visible) continue;
        if (!AppendMenuW(menu, MF_STRING | (item.enabled ? 0u : static_cast<UINT>(MF_GRAYED)),
                         TRAY_FIRST_MENU_COMMAND + i, widen(item.label).c_str())) {
            DestroyMenu(menu);
            return nullptr;
        }
    }
    return menu;
}

struct Tray::Impl {
    TrayOptions options;
    std::string name;
    HWND window = nullptr;
    UINT icon_id = 0;
    HICON icon = nullptr;
    TrayBadge badge = TrayBadge::None;
    bool added = false;

    ~Impl() {
        remove();
        if (window) DestroyWindow(window);
        if (icon) DestroyIcon(icon);
    }

    NOTIFYICONDATAW data() const {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof(data);
        data.hWnd = window;
        data.uID = icon_id;
        return data;
    }

    // Adds the icon; false when the shell has no taskbar to take it yet.
    bool add() {
        NOTIFYICONDATAW entry = data();
        entry.uFlags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | (icon ? NIF_ICON : 0);
        entry.uCallbackMessage = backend::win32::NOTIFY_ICON_MESSAGE;
        entry.hIcon = icon;
        const std::wstring tip = backend::win32::widen(options.tooltip);
        wcsncpy_s(entry.szTip, tip.c_str(), _TRUNCATE);
        if (!Shell_NotifyIconW(NIM_ADD, &entry)) {
            added = false;
            return false;
        }
        entry.uVersion = NOTIFYICON_VERSION_4;
        Shell_NotifyIconW(NIM_SETVERSION, &entry);
        added = true;
        return true;
    }

    // The icon at the small-icon size of the DPI the taskbar shows it at (that of this window's
    // monitor), made again when the taskbar comes back, which it also does after a DPI change.
    void make_icon() {
        if (options.icon_rgba.empty()) return;
        const int size = GetSystemMetricsForDpi(SM_CXSMICON, GetDpiForWindow(window));
        HICON made = backend::win32::icon_from_rgba(options.icon_rgba, options.icon_width,
                                                    options.icon_height, size, badge);
        if (made == nullptr) return;
        if (icon) DestroyIcon(icon);
        icon = made;
    }

    void remove() {
        if (!added) return;
        NOTIFYICONDATAW entry = data();
        Shell_NotifyIconW(NIM_DELETE, &entry);
        added = false;
    }

    void show_menu(POINT at) {
        HMENU menu = backend::win32::tray_popup_menu(options.items);
        if (menu == nullptr) return;
        if (options.on_menu_opening) options.on_menu_opening();
        // The owner must be the foreground window, or the menu does not close when the user
        // clicks elsewhere. A window of this thread already in front (the left click has just
        // brought the main window forward) owns the menu itself and so keeps the focus once the
        // menu closes; otherwise the icon's hidden window comes forward for it.
        HWND owner = GetForegroundWindow();
        if (owner == nullptr || GetWindowThreadProcessId(owner, nullptr) != GetCurrentThreadId()) {
            owner = window;
            SetForegroundWindow(owner);
        }
        const UINT command = static_cast<UINT>(TrackPopupMenuEx(
            menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, owner, nullptr));
        PostMessageW(owner, WM_NULL, 0, 0);
        DestroyMenu(menu);
        if (command >= FIRST_MENU_COMMAND && command - FIRST_MENU_COMMAND < options.items.size() &&
            options.items[command - FIRST_MENU_COMMAND].enabled && options.on_menu) {
            options.on_menu(options.items[command - FIRST_MENU_COMMAND].id);
        }
    }

    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == backend::win32::NOTIFY_ICON_MESSAGE) {
            // Version 4: the event is in the low word of lParam, the pointer in wParam.
            const POINT at{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)};
            switch (LOWORD(lparam)) {
                case WM_LBUTTONUP:
                case NIN_KEYSELECT:
                    // A left release, or Enter or Space on the icon focused from the keyboard,
                    // shows the window and then, as on the right button, opens the menu at the
                    // pointer (at the icon for the keyboard).
                    if (options.on_activate) options.on_activate();
                    show_menu(at);
                    return 0;
                case WM_CONTEXTMENU:
                    show_menu(at);
                    return 0;
                case NIN_BALLOONUSERCLICK:
                    if (options.on_notification_click) options.on_notification_click();
                    return 0;
                default:
                    return 0;
            }
        }
        if (message == backend::win32::state().taskbar_created_message) {
            // The broadcast also comes while the icon is still there (the taskbar's DPI changed,
            // or another program sent it): adding it again over itself fails and would leave a
            // ghost that nothing removes, so it is deleted first.
            remove();
            make_icon();
            add();
            return 0;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self == nullptr || self->window == nullptr) {
            return DefWindowProcW(window, message, wparam, lparam);
        }
        return self->handle(message, wparam, lparam);
    }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

const std::string& Tray::bus_name() const {
    return impl_->name;
}

void Tray::set_tooltip(std::string tooltip) {
    impl_->options.tooltip = std::move(tooltip);
    if (!impl_->added) return;  // TaskbarCreated adds the icon with the new text
    NOTIFYICONDATAW entry = impl_->data();
    entry.uFlags = NIF_TIP | NIF_SHOWTIP;
    const std::wstring tip = backend::win32::widen(impl_->options.tooltip);
    wcsncpy_s(entry.szTip, tip.c_str(), _TRUNCATE);
    Shell_NotifyIconW(NIM_MODIFY, &entry);
}

void Tray::set_state(TrayBadge badge, bool) {
    // The notification area has no attention state of its own: the badge says it.
    if (impl_->badge == badge) return;
    impl_->badge = badge;
    impl_->make_icon();
    if (!impl_->added || impl_->icon == nullptr) return;  // TaskbarCreated adds the new icon
    NOTIFYICONDATAW entry = impl_->data();
    entry.uFlags = NIF_ICON;
    entry.hIcon = impl_->icon;
    Shell_NotifyIconW(NIM_MODIFY, &entry);
}

void Tray::set_item_visible(std::string_view id, bool visible) {
    // The menu is built at each opening, from these items.
    for (auto& item : impl_->options.items) {
        if (item.id == id) item.visible = visible;
    }
}

void Tray::notify(std::string title, std::string text) {
    if (!impl_->added) return;  // no taskbar: nowhere to show a balloon
    NOTIFYICONDATAW entry = impl_->data();
    entry.uFlags = NIF_INFO;
    entry.dwInfoFlags = NIIF_INFO;
    wcsncpy_s(entry.szInfoTitle, backend::win32::widen(title).c_str(), _TRUNCATE);
    wcsncpy_s(entry.szInfo, backend::win32::widen(text).c_str(), _TRUNCATE);
    Shell_NotifyIconW(NIM_MODIFY, &entry);
}

Result<std::unique_ptr<Tray>> create_tray(TrayOptions options) {
    auto& state = backend::win32::state();
    const auto pixels = static_cast<std::size_t>(options.icon_width) *
                        static_cast<std::size_t>(options.icon_height) * 4;
    if (!options.icon_rgba.empty() && options.icon_rgba.size() != pixels) {
        return std::unexpected(std::string("the tray icon's size does not match its bytes"));
    }
    auto impl = std::make_unique<Tray::Impl>();
    impl->options = std::move(options);
    impl->icon_id = next_icon_id++;
    impl->name = "notify-icon-" + std::to_string(GetCurrentProcessId()) + "-" +
                 std::to_string(impl->icon_id);

    const std::wstring class_name =
        backend::win32::widen(state.settings.program_id) + TRAY_CLASS_SUFFIX;
    static bool registered = false;
    if (!registered) {
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof(window_class);
        window_class.lpfnWndProc = &Tray::Impl::window_proc;
        window_class.hInstance = state.instance;
        window_class.lpszClassName = class_name.c_str();
        if (RegisterClassExW(&window_class) == 0) {
            return std::unexpected(backend::win32::system_error_text(GetLastError()));
        }
        registered = true;
    }
    // A hidden top-level window: TaskbarCreated is broadcast to top-level windows only.
    impl->window = CreateWindowExW(0, class_name.c_str(), L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                   nullptr, state.instance, impl.get());
    if (impl->window == nullptr) {
        return std::unexpected(backend::win32::system_error_text(GetLastError()));
    }
    ChangeWindowMessageFilterEx(impl->window, state.taskbar_created_message, MSGFLT_ALLOW, nullptr);
    impl->make_icon();
    // No taskbar yet is no failure: TaskbarCreated adds the icon when Explorer is up.
    impl->add();
    return std::make_unique<Tray>(std::move(impl));
}

// Explorer's notification area takes icons whenever its taskbar window exists.
void watch_tray_host(std::function<void(bool present)> on_change) {
    if (!on_change) return;
    backend::win32::add_taskbar_listener([on_change] { on_change(true); });
}

bool tray_host_present() {
    return FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr;
}

}  // namespace norvanta::framework
