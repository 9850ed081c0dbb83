/*
 * Implements the same platform layer with the Windows API. System failures are returned as int
 * codes or UTF-8 messages, which keeps Windows types out of the interface. A small owner class
 * closes file handles at the end of their scope, and replacing a file depends on that scope ending
 * before the rename. Restarting is left to the caller.
 */
#include <winsock2.h>
// After winsock2.h:
#include <windows.h>

#include <ctime>
#include <string>

#include "platform.h"

namespace norvanta::refagent {
namespace {

std::unexpected<std::string> fail(DWORD code) {
    return std::unexpected(system_message(static_cast<int>(code)));
}

// Owns one handle and closes it on destruction. Copying is disabled because two owners would close
// the same handle twice. Both null and INVALID_HANDLE_VALUE count as no handle, since Windows
// functions use either to report failure.
class Handle {
  public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (ok()) ::CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    [[nodiscard]] bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    [[nodiscard]] HANDLE get() const { return h_; }

  private:
    HANDLE h_;
};

// Lets other programs read, write, rename or delete the file while it is open for appending.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

std::string system_message(int code) {
    wchar_t* buffer = nullptr;
    // The system allocates the buffer, which must be released with LocalFree. Inserts are ignored
    // because no arguments are passed for placeholders such as %1.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message(buffer != nullptr ? buffer : L"", length);
    if (buffer != nullptr) ::LocalFree(buffer);
    // System messages usually end in a line break, which would split the caller's own text.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
        message.pop_back();
    }
    // An unknown code leaves the buffer null and the length 0, so the number itself is reported.
    if (message.empty()) return "Unknown error " + std::to_string(code);
    // The first call only measures. As the length is passed explicitly, no terminator is counted
    // and `text` gets exactly the bytes needed.
    int size = ::WideCharToMultiByte(CP_UTF8, 0, message.data(), static_cast<int>(message.size()),
                                     nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, message.data(), static_cast<int>(message.size()), text.data(),
                          size, nullptr, nullptr);
    return text;
}

// Windows has no SIGPIPE: a send to a closed peer fails with an error code.
void prepare_process() {}

int last_socket_error() {
    return ::WSAGetLastError();
}

Result<std::filesystem::path> executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return fail(::GetLastError());
        // A truncated path returns the full buffer size, so only a smaller `n` proves the path is
        // complete. Otherwise the buffer doubles from 260 to 520 and so on up to 33280, where a
        // last failed attempt ends the loop.
        if (n < buffer.size()) return std::filesystem::path(buffer.substr(0, n));
        if (buffer.size() >= 32768) return fail(ERROR_INSUFFICIENT_BUFFER);
        buffer.resize(buffer.size() * 2);
    }
}

long current_process_id() {
    return static_cast<long>(::GetCurrentProcessId());
}

// Windows has no permission bits for these files; they inherit the folder's access list.
int write_and_replace(const std::filesystem::path& temp, const std::filesystem::path& file,
                      std::string_view content, std::filesystem::perms) {
    DWORD error = ERROR_SUCCESS;
    {
        // The inner scope closes the file before MoveFileExW. It is opened without sharing, so the
        // rename and the deletion below would fail while this handle was open.
        Handle out(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out.ok()) return static_cast<int>(::GetLastError());
        const char* data = content.data();
        std::size_t left = content.size();
        while (left > 0 && error == ERROR_SUCCESS) {
            DWORD n = 0;
            // WriteFile takes a 32-bit length, so large content goes out in pieces of at most 1
            // GiB: 3 GiB needs at least three calls.
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1 << 30));
            if (!::WriteFile(out.get(), data, chunk, &n, nullptr)) {
                error = ::GetLastError();
                break;
            }
            data += n;
            left -= n;
        }
        // Flushed before the rename, so the final name does not come to stand for data that is
        // still only in memory.
        if (error == ERROR_SUCCESS && !::FlushFileBuffers(out.get())) error = ::GetLastError();
    }
    // Write-through: the replacement is on disk when the call returns.
    if (error == ERROR_SUCCESS &&
        !::MoveFileExW(temp.c_str(), file.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = ::GetLastError();
    }
    if (error != ERROR_SUCCESS) {
        ::DeleteFileW(temp.c_str());
        return static_cast<int>(error);
    }
    return 0;
}

bool append_to_file(const std::filesystem::path& file, std::string_view text) {
    // With append access alone, each write lands at the current end of the file, even if another
    // program has added to it meanwhile.
    Handle out(::CreateFileW(file.c_str(), FILE_APPEND_DATA, SHARE_ALL, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.ok()) return false;
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        DWORD n = 0;
        if (!::WriteFile(out.get(), data, static_cast<DWORD>(left), &n, nullptr)) break;
        data += n;
        left -= n;
    }
    return true;
}

// Exclusive use of the address: Windows would otherwise let another program bind the same port
// beside ours. Not inherited by programs the agent might start.
void prepare_listening_socket(std::intptr_t socket) {
    const SOCKET s = static_cast<SOCKET>(socket);
    BOOL yes = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                 sizeof yes);
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

// Returning without an error is the normal case here, unlike on POSIX, where any return means
// failure.
Status restart_in_place(char**) {
    return {};
}

bool utc_parts(std::time_t seconds, std::tm& parts) {
    // Microsoft's version takes the result first and returns zero on success.
    return ::gmtime_s(&parts, &seconds) == 0;
}

}  // namespace norvanta::refagent
