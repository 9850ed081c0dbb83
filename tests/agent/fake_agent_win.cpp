// The stand-in agent of the supervision tests, for Windows. It behaves as fake_agent_posix.cpp
// describes, chosen by the member "fake" of the version.json in its working folder, and records
// its process id, working folder, arguments and environment (as UTF-8) when asked.
//
// It ends when the process that started it ends, and after two minutes at most, so no test
// leaves it behind.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h:
#include <tlhelp32.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(),
                          length, nullptr, nullptr);
    return utf8;
}

void record(const std::filesystem::path& file, int argc, wchar_t** argv) {
    std::ostringstream text;
    text << "pid=" << ::GetCurrentProcessId() << "\n";
    text << "cwd=" << narrow(std::filesystem::current_path().native()) << "\n";
    for (int i = 1; i < argc; ++i) text << "arg=" << narrow(argv[i]) << "\n";
    if (wchar_t* block = ::GetEnvironmentStringsW(); block != nullptr) {
        for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            text << "env:" << narrow(entry) << "\n";
        }
        ::FreeEnvironmentStringsW(block);
    }
    // Written aside and renamed, so that a reader never sees half a record.
    std::filesystem::path temp = file;
    temp += L".tmp" + std::to_wstring(::GetCurrentProcessId());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text.str();
    }
    std::filesystem::rename(temp, file);
}

DWORD parent_process_id() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == ::GetCurrentProcessId()) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    ::CloseHandle(snapshot);
    return parent;
}

// Ends this process when its parent ends, or after two minutes.
void watch_parent() {
    HANDLE parent = ::OpenProcess(SYNCHRONIZE, FALSE, parent_process_id());
    std::thread([parent] {
        if (parent != nullptr) {
            ::WaitForSingleObject(parent, 120'000);
        } else {
            ::Sleep(120'000);
        }
        ::ExitProcess(6);
    }).detach();
}

[[noreturn]] void idle() {
    while (true) ::Sleep(INFINITE);
}

std::string answer_for(const std::string& product) {
    const std::string body =
        nlohmann::json{{"product", product}, {"generation", 2}, {"status", "ok"}}.dump();
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

[[noreturn]] void serve(bool silent, const std::string& answer) {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    const char* port_text = std::getenv("NORVANTA_FRONTEND_PORT");
    const int port = port_text ? std::atoi(port_text) : 0;
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    BOOL one = TRUE;
    ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                 sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
        std::fprintf(stderr, "fake agent: listen failed (%d)\n", ::WSAGetLastError());
        std::exit(4);
    }
    while (true) {
        SOCKET s = ::accept(listener, nullptr, nullptr);
        if (s == INVALID_SOCKET) continue;
        if (silent) continue;  // the socket stays open, the client hears nothing
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            int n = ::recv(s, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        ::send(s, answer.data(), static_cast<int>(answer.size()), 0);
        ::shutdown(s, SD_SEND);
        ::closesocket(s);
    }
}

// Starts this program again as the helper of mode "helper", in the same folder; false when that
// fails.
bool start_helper() {
    wchar_t self[MAX_PATH];
    if (::GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return false;
    std::wstring command_line = L"\"" + std::wstring(self) + L"\" --helper";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(self, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                          nullptr, nullptr, &startup, &info)) {
        return false;
    }
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    nlohmann::json fake = nlohmann::json::object();
    std::ifstream in(std::filesystem::path(L"version.json"), std::ios::binary);
    auto document = nlohmann::json::parse(in, nullptr, false);
    if (!document.is_discarded() && document.is_object() && document.contains("fake")) {
        fake = document["fake"];
    }
    if (argc > 1 && std::wstring_view(argv[1]) == L"--helper") {
        // The helper outlives the agent, as a real agent's would; only its own limit ends it.
        if (fake.contains("helper_record")) {
            record(std::filesystem::u8path(fake["helper_record"].get<std::string>()), argc, argv);
        }
        std::thread([] {
            ::Sleep(120'000);
            ::ExitProcess(6);
        }).detach();
        serve(false, answer_for("norvanta-label-agent"));
    }
    if (fake.contains("record")) {
        record(std::filesystem::u8path(fake["record"].get<std::string>()), argc, argv);
    }

    const std::string mode = fake.value("mode", "answer");
    // Ends before a second thread exists: one run under Wine hung in the exit of this process
    // while its watcher thread was still starting.
    if (mode == "exit") return fake.value("exit_code", 3);
    if (mode == "exit-late") {
        std::this_thread::sleep_for(std::chrono::milliseconds(fake.value("delay_ms", 1000)));
        return fake.value("exit_code", 3);
    }
    watch_parent();
    if (mode == "helper") {
        if (!start_helper()) return 7;
        idle();
    }
    if (mode == "never") idle();
    if (mode == "silent") serve(true, "");
    if (mode == "late") {
        std::this_thread::sleep_for(std::chrono::milliseconds(fake.value("delay_ms", 1000)));
    }
    serve(false,
          answer_for(mode == "wrong-product" ? "norvanta-label-agent-x" : "norvanta-label-agent"));
}
