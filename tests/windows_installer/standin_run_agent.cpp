// The installer test's stand-in shell runs the agent of its own backend\ once and waits for it:
// the agent records its own line, so the test can tell which files a started shell came from.
#include <windows.h>

#include <string>

#include "standin_shell.h"

namespace norvanta::standin {

void start_agent(const std::wstring& folder) {
    std::wstring command = L"\"" + folder + L"\\backend\\norvanta-agent.exe\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        (folder + L"\\backend").c_str(), &startup, &process)) {
        record(L"agent did not start: " + std::to_wstring(GetLastError()));
        return;
    }
    WaitForSingleObject(process.hProcess, 10000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

// The agent has long ended by then.
void stop_agent() {}

}  // namespace norvanta::standin
