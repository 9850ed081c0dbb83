#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "os/process.h"
#include "os/text_win.h"

namespace norvanta::os {
namespace {

std::unexpected<std::string> fail(DWORD code) {
    return std::unexpected(system_error_text(static_cast<int>(code)));
}

// A process handle is kept as the interface's NativeHandle, which holds a HANDLE unchanged.
NativeHandle store(HANDLE handle) {
    return reinterpret_cast<NativeHandle>(handle);
}
HANDLE load(NativeHandle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    // Environment names compare without regard to case on Windows.
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The name of an entry "NAME=value". Entries of the hidden per-drive folders ("=C:=C:\x") begin
// with '=', which is part of their name.
std::wstring_view name_of(std::wstring_view entry) {
    std::size_t eq = entry.find(L'=', 1);
    return entry.substr(0, eq == std::wstring_view::npos ? entry.size() : eq);
}

// This process's environment with the changes applied, as the double-NUL-terminated block
// CreateProcessW takes, sorted by name without regard to case as Windows expects.
std::wstring build_environment_block(const LaunchOptions& options) {
    std::vector<std::wstring> replaced;
    for (const auto& name : options.unset_env) replaced.push_back(win::widen(name));
    for (const auto& [name, value] : options.set_env) replaced.push_back(win::widen(name));

    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW(); block != nullptr) {
        for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            std::wstring_view text(entry);
            std::wstring_view name = name_of(text);
            bool drop = std::any_of(replaced.begin(), replaced.end(),
                                    [&](const std::wstring& r) { return same_name(r, name); });
            if (!drop) entries.emplace_back(text);
        }
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : options.set_env) {
        entries.push_back(win::widen(name) + L"=" + win::widen(value));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        std::wstring_view na = name_of(a);
        std::wstring_view nb = name_of(b);
        return ::CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(),
                                      static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& entry : entries) {
        block += entry;
        block.push_back(L'\0');
    }
    if (entries.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// Inheritable copies of this process's standard handles, closed again after the launch.
class StandardHandles {
  public:
    StandardHandles() {
        const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        for (int i = 0; i < 3; ++i) {
            HANDLE own = ::GetStdHandle(ids[i]);
            if (own == nullptr || own == INVALID_HANDLE_VALUE) continue;
            HANDLE copy = nullptr;
            if (::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                                  DUPLICATE_SAME_ACCESS)) {
                handles_[i] = copy;
                list_.push_back(copy);
            }
        }
    }
    ~StandardHandles() {
        for (HANDLE h : list_) ::CloseHandle(h);
    }
    StandardHandles(const StandardHandles&) = delete;
    StandardHandles& operator=(const StandardHandles&) = delete;

    [[nodiscard]] HANDLE input() const { return handles_[0]; }
    [[nodiscard]] HANDLE output() const { return handles_[1]; }
    [[nodiscard]] HANDLE error() const { return handles_[2]; }
    [[nodiscard]] std::vector<HANDLE>& list() { return list_; }

  private:
    HANDLE handles_[3] = {nullptr, nullptr, nullptr};
    std::vector<HANDLE> list_;
};

// Owns the attribute list that limits inheritance to the standard handles.
class AttributeList {
  public:
    explicit AttributeList(std::vector<HANDLE>& handles) {
        if (handles.empty()) return;
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        initialised_ = true;
        if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                        handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
            list_ = list;
        }
    }
    ~AttributeList() {
        if (initialised_) {
            ::DeleteProcThreadAttributeList(
                reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
        }
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;

    [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

  private:
    std::vector<unsigned char> storage_;
    bool initialised_ = false;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Status Process::kill() {
    if (!valid()) return fail(ERROR_INVALID_HANDLE);
    // Windows refuses to terminate a process that has already ended (access denied). Wine's
    // TerminateProcess succeeds there, so the ended process is recognised here first and both
    // report what Windows does.
    if (reaped_ || ::WaitForSingleObject(load(handle_), 0) == WAIT_OBJECT_0) {
        return fail(ERROR_ACCESS_DENIED);
    }
    if (!::TerminateProcess(load(handle_), 1)) return fail(::GetLastError());
    return {};
}

Status Process::kill_tree() {
    // Everything still in the job goes, the child included when it has not ended yet; the
    // child's own termination then reports as kill() does.
    if (valid() && group_ != NO_HANDLE) (void)::TerminateJobObject(load(group_), 1);
    if (!valid()) return fail(ERROR_INVALID_HANDLE);
    if (reaped_) return fail(ERROR_ACCESS_DENIED);
    if (group_ != NO_HANDLE) {
        // TerminateJobObject returns before its processes have all ended; the child has, once
        // its handle is signalled, and a plain kill() would then report it as already gone.
        if (::WaitForSingleObject(load(handle_), 5000) == WAIT_OBJECT_0) return {};
    }
    return kill();
}

void Process::close_group() {
    // The job has no kill-on-close: closing its handle leaves its processes running.
    if (group_ != NO_HANDLE) ::CloseHandle(load(group_));
    group_ = NO_HANDLE;
}

Result<int> Process::wait() {
    if (!valid()) return fail(ERROR_INVALID_HANDLE);
    if (reaped_) return exit_code_;
    if (::WaitForSingleObject(load(handle_), INFINITE) != WAIT_OBJECT_0) {
        return fail(::GetLastError());
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(load(handle_), &code)) return fail(::GetLastError());
    reaped_ = true;
    exit_code_ = static_cast<int>(code);
    return exit_code_;
}

Result<std::optional<int>> Process::try_wait() {
    if (!valid()) return fail(ERROR_INVALID_HANDLE);
    if (reaped_) return std::optional<int>(exit_code_);
    DWORD rc = ::WaitForSingleObject(load(handle_), 0);
    if (rc == WAIT_TIMEOUT) return std::optional<int>();
    if (rc != WAIT_OBJECT_0) return fail(::GetLastError());
    DWORD code = 0;
    if (!::GetExitCodeProcess(load(handle_), &code)) return fail(::GetLastError());
    reaped_ = true;
    exit_code_ = static_cast<int>(code);
    return std::optional<int>(exit_code_);
}

void Process::release() {
    if (!valid()) return;
    // Closing the handle neither stops the process nor leaves anything behind once it ends.
    ::CloseHandle(load(handle_));
    pid_ = -1;
    handle_ = NO_HANDLE;
    close_group();
    reaped_ = false;
}

Result<std::shared_ptr<ExitWatch>> ExitWatch::of(const Process& process) {
    if (!process.valid()) return fail(ERROR_INVALID_HANDLE);
    HANDLE own = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), load(process.handle_), ::GetCurrentProcess(),
                           &own, SYNCHRONIZE, FALSE, 0)) {
        return fail(::GetLastError());
    }
    HANDLE wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (wake == nullptr) {
        const DWORD code = ::GetLastError();
        ::CloseHandle(own);
        return fail(code);
    }
    return std::shared_ptr<ExitWatch>(new ExitWatch(store(own), store(wake)));
}

ExitWatch::~ExitWatch() {
    ::CloseHandle(load(process_));
    ::CloseHandle(load(wake_));
}

bool ExitWatch::wait() {
    // The event is manual-reset, so a cancel stays seen. It comes first: a cancel wins over an
    // end that happened at the same time.
    const HANDLE handles[2] = {load(wake_), load(process_)};
    return ::WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1;
}

void ExitWatch::cancel() {
    ::SetEvent(load(wake_));
}

std::optional<std::string> environment_variable(std::string_view name) {
    const std::wstring wide_name = win::widen(name);
    std::wstring value(256, L'\0');
    while (true) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                  static_cast<DWORD>(value.size()));
        // 0 is both "unset" and "set to the empty text"; only the error code tells them apart.
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return win::narrow(value);
        }
        value.resize(n);  // too small: n is the size needed, its NUL included
    }
}

