#include <windows.h>

#include "os/error.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace norvanta::test {

// Windows keeps an ended process's object while any handle to it is open, much as a zombie
// stays until it is reaped: such a process reads 'Z', a running one 'R', and one whose object is
// gone reads nothing.
//
// Windows frees an ended process's object as soon as its last handle is closed. Wine keeps it
// for about half a second longer, so an ended process is looked at again for a while before it
// counts as still held ('Z'); on Windows the first look already finds it gone.
std::optional<char> process_state(int pid) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (true) {
        HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                       static_cast<DWORD>(pid));
        if (process == nullptr) return std::nullopt;
        const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
        ::CloseHandle(process);
        if (!ended) return 'R';
        if (std::chrono::steady_clock::now() >= end) return 'Z';
        ::Sleep(20);
    }
}

bool process_alive(int pid) {
    auto state = process_state(pid);
    return state && *state != 'Z';
}

bool wait_until_gone(int pid, std::chrono::milliseconds limit) {
    return eventually([pid] { return !process_state(pid).has_value(); }, limit);
}

void kill_process(int pid) {
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return;
    ::TerminateProcess(process, 1);
    ::CloseHandle(process);
}

// Windows has no execute permission: a file that is no executable image is what it refuses.
void make_unlaunchable(const std::filesystem::path& file) {
    write_file(file, "not a program\n");
}

std::string unlaunchable_text() {
    return os::system_error_text(ERROR_BAD_EXE_FORMAT);
}

std::optional<bool> owner_may_execute(const std::filesystem::path&) {
    return std::nullopt;
}

void set_environment(const std::string& name, const std::optional<std::string>& value) {
    const std::wstring wide_name = std::filesystem::u8path(name).native();
    if (value) {
        ::SetEnvironmentVariableW(wide_name.c_str(),
                                  std::filesystem::u8path(*value).native().c_str());
    } else {
        ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
    }
}

std::string missing_file_text() {
    return os::system_error_text(ERROR_FILE_NOT_FOUND);
}

// Windows tells a missing folder from a missing file in the folder.
std::string missing_folder_text() {
    return os::system_error_text(ERROR_PATH_NOT_FOUND);
}

// A file in the way of a folder to be created: the folder's name is taken.
std::string not_a_directory_text() {
    return os::system_error_text(ERROR_ALREADY_EXISTS);
}

// (EIO's number, 5, is access denied on Windows, which a caller may wait out.)
std::string io_error_text() {
    return os::system_error_text(ERROR_IO_DEVICE);
}

std::optional<std::string> held_file_text() {
    return os::system_error_text(ERROR_SHARING_VIOLATION);
}

bool fifos_exist() {
    return false;
}

bool make_fifo(const std::filesystem::path&) {
    return false;
}

}  // namespace norvanta::test
