// What the tests of the real shell under Wine share: the user's Local AppData folder, whether the
// agent answers on its port, and an owned Windows handle.
#pragma once

#include <shlobj.h>
#include <windows.h>

#include <chrono>
#include <filesystem>

#include "os/tcp.h"

namespace norvanta::shell_test {

// The user's Local AppData folder, where the shell keeps its install root; empty if unknown.
inline std::filesystem::path local_app_data() {
    PWSTR base = nullptr;
    std::filesystem::path folder;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &base))) {
        folder = base;
    }
    ::CoTaskMemFree(base);
    return folder;
}

// Whether something accepts connections on the agent's port now.
inline bool agent_port_answers() {
    using namespace std::chrono_literals;
    return os::tcp_connect("127.0.0.1", 49210, 300ms).has_value();
}

// A handle closed when it goes out of scope.
struct Handle {
    HANDLE value = nullptr;
    Handle() = default;
    explicit Handle(HANDLE handle) : value(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    void close() {
        if (value != nullptr && value != INVALID_HANDLE_VALUE) ::CloseHandle(value);
        value = nullptr;
    }
};

}  // namespace norvanta::shell_test
