// The real shell program on a machine without the WebView2 runtime (Wine hosts none, so under
// Wine this is the path the program really takes). It is started as a parent that wants a
// windowed program's error output starts it: standard error handed over as an inherited file.
// The start must end at once with exit code 101 and the reason on standard error, before the
// agent start sequence runs: no agent process, nothing on the agent port, the install root as it
// was, no window, tray icon or dialog left behind.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <shlobj.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/windows_integration.h"
#include "os/tcp.h"
#include "shell_test_support.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace norvanta {
namespace {

namespace fs = std::filesystem;
using shell_test::agent_port_answers;
using shell_test::Handle;
using shell_test::local_app_data;

using namespace std::chrono_literals;

constexpr std::string_view FATAL_RUN_MESSAGE =
    "error while running Norvanta Labels Agent desktop shell: ";
// Long enough for a cold Wine start of the program; a start that is still running then is
// waiting for something (a window, a dialog) it must never wait for.
constexpr DWORD START_LIMIT_MS = 60'000;

// Every entry under `root` with its size and last write time; "absent" when there is no root.
std::map<std::wstring, std::wstring> snapshot(const fs::path& root) {
    std::map<std::wstring, std::wstring> entries;
    std::error_code ec;
    if (!fs::exists(root, ec)) {
        entries[L"."] = L"absent";
        return entries;
    }
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        const auto size = it->is_regular_file(ignored) ? it->file_size(ignored) : 0;
        const auto written = fs::last_write_time(it->path(), ignored).time_since_epoch().count();
        entries[it->path().native()] = std::to_wstring(size) + L" " + std::to_wstring(written);
    }
    return entries;
}

// The entries of a snapshot other than the shell's own log and the folders that hold it: the log
// is the one thing a start that fails before the agent may write there.
std::map<std::wstring, std::wstring> without_shell_log(std::map<std::wstring, std::wstring> entries,
                                                       const fs::path& root) {
    const fs::path logs = root / L"data" / L"logs";
    for (const fs::path& path : {root / L"data", logs, logs / L"desktop-shell.log"}) {
        entries.erase(path.native());
    }
    return entries;
}

std::string text_of(const std::wstring& wide) {
    std::string out;
    for (wchar_t c : wide) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// The image names of the processes now in `job`.
std::vector<std::string> processes_in(HANDLE job) {
    struct {
        JOBOBJECT_BASIC_PROCESS_ID_LIST list;
        ULONG_PTR more[63];
    } ids{};
    ids.list.NumberOfAssignedProcesses = 64;
    std::vector<std::string> names;
    if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr)) {
        names.push_back("<job list unreadable>");
        return names;
    }
    for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
        const auto pid = static_cast<DWORD>(ids.list.ProcessIdList[i]);
        std::string name = "pid " + std::to_string(pid);
        HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (process != nullptr) {
            wchar_t image[MAX_PATH] = {};
            DWORD size = MAX_PATH;
            if (::QueryFullProcessImageNameW(process, 0, image, &size)) {
                name += " " + text_of(image);
            }
            ::CloseHandle(process);
        }
        names.push_back(name);
    }
    return names;
}

