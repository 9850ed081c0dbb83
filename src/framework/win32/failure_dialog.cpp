// The start failure as a task dialog (a message box where the common controls offer none), run
// in the dialog's own modal loop.
#include <windows.h>
// After windows.h, which they need.
#include <commctrl.h>
#include <shellapi.h>

#include <string>
#include <string_view>

#include "framework/failure_dialog.h"
#include "framework/win32/win32_backend.h"

namespace norvanta::framework {
namespace {

constexpr int OPEN_LOGS_BUTTON = 100;
// The web engine's own failure, as its adapter words it: the dialog adds where to get it.
constexpr std::string_view RUNTIME_MISSING = "WebView2 runtime is not installed";
// The installer says the same when it finds no runtime.
constexpr wchar_t RUNTIME_HELP[] =
    L"Norvanta Labels Agent needs the Microsoft Edge WebView2 Runtime, which is not installed on "
    L"this computer. Install it from <a "
    L"href=\"https://go.microsoft.com/fwlink/p/?LinkId=2124703\">https://go.microsoft.com/fwlink/"
    L"p/?LinkId=2124703</a> and start Norvanta Labels Agent again.";

HWND open_dialog = nullptr;

struct Context {
    const FailureDialogOptions* options;
};

using TaskDialogFunction = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// Only version 6 of the common controls has task dialogs; the program's manifest asks for it.
// Looked up at run time, so that a program without that manifest still starts, with a message
// box instead.
TaskDialogFunction task_dialog_function() {
    HMODULE controls = LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (controls == nullptr) return nullptr;
    return reinterpret_cast<TaskDialogFunction>(
        reinterpret_cast<void*>(GetProcAddress(controls, "TaskDialogIndirect")));
}

// A later copy's request to be shown is broadcast to top-level windows. When the failure came
// before the program's message window existed, this hidden one takes it for the dialog.
LRESULT CALLBACK show_receiver_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    const UINT show = backend::win32::state().show_message;
    if (show != 0 && message == show) {
        raise_failure_dialog();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

HWND make_show_receiver() {
    auto& state = backend::win32::state();
    if (state.message_window != nullptr || state.show_message == 0) return nullptr;
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = show_receiver_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"NorvantaFailureDialogReceiver";
    RegisterClassExW(&window_class);
    return CreateWindowExW(0, window_class.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                           nullptr, window_class.hInstance, nullptr);
}

HRESULT CALLBACK on_dialog(HWND window, UINT notification, WPARAM wparam, LPARAM lparam,
                           LONG_PTR data) {
    const auto* context = reinterpret_cast<const Context*>(data);
    switch (notification) {
        case TDN_CREATED:
            open_dialog = window;
            SetForegroundWindow(window);
            return S_OK;
        case TDN_DESTROYED:
            open_dialog = nullptr;
            return S_OK;
        case TDN_BUTTON_CLICKED:
            if (static_cast<int>(wparam) == OPEN_LOGS_BUTTON) {
                if (context->options->open_logs_folder) context->options->open_logs_folder();
                return S_FALSE;  // the dialog stays open
            }
            return S_OK;
        case TDN_HYPERLINK_CLICKED:
            ShellExecuteW(window, L"open", reinterpret_cast<LPCWSTR>(lparam), nullptr, nullptr,
                          SW_SHOWNORMAL);
            return S_OK;
        case TDN_TIMER:
            if (context->options->close_after &&
                static_cast<long long>(wparam) >= context->options->close_after->count()) {
                PostMessageW(window, TDM_CLICK_BUTTON, IDCLOSE, 0);
            }
            return S_OK;
        default:
            return S_OK;
    }
}

}  // namespace

bool show_failure_dialog(const FailureDialogOptions& options) {
    const std::wstring title = backend::win32::widen(options.title);
    const std::wstring text = backend::win32::widen(options.text);
    std::wstring content = backend::win32::widen(options.detail);
    const bool runtime_missing = options.text.find(RUNTIME_MISSING) != std::string::npos;
    if (runtime_missing) content = std::wstring(RUNTIME_HELP) + L"\n\n" + content;

    TASKDIALOG_BUTTON buttons[2];
    UINT count = 0;
    if (options.open_logs_folder) buttons[count++] = {OPEN_LOGS_BUTTON, L"Open logs folder"};
    buttons[count++] = {IDCLOSE, L"Close"};

    Context context{&options};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof(config);
    config.hInstance = GetModuleHandleW(nullptr);
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_ENABLE_HYPERLINKS |
                     (options.close_after ? TDF_CALLBACK_TIMER : 0);
    config.pszWindowTitle = title.c_str();
    config.pszMainIcon = TD_ERROR_ICON;
    config.pszMainInstruction = text.c_str();
    config.pszContent = content.c_str();
    config.cButtons = count;
    config.pButtons = buttons;
    config.nDefaultButton = IDCLOSE;
    config.pfCallback = on_dialog;
    config.lpCallbackData = reinterpret_cast<LONG_PTR>(&context);
    HWND receiver = make_show_receiver();
    int pressed = 0;
    const TaskDialogFunction task_dialog = task_dialog_function();
    const bool shown =
        task_dialog != nullptr && SUCCEEDED(task_dialog(&config, &pressed, nullptr, nullptr));
    if (receiver != nullptr) DestroyWindow(receiver);
    if (shown) return true;

    // No task dialog (common controls of an old version): a plain message box, whose buttons
    // cannot be named, says the same without the folder button. Its modal loop dispatches the
    // thread's timer, which closes it when asked to.
    const UINT_PTR timer =
        options.close_after ? SetTimer(nullptr, 0, static_cast<UINT>(options.close_after->count()),
                                       [](HWND, UINT, UINT_PTR, DWORD) {
                                           EnumThreadWindows(
                                               GetCurrentThreadId(),
                                               [](HWND window, LPARAM) -> BOOL {
                                                   wchar_t name[16] = {};
                                                   GetClassNameW(window, name, 16);
                                                   if (std::wstring_view(name) == L"#32770") {
                                                       PostMessageW(window, WM_CLOSE, 0, 0);
                                                   }
                                                   return TRUE;
                                               },
                                               0);
                                       })
                            : 0;
    std::wstring message = text + L"\n\n" + content;
    MessageBoxW(nullptr, message.c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    if (timer != 0) KillTimer(nullptr, timer);
    return true;
}

void raise_failure_dialog() {
    if (open_dialog != nullptr) SetForegroundWindow(open_dialog);
}

}  // namespace norvanta::framework
