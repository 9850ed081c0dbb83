// One copy per user on Windows: a named mutex whose name carries the user's SID (so another
// account's copy on the same machine never counts), and a registered window message that a later
// copy posts to the first one's hidden message window to ask it to show its window.
//
// Any program of the user can create the mutex, so a later copy believes it only when it finds
// the message window of a process that runs this very executable. Otherwise it runs as the first
// copy, keeping its handle of the mutex, so that a copy after it finds it.
#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "framework/single_instance.h"
#include "framework/win32/win32_backend.h"

namespace norvanta::framework {
namespace {

using clock = std::chrono::steady_clock;

// A first copy takes the mutex before its message window exists (the window comes with the
// backend's start): a later copy looks for the window this long before it counts the mutex's
// holder as a program that is not this one.
constexpr std::chrono::milliseconds WINDOW_GRACE{5000};

// The SID of this process's user as text, or empty when it cannot be read.
std::wstring user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::wstring text;
    std::string buffer(size, '\0');
    if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
        LPWSTR sid = nullptr;
        if (ConvertSidToStringSidW(user->User.Sid, &sid)) {
            text = sid;
            LocalFree(sid);
        }
    }
    CloseHandle(token);
    return text;
}

// The full path of the executable of process `pid`, or nothing when it cannot be read.
std::optional<std::wstring> image_of(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return std::nullopt;
    std::wstring path(32768, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    const BOOL read = QueryFullProcessImageNameW(process, 0, path.data(), &size);
    CloseHandle(process);
    if (!read) return std::nullopt;
    path.resize(size);
    return path;
}

bool same_path(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The first copy's message window: one of the class that runs in a process of this executable.
HWND our_message_window(const std::wstring& window_class) {
    const std::optional<std::wstring> ours = image_of(GetCurrentProcessId());
    if (!ours) return nullptr;
    HWND window = nullptr;
    while ((window = FindWindowExW(nullptr, window, window_class.c_str(), nullptr)) != nullptr) {
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        const std::optional<std::wstring> theirs = image_of(pid);
        if (theirs && same_path(*ours, *theirs)) return window;
    }
    return nullptr;
}

}  // namespace

bool claim_single_instance(SingleInstanceOptions options) {
    auto& state = backend::win32::state();
    const std::wstring id = backend::win32::widen(options.id);
    state.show_message = RegisterWindowMessageW((id + L".show").c_str());
    const std::wstring name = L"Local\\" + id + L"." + user_sid();
    const std::wstring window_class = backend::win32::message_window_class(options.id);

    const auto start = clock::now();
    const auto deadline = start + options.wait_for_free;
    while (true) {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
        // Without a mutex there is no telling: run as always.
        if (mutex == nullptr) break;
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            // Held, deliberately never closed, until this process ends.
            state.on_show = std::move(options.on_activate);
            return true;
        }
        const HWND first = our_message_window(window_class);
        const auto now = clock::now();
        if (first == nullptr && now >= start + WINDOW_GRACE && now >= deadline) {
            // Whoever holds the name is no copy of ours. The handle stays open: a copy started
            // after this one then finds this one.
            if (options.log) {
                options.log("The name " + options.id +
                            " is held by a program that is not this one; running without it");
            }
            state.on_show = std::move(options.on_activate);
            return true;
        }
        CloseHandle(mutex);
        if (first != nullptr && now >= deadline) {
            if (options.activate_other && state.show_message != 0) {
                // The first copy may bring its window to the front: a process in the foreground
                // (this one, just started by the user) may grant that.
                AllowSetForegroundWindow(ASFW_ANY);
                PostMessageW(first, state.show_message, 0, 0);
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(first != nullptr ? 200 : 100));
    }
    state.on_show = std::move(options.on_activate);
    return true;
}

}  // namespace norvanta::framework
