#include <windows.h>

#include <string>

#include "os/error.h"
#include "os/text_win.h"

namespace norvanta::os {

std::string system_error_text(int code) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message;
    if (length > 0 && buffer != nullptr) message.assign(buffer, length);
    if (buffer != nullptr) ::LocalFree(buffer);
    // The system's messages end with a line break, which an error text never carries.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
        message.pop_back();
    }
    std::string text = message.empty() ? std::string("Unknown error") : win::narrow(message);
    return text + " (os error " + std::to_string(code) + ")";
}

std::string last_system_error_text() {
    return system_error_text(static_cast<int>(::GetLastError()));
}

}  // namespace norvanta::os
