#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "os/files.h"

namespace norvanta::os {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> fail(DWORD code) {
    return std::unexpected(system_error_text(static_cast<int>(code)));
}
std::unexpected<std::string> fail_last() {
    return fail(::GetLastError());
}

// Closes a handle when it goes out of scope.
class Handle {
  public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (ok()) ::CloseHandle(handle_);
    }
    [[nodiscard]] bool ok() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    [[nodiscard]] HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

DWORD attributes_of(const fs::path& p) {
    return ::GetFileAttributesW(p.c_str());
}

bool directory_exists(const fs::path& p) {
    DWORD attributes = attributes_of(p);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Runs `attempt` (which returns a Windows error code) again while another process holds the
// file open without sharing it, for up to two seconds. A program that has just ended can hold
// its own image that long: Wine keeps an ended process about half a second, and on Windows a
// virus scanner or the indexer opens new files for a moment. Deleting an image still mapped is
// refused as access denied, so a delete also waits that out (`denied_too`). Any other result
// returns at once.
template <class Attempt>
DWORD retry_while_shared(Attempt attempt, bool denied_too = false) {
    auto held = [&](DWORD code) {
        return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
               (denied_too && code == ERROR_ACCESS_DENIED);
    };
    DWORD code = attempt();
    for (int waited = 0; held(code) && waited < 2000; waited += 50) {
        ::Sleep(50);
        code = attempt();
    }
    return code;
}

// Deletes one entry that is not a real directory: a file, or a link of either kind, which goes
// without what it points to. Read-only files are made writable first, as a user's delete does.
DWORD delete_entry(const fs::path& p, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        ::SetFileAttributesW(p.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    return retry_while_shared(
        [&]() -> DWORD {
            BOOL done = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(p.c_str())
                                                                : ::DeleteFileW(p.c_str());
            return done ? ERROR_SUCCESS : ::GetLastError();
        },
        true);
}

DWORD remove_tree(const fs::path& p, DWORD attributes) {
    const bool real_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (!real_directory) return delete_entry(p, attributes);

    WIN32_FIND_DATAW entry{};
    HANDLE search = ::FindFirstFileExW((p / L"*").c_str(), FindExInfoBasic, &entry,
                                       FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        DWORD code = ::GetLastError();
        if (code != ERROR_FILE_NOT_FOUND) return code;
    } else {
        DWORD code = ERROR_SUCCESS;
        do {
            std::wstring_view name(entry.cFileName);
            if (name == L"." || name == L"..") continue;
            code = remove_tree(p / entry.cFileName, entry.dwFileAttributes);
        } while (code == ERROR_SUCCESS && ::FindNextFileW(search, &entry));
        if (code == ERROR_SUCCESS && ::GetLastError() != ERROR_NO_MORE_FILES) {
            code = ::GetLastError();
        }
        ::FindClose(search);
        if (code != ERROR_SUCCESS) return code;
    }
    return delete_entry(p, attributes);
}

// A name beside `to` that no other copy uses at the same time.
fs::path sibling_name(const fs::path& to) {
    static std::atomic<unsigned> counter{0};
    std::wstring name = L".";
    name += to.filename().native();
    name += L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(counter.fetch_add(1));
    return to.parent_path() / name;
}

class WindowsFileSystem final : public FileSystem {
  public:
    bool exists(const fs::path& p) override {
        return !p.empty() && attributes_of(p) != INVALID_FILE_ATTRIBUTES;
    }

    bool is_regular_file(const fs::path& p) override {
        if (p.empty()) return false;
        // Opening the entry follows links, so the attributes are those of the target.
        Handle file(::CreateFileW(p.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!file.ok()) return false;
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(file.get(), &info)) return false;
        return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
               ::GetFileType(file.get()) == FILE_TYPE_DISK;
    }

    Status create_directories(const fs::path& p) override {
        if (p.empty()) return fail(ERROR_PATH_NOT_FOUND);
        // "a\b\" names the directory "a\b".
        fs::path dir = p;
        while (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
        DWORD attributes = attributes_of(dir);
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
            return fail(ERROR_ALREADY_EXISTS);
        }
        fs::path parent = dir.parent_path();
        if (dir.has_relative_path() && !parent.empty() && parent != dir) {
            if (auto made = create_directories(parent); !made) return made;
        }
        if (!::CreateDirectoryW(dir.c_str(), nullptr)) {
            DWORD code = ::GetLastError();
            // Another writer may have made it in between; a directory is all we need.
            if (code == ERROR_ALREADY_EXISTS && directory_exists(dir)) return {};
            return fail(code);
        }
        return {};
    }

    Status copy_file_replace(const fs::path& from, const fs::path& to) override {
        DWORD attributes = attributes_of(from);
        if (attributes == INVALID_FILE_ATTRIBUTES) return fail_last();
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fail(ERROR_ACCESS_DENIED);

        // Copy to a sibling first and move it over the destination, so that the destination is
        // either the old file or the whole new one, never a partial copy.
        const fs::path temp = sibling_name(to);
        if (!::CopyFileW(from.c_str(), temp.c_str(), TRUE)) return fail_last();
        auto abandon = [&](DWORD code) {
            ::SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileW(temp.c_str());
            return fail(code);
        };
        {
            // A copy carries the source's read-only flag; write access is needed to flush it.
            DWORD copied = attributes_of(temp);
            if (copied != INVALID_FILE_ATTRIBUTES && (copied & FILE_ATTRIBUTE_READONLY)) {
                ::SetFileAttributesW(temp.c_str(), copied & ~FILE_ATTRIBUTE_READONLY);
            }
            Handle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!file.ok()) return abandon(::GetLastError());
            if (!::FlushFileBuffers(file.get())) return abandon(::GetLastError());
            if (copied != INVALID_FILE_ATTRIBUTES && (copied & FILE_ATTRIBUTE_READONLY)) {
                ::SetFileAttributesW(temp.c_str(), copied);
            }
        }
        // Write-through: the move is on disk when the call returns.
        if (!::MoveFileExW(temp.c_str(), to.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return abandon(::GetLastError());
        }
        return {};
    }

    Status remove_all(const fs::path& p) override {
        DWORD attributes = attributes_of(p);
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            DWORD code = ::GetLastError();
            // Nothing there is nothing to delete.
            if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
            return fail(code);
        }
        if (DWORD code = remove_tree(p, attributes); code != ERROR_SUCCESS) return fail(code);
        return {};
    }

    Status rename(const fs::path& from, const fs::path& to) override {
        // Write-through stands for the directory flush: the move is on disk when it returns.
        DWORD code = retry_while_shared([&]() -> DWORD {
            return ::MoveFileExW(from.c_str(), to.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                       ? ERROR_SUCCESS
                       : ::GetLastError();
        });
        if (code != ERROR_SUCCESS) return fail(code);
        return {};
    }

    Result<std::string> read_file(const fs::path& p, std::size_t max_bytes) override {
        Handle file(::CreateFileW(p.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.ok()) return fail_last();
        // Only files on disk: a pipe or a device may never reach its end.
        if (::GetFileType(file.get()) != FILE_TYPE_DISK) return fail(ERROR_INVALID_PARAMETER);
        LARGE_INTEGER size{};
        if (::GetFileSizeEx(file.get(), &size) &&
            static_cast<std::uint64_t>(size.QuadPart) > max_bytes) {
            return fail(ERROR_FILE_TOO_LARGE);
        }
        // Read until the end rather than trusting the size: files can grow.
        std::string data;
        std::string chunk(1 << 16, '\0');
        while (true) {
            DWORD n = 0;
            if (!::ReadFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &n,
                            nullptr)) {
                return fail_last();
            }
            if (n == 0) break;
            if (data.size() + n > max_bytes) return fail(ERROR_FILE_TOO_LARGE);
            data.append(chunk.data(), n);
        }
        return data;
    }
};

}  // namespace

FileSystem& real_file_system() {
    static WindowsFileSystem fs;
    return fs;
}

bool held_by_another_program(std::string_view error) {
    for (DWORD code : {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION}) {
        if (error == system_error_text(static_cast<int>(code))) return true;
    }
    return false;
}

Status append_to_file(const fs::path& file, std::string_view bytes) {
    // Delete sharing: the agent's clean-up may remove the file while it is open here.
    // The link itself is opened, never its target, and then refused.
    Handle handle(::CreateFileW(file.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, SHARE_ALL,
                                nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.ok()) return fail_last();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info)) return fail_last();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return fail(ERROR_CANT_ACCESS_FILE);
    }
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        DWORD written = 0;
        if (!::WriteFile(handle.get(), bytes.data(), chunk, &written, nullptr)) return fail_last();
        bytes.remove_prefix(written);
    }
    return {};
}

}  // namespace norvanta::os
