// The update test's stand-in shell runs the real agent start sequence from the folder it was
// installed in, as the shell does before its window: the source bundle is backend\ beside the
// executable, the install root is NorvantaAgent in the user's local application data folder. On
// the quit message it stops the agent it started, as the shell's quit does.
#include <windows.h>

#include <optional>
#include <string>

#include "agent/process.h"
#include "agent/start.h"
#include "os/paths.h"
#include "standin_shell.h"

namespace norvanta::standin {
namespace {

agent::AgentProcess& owned_agent() {
    static agent::AgentProcess agent;
    return agent;
}

// Error texts carry paths as UTF-8; the log writes them back as UTF-8.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

}  // namespace

void start_agent(const std::wstring&) {
    auto outcome = agent::ensure_agent_running(os::system_paths());
    if (!outcome) {
        // The shell ends with code 101 here; the stand-in stays, so that the test sees the text
        // and the setup still finds a running shell to close.
        record(L"agent failed: " + widen(outcome.error()));
        return;
    }
    const bool started = outcome->has_value();
    const int pid = started ? (*outcome)->pid() : 0;
    if (auto stored = agent::store_agent_child(owned_agent(), std::move(*outcome)); !stored) {
        record(L"agent failed: " + widen(stored.error()));
        return;
    }
    record(started ? L"agent started " + std::to_wstring(pid) : L"agent already answering");
}

void stop_agent() {
    agent::stop_agent(owned_agent());
    record(L"agent stopped");
}

}  // namespace norvanta::standin
