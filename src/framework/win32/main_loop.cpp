// The Win32 backend's event loop: start, the message window that receives posted tasks and the
// requests to end (the registered quit message, the session's end), the loop itself, and
// restarting this program.
#include <windows.h>
// After windows.h, which they need.
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "framework/backend.h"
#include "framework/icon_badge.h"
#include "framework/text.h"
#include "framework/ui_thread.h"
#include "framework/win32/win32_backend.h"

namespace norvanta::framework {

void run_on_ui(std::function<void()> task) {
    auto& state = backend::win32::state();
    if (GetCurrentThreadId() == state.ui_thread || state.message_window == nullptr) {
        task();
        return;
    }
    auto boxed = std::make_unique<std::function<void()>>(std::move(task));
    if (PostMessageW(state.message_window, backend::win32::RUN_TASK_MESSAGE, 0,
                     reinterpret_cast<LPARAM>(boxed.get()))) {
        boxed.release();  // the message window owns it now
    }
}

}  // namespace norvanta::framework

namespace norvanta::framework::backend {

namespace win32 {

State& state() {
    static State instance;
    return instance;
}

std::wstring message_window_class(std::string_view program_id) {
    return widen(program_id) + L".messages";
}

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

std::string system_error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length ? std::wstring(buffer, length) : std::wstring();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.pop_back();
    }
    return fill("{} (os error {})", narrow(text), code);
}

HICON icon_from_rgba(std::span<const std::uint8_t> rgba, int width, int height, int shown_size,
                     TrayBadge badge) {
    if (width <= 0 || height <= 0 || shown_size <= 0 ||
        rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
        return nullptr;
    }
    // Made at the size the shell shows, so that the system never scales it (its scaling of an
    // icon with alpha is coarse). A top-down 32-bit DIB of straight BGRA, as CreateIconIndirect
    // takes it: premultiplied colours would come out dark at every anti-aliased edge.
    // The badge is drawn at the shown size too, so that it stays sharp at 16 pixels.
    std::vector<std::uint8_t> pixels = badged_icon(rgba, width, height, shown_size, badge);
    for (std::size_t at = 0; at + 3 < pixels.size(); at += 4) std::swap(pixels[at], pixels[at + 2]);
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof(header);
    header.bV5Width = shown_size;
    header.bV5Height = -shown_size;
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                      DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (colour == nullptr) return nullptr;
    std::memcpy(bits, pixels.data(), pixels.size());
    // The mask is unused with an alpha channel, but must exist: all zero (opaque everywhere).
    const std::size_t mask_stride = static_cast<std::size_t>((shown_size + 15) / 16 * 2);
    const std::vector<std::uint8_t> mask_bits(mask_stride * static_cast<std::size_t>(shown_size),
                                              0);
    HBITMAP mask = CreateBitmap(shown_size, shown_size, 1, 1, mask_bits.data());
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = colour;
    info.hbmMask = mask;
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(colour);
    DeleteObject(mask);
    return icon;
}

namespace {

std::vector<std::function<void()>>& taskbar_listeners() {
    static std::vector<std::function<void()>> listeners;
    return listeners;
}

LRESULT CALLBACK message_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == RUN_TASK_MESSAGE) {
        std::unique_ptr<std::function<void()>> task(
            reinterpret_cast<std::function<void()>*>(lparam));
        if (task && *task) (*task)();
        return 0;
    }
    if (message == WM_ENDSESSION && wparam == TRUE) {
        request_terminate();
        return 0;
    }
    if (message != 0 && message == state().show_message) {
        if (state().on_show) state().on_show();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

std::wstring user_data_folder(const std::string& program_id) {
    // The per-user Local Application Data folder, keyed by the application identifier: never
    // beside the executable, never inside the agent's install root.
    PWSTR base = nullptr;
    std::wstring folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &base))) {
        folder = std::wstring(base) + L"\\" + widen(program_id);
    }
    CoTaskMemFree(base);
    return folder;
}

}  // namespace

void request_terminate() {
    // Like SIGTERM on Linux: the application ends as its tray "Quit" does.
    if (state().hooks.terminate) state().hooks.terminate();
}

void add_taskbar_listener(std::function<void()> listener) {
    taskbar_listeners().push_back(std::move(listener));
}

void notify_taskbar_created() {
    for (auto& listener : taskbar_listeners()) listener();
}