void restrict_library_search() {
    // Default folders only (the program's folder, System32 and folders added explicitly) for
    // LoadLibrary without search flags, and the current folder out of the older search order
    // that some system components still use.
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    ::SetDllDirectoryW(L"");
}

int current_process_id() {
    return static_cast<int>(::GetCurrentProcessId());
}

Result<Process> launch(const LaunchOptions& options) {
    if (options.program.empty()) return fail(ERROR_FILE_NOT_FOUND);
    std::filesystem::path program = options.program;
    const bool names_a_path = program.has_parent_path() || program.has_root_name();
    const bool search = options.search_path && !names_a_path;
    // The new process starts in the working folder, so a relative path is made absolute against
    // ours first, as the caller meant it.
    if (!search && program.is_relative()) {
        std::error_code ec;
        program = std::filesystem::absolute(program, ec);
        if (ec) return fail(ERROR_BAD_PATHNAME);
    }

    std::wstring command_line;
    win::append_quoted_argument(command_line, options.program.native());
    for (const auto& arg : options.args) {
        command_line.push_back(L' ');
        if (options.verbatim_args) {
            command_line += win::widen(arg);
        } else {
            win::append_quoted_argument(command_line, win::widen(arg));
        }
    }

    std::wstring environment = build_environment_block(options);
    StandardHandles standard;
    AttributeList attributes(standard.list());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = standard.input();
    startup.StartupInfo.hStdOutput = standard.output();
    startup.StartupInfo.hStdError = standard.error();
    startup.lpAttributeList = attributes.get();

    DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW;
    if (attributes.get() != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
    // Only the standard streams are inherited: the attribute list names them alone.
    const BOOL inherit = attributes.get() != nullptr ? TRUE : FALSE;
    // The child is put in its job before it runs a single instruction, so that nothing it starts
    // can escape the job by being quick. A job that cannot be made or joined leaves the child
    // without one, as before.
    HANDLE job = options.own_group ? ::CreateJobObjectW(nullptr, nullptr) : nullptr;
    if (job != nullptr) flags |= CREATE_SUSPENDED;

    PROCESS_INFORMATION info{};
    // With an application name the program runs as given; without one, CreateProcessW looks the
    // first word of the command line up: the caller's own folder first, then the system folders,
    // then PATH, adding ".exe" when the name has no extension.
    BOOL started = ::CreateProcessW(
        search ? nullptr : program.c_str(), command_line.data(), nullptr, nullptr, inherit, flags,
        environment.data(), options.working_dir.empty() ? nullptr : options.working_dir.c_str(),
        &startup.StartupInfo, &info);
    if (!started) {
        const DWORD code = ::GetLastError();
        if (job != nullptr) ::CloseHandle(job);
        return fail(code);
    }
    if (job != nullptr && !::AssignProcessToJobObject(job, info.hProcess)) {
        ::CloseHandle(job);
        job = nullptr;
    }
    if (flags & CREATE_SUSPENDED) ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
    return Process(static_cast<int>(info.dwProcessId), store(info.hProcess),
                   job != nullptr ? store(job) : NO_HANDLE);
}

Result<int> run_and_wait(const LaunchOptions& options) {
    auto process = launch(options);
    if (!process) return std::unexpected(process.error());
    return process->wait();
}

}  // namespace norvanta::os