// The titles and classes of the top-level windows `pid` owns.
std::vector<std::string> windows_of(DWORD pid) {
    struct Search {
        DWORD pid;
        std::vector<std::string> found;
    } search{pid, {}};
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* search = reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            if (owner == search->pid) {
                wchar_t title[256] = {};
                wchar_t class_name[256] = {};
                ::GetWindowTextW(window, title, 256);
                ::GetClassNameW(window, class_name, 256);
                search->found.push_back(text_of(class_name) + " \"" + text_of(title) + "\"");
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

HANDLE inheritable_file(const fs::path& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Whether the loader shipped beside the shell finds a WebView2 runtime on this machine.
bool web_view_runtime_installed(const fs::path& shell) {
    HMODULE loader = ::LoadLibraryExW((shell.parent_path() / L"WebView2Loader.dll").c_str(),
                                      nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (loader == nullptr) return false;
    using VersionFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
    auto version = reinterpret_cast<VersionFunction>(reinterpret_cast<void*>(
        ::GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
    LPWSTR text = nullptr;
    const bool installed = version != nullptr && SUCCEEDED(version(nullptr, &text)) && text;
    ::CoTaskMemFree(text);
    ::FreeLibrary(loader);
    return installed;
}

TEST(ShellWithoutWebView2, EndsWith101AndItsReasonBeforeAnyAgentStarts) {
    const fs::path shell = fs::absolute(fs::u8path(NORVANTA_SHELL_EXE));
    ASSERT_TRUE(fs::exists(shell)) << shell.string();
    ASSERT_TRUE(fs::exists(shell.parent_path() / L"WebView2Loader.dll"))
        << "the loader ships beside the shell";
    ASSERT_TRUE(fs::exists(shell.parent_path() / L"backend" / L"norvanta-agent.exe"))
        << "with its source bundle beside it, a start that reached the agent would launch one";
    if (web_view_runtime_installed(shell)) {
        GTEST_SKIP() << "a WebView2 runtime is installed here; this start would succeed";
    }
    ASSERT_FALSE(agent_port_answers())
        << "something already answers on 127.0.0.1:49210: an agent of the shell's could not be "
           "told from it";
    const fs::path data = local_app_data();
    ASSERT_FALSE(data.empty());
    const fs::path install_root = data / L"NorvantaAgent";
    const auto install_root_before = snapshot(install_root);

    test::TempDir folder;
    Handle error_file{inheritable_file(folder / "stderr.txt", GENERIC_WRITE, CREATE_ALWAYS)};
    Handle output_file{inheritable_file(folder / "stdout.txt", GENERIC_WRITE, CREATE_ALWAYS)};
    Handle input{inheritable_file(L"NUL", GENERIC_READ, OPEN_EXISTING)};
    ASSERT_NE(error_file.value, INVALID_HANDLE_VALUE);
    ASSERT_NE(output_file.value, INVALID_HANDLE_VALUE);
    ASSERT_NE(input.value, INVALID_HANDLE_VALUE);

    // Wine differs from Windows here: the first program of a session that touches the desktop
    // starts Wine's desktop process (explorer.exe /desktop) as its own child. Touching it from
    // this program first keeps that process out of the shell's job; on Windows the desktop is
    // always there and this does nothing.
    ASSERT_NE(::GetDesktopWindow(), nullptr);

    // Every program the shell starts joins its job, so a started agent cannot go unseen.
    Handle job{::CreateJobObjectW(nullptr, nullptr)};
    ASSERT_NE(job.value, nullptr);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.value;
    startup.hStdOutput = output_file.value;
    startup.hStdError = error_file.value;
    PROCESS_INFORMATION started{};
    std::wstring command_line = L"\"" + shell.native() + L"\"";
    ASSERT_TRUE(::CreateProcessW(shell.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                 CREATE_SUSPENDED, nullptr, folder.path().c_str(), &startup,
                                 &started))
        << ::GetLastError();
    Handle process{started.hProcess};
    Handle thread{started.hThread};
    ASSERT_TRUE(::AssignProcessToJobObject(job.value, process.value)) << ::GetLastError();
    ::ResumeThread(thread.value);

    if (::WaitForSingleObject(process.value, START_LIMIT_MS) != WAIT_OBJECT_0) {
        const auto shown = windows_of(started.dwProcessId);
        ::TerminateJobObject(job.value, 1);
        FAIL() << "the shell did not end within " << START_LIMIT_MS / 1000
               << " s; its windows: " << joined(shown);
    }
    DWORD exit_code = 0;
    ASSERT_TRUE(::GetExitCodeProcess(process.value, &exit_code));
    error_file.close();
    output_file.close();

    const std::string error_text = test::read_file(folder / "stderr.txt");
    EXPECT_EQ(exit_code, 101u) << error_text;
    // One line: the fatal run message and the reason, which names the missing engine.
    ASSERT_TRUE(error_text.starts_with(FATAL_RUN_MESSAGE)) << error_text;
    ASSERT_TRUE(error_text.ends_with("\r\n")) << error_text;
    const std::string reason = error_text.substr(FATAL_RUN_MESSAGE.size(),
                                                 error_text.size() - FATAL_RUN_MESSAGE.size() - 2);
    EXPECT_NE(reason.find("WebView2"), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    EXPECT_EQ(test::read_file(folder / "stdout.txt"), "");

    // Nothing the shell started lives on: no agent, no dialog of any helper.
    EXPECT_TRUE(test::eventually([&] { return processes_in(job.value).empty(); }, 5s))
        << joined(processes_in(job.value));
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    ASSERT_TRUE(::QueryInformationJobObject(job.value, JobObjectBasicAccountingInformation,
                                            &accounting, sizeof accounting, nullptr));
    EXPECT_EQ(accounting.TotalProcesses, 1u) << "the shell started other programs";
    EXPECT_FALSE(agent_port_answers());
    // The one thing written there is the shell's own log in the agent's logs folder, with the
    // failure: a GUI program's error output is seen by nobody.
    const fs::path logs = install_root / L"data" / L"logs";
    const std::string logged = test::read_file(logs / L"desktop-shell.log");
    EXPECT_NE(logged.find("Startup failed: " + error_text.substr(0, error_text.size() - 2)),
              std::string::npos)
        << logged;
    // Only what this start added goes; another test in the prefix may have left a log there.
    std::error_code ignored;
    const auto was_there = [&](const fs::path& path) {
        return install_root_before.contains(path.native());
    };
    if (!was_there(logs / L"desktop-shell.log")) {
        // Wine may close the ended shell's handle on its log a moment after the process is gone.
        EXPECT_TRUE(test::eventually(
            [&] {
                return fs::remove(logs / L"desktop-shell.log", ignored) ||
                       !fs::exists(logs / L"desktop-shell.log");
            },
            5s));
    }
    if (!was_there(logs)) fs::remove(logs, ignored);
    if (!was_there(install_root / L"data")) fs::remove(install_root / L"data", ignored);
    if (install_root_before.contains(L".")) fs::remove(install_root, ignored);
    EXPECT_EQ(without_shell_log(snapshot(install_root), install_root),
              without_shell_log(install_root_before, install_root))
        << "the install root was touched: the agent start sequence ran";
    // Its main window and the tray icon's window are the ones that would outlive a careless
    // exit in the session's window list and notification area.
    EXPECT_EQ(::FindWindowW(config::kShellWindowClass, nullptr), nullptr);
    EXPECT_EQ(::FindWindowW(L"it.norvanta.labels.agent.tray", nullptr), nullptr);
}

}  // namespace
}  // namespace norvanta