bool pump_until(const bool& done) {
    return pump_for(done, std::chrono::milliseconds::max());
}

bool pump_for(const bool& done, std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    const bool bounded = limit != std::chrono::milliseconds::max();
    // A thread timer wakes the wait now and then, so that the limit is seen without a message.
    const UINT_PTR ticker = bounded ? SetTimer(nullptr, 0, 50, nullptr) : 0;
    struct StopTicker {
        UINT_PTR id;
        ~StopTicker() {
            if (id) KillTimer(nullptr, id);
        }
    } stop{ticker};
    MSG message;
    while (!done) {
        if (bounded && std::chrono::steady_clock::now() - start >= limit) return true;
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            // A quit (the tray's, the quit message's, the session's end) came during the wait:
            // it belongs to the main loop, which would otherwise never see it.
            PostQuitMessage(static_cast<int>(message.wParam));
            return false;
        }
        if (got < 0) return false;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return true;
}

}  // namespace win32

Status start(Settings settings, Hooks hooks) {
    auto& state = win32::state();
    state.settings = std::move(settings);
    state.hooks = std::move(hooks);
    state.instance = GetModuleHandleW(nullptr);
    state.ui_thread = GetCurrentThreadId();
    // The manifest asks for per-monitor v2 awareness too; this covers a copy started without it.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com)) {
        return std::unexpected(win32::system_error_text(static_cast<DWORD>(com)));
    }

    // The web engine first: without it there is no program to show, and its absence (no runtime
    // installed) is the failure a user can act on, so it is the one reported.
    const std::wstring data_folder = win32::user_data_folder(state.settings.program_id);
    if (data_folder.empty()) {
        return std::unexpected(std::string("unknown path"));
    }
    if (auto engine = win32::start_web_engine(data_folder); !engine) return engine;

    if (!state.settings.quit_message.empty()) {
        state.quit_message =
            RegisterWindowMessageW(win32::widen(state.settings.quit_message).c_str());
    }
    state.taskbar_created_message = RegisterWindowMessageW(L"TaskbarCreated");

    const std::wstring class_name = win32::message_window_class(state.settings.program_id);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = win32::message_window_proc;
    window_class.hInstance = state.instance;
    window_class.lpszClassName = class_name.c_str();
    if (RegisterClassExW(&window_class) == 0) {
        return std::unexpected(win32::system_error_text(GetLastError()));
    }
    // A hidden top-level window rather than a message-only one: WM_ENDSESSION reaches top-level
    // windows only.
    state.message_window = CreateWindowExW(0, class_name.c_str(), L"", WS_OVERLAPPED, 0, 0, 0, 0,
                                           nullptr, nullptr, state.instance, nullptr);
    if (state.message_window == nullptr) {
        return std::unexpected(win32::system_error_text(GetLastError()));
    }

    // The class's icons, for the system's DPI; each window sets its own for its monitor's.
    const UINT dpi = GetDpiForSystem();
    const int large = GetSystemMetricsForDpi(SM_CXICON, dpi);
    const int small = GetSystemMetricsForDpi(SM_CXSMICON, dpi);
    state.icon_large = win32::icon_from_rgba(state.settings.icon_rgba, state.settings.icon_size,
                                             state.settings.icon_size, large);
    state.icon_small = win32::icon_from_rgba(state.settings.icon_rgba, state.settings.icon_size,
                                             state.settings.icon_size, small);
    return {};
}

void run_loop(std::function<void()> ready) {
    auto& state = win32::state();
    state.loop_running = true;
    // Nothing is dispatched before the startup windows exist.
    if (ready) ready();
    MSG message;
    while (state.loop_running && GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    state.loop_running = false;
}

void quit_loop() {
    auto& state = win32::state();
    state.loop_running = false;
    PostQuitMessage(0);
}

void flush_display() {
    GdiFlush();
}

std::string page_post_function() {
    return win32::web_view_post_function();
}

Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
    // The arguments are plain words ("--background"); none needs quoting.
    std::wstring command_line = L"\"" + program.wstring() + L"\"";
    for (const auto& arg : args) command_line += L" " + win32::widen(arg);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS, nullptr, nullptr, &startup, &process)) {
        return std::unexpected(
            fill("cannot restart: {}", win32::system_error_text(GetLastError())));
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

}  // namespace norvanta::framework::backend
