#include <windows.h>

#include <string>

#include "os/error.h"
#include "os/text_win.h"

namespace norvanta::os {

namespace {

// The system's message table lacks the network stack's own codes (12000 to 12999): their texts
// live in the module that raises them. The module is only asked when this process already has it
// loaded, which it has whenever one of its codes is being reported.
HMODULE message_module(int code) {
    if (code < 12000 || code > 12999) return nullptr;
    return ::GetModuleHandleW(L"winhttp.dll");
}

}  // namespace

std::string system_error_text(int code) {
    wchar_t* buffer = nullptr;
    HMODULE module = message_module(code);
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
            FORMAT_MESSAGE_IGNORE_INSERTS | (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : 0),
        module, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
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

void write_error_line(std::string_view line) {
    // Straight to the handle a parent gave this process (STARTF_USESTDHANDLES, or its console):
    // no C runtime buffer that an early exit could skip, whatever the runtime made of standard
    // error in a windowed program.
    const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) {
        // A console shows UTF-16; UTF-8 bytes would appear in its code page.
        const std::wstring wide = win::widen(line) + L"\r\n";
        DWORD written = 0;
        ::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    const std::string text = std::string(line) + "\r\n";
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD written = 0;
        if (!::WriteFile(handle, text.data() + done, static_cast<DWORD>(text.size() - done),
                         &written, nullptr) ||
            written == 0) {
            return;
        }
        done += written;
    }
}

}  // namespace norvanta::os
