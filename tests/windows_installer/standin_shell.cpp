// A stand-in for the Windows shell in the setup and update tests: it has the shell's hidden main
// window and answers the registered quit message as the shell does, by stopping its agent and
// exiting 0. It records every start (the version in its backend\version.json, its folder and its
// arguments) and every quit in the file named by NORVANTA_TEST_LOG. What it does with its agent
// is linked in beside it (standin_shell.h). With NORVANTA_TEST_IGNORE_QUIT set it plays a shell
// that hangs: it records the quit message and stays. NORVANTA_TEST_WINDOW_DELAY_MS plays a shell
// that is still starting: its window comes that much later.
#include "standin_shell.h"

#include <windows.h>

#include <string>

#include "config/windows_integration.h"

namespace norvanta::standin {

void record(const std::wstring& line) {
    wchar_t path[MAX_PATH];
    if (!GetEnvironmentVariableW(L"NORVANTA_TEST_LOG", path, MAX_PATH)) return;
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    std::wstring text = line + L"\n";
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8.data(), size, nullptr, nullptr);
    DWORD written = 0;
    WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size() - 1), &written, nullptr);
    CloseHandle(file);
}

}  // namespace norvanta::standin

namespace {

using norvanta::standin::record;

UINT quit_message = 0;
bool ignore_quit = false;
std::wstring version;

// The bundle's version.json, whitespace and all removed but the text between its quotes.
std::wstring read_version(const std::wstring& folder) {
    HANDLE file = CreateFileW((folder + L"\\backend\\version.json").c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return L"unknown";
    char buffer[256] = {};
    DWORD size = 0;
    ReadFile(file, buffer, sizeof buffer - 1, &size, nullptr);
    CloseHandle(file);
    std::string text(buffer, size);
    // {"version":"2.4.15"}: the last quoted value.
    auto end = text.rfind('"');
    auto begin = end == std::string::npos ? end : text.rfind('"', end - 1);
    if (begin == std::string::npos) return L"unknown";
    return std::wstring(text.begin() + static_cast<long>(begin) + 1,
                        text.begin() + static_cast<long>(end));
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == quit_message && quit_message != 0) {
        if (ignore_quit) {
            record(L"ignored quit " + version);
            return 0;
        }
        record(L"quit " + version);
        norvanta::standin::stop_agent();
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

std::wstring own_folder() {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\'));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR arguments, int) {
    const std::wstring folder = own_folder();
    version = read_version(folder);
    ignore_quit = GetEnvironmentVariableW(L"NORVANTA_TEST_IGNORE_QUIT", nullptr, 0) > 0;
    record(L"started " + version + L" in " + folder + L" args [" + arguments + L"]");
    norvanta::standin::start_agent(folder);
    wchar_t delay[16] = {};
    if (GetEnvironmentVariableW(L"NORVANTA_TEST_WINDOW_DELAY_MS", delay, 16) > 0) {
        Sleep(static_cast<DWORD>(_wtoi(delay)));
    }

    quit_message = RegisterWindowMessageW(norvanta::config::kShellQuitMessage);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = instance;
    window_class.lpszClassName = norvanta::config::kShellWindowClass;
    if (!RegisterClassW(&window_class)) return 101;
    HWND window = CreateWindowExW(0, norvanta::config::kShellWindowClass, L"Norvanta Labels Agent",
                                  WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 560, 720,
                                  nullptr, nullptr, instance, nullptr);
    if (!window) return 101;
    record(L"ready " + version);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    DestroyWindow(window);
    return 0;
}
