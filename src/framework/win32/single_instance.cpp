// One copy per user on Windows: a named mutex whose name carries the user's SID (so another
// account's copy on the same machine never counts), and a registered window message that a later
// copy broadcasts to ask the first one to show its window.
#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "framework/single_instance.h"
#include "framework/win32/win32_backend.h"

namespace norvanta::framework {
namespace {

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

}  // namespace

bool claim_single_instance(SingleInstanceOptions options) {
    auto& state = backend::win32::state();
    const std::wstring id = backend::win32::widen(options.id);
    state.show_message = RegisterWindowMessageW((id + L".show").c_str());
    const std::wstring name = L"Local\\" + id + L"." + user_sid();

    const auto deadline = std::chrono::steady_clock::now() + options.wait_for_free;
    while (true) {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
        // Without a mutex there is no telling: run as always.
        if (mutex == nullptr) break;
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            // Held, deliberately never closed, until this process ends.
            state.on_show = std::move(options.on_activate);
            return true;
        }
        CloseHandle(mutex);
        if (std::chrono::steady_clock::now() >= deadline) {
            if (options.activate_other && state.show_message != 0) {
                // The first copy may bring its window to the front: a process in the foreground
                // (this one, just started by the user) may grant that.
                AllowSetForegroundWindow(ASFW_ANY);
                PostMessageW(HWND_BROADCAST, state.show_message, 0, 0);
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    state.on_show = std::move(options.on_activate);
    return true;
}

}  // namespace norvanta::framework
