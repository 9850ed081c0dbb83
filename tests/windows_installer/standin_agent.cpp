// A stand-in for backend\norvanta-agent.exe in the installer tests: it records that it ran, with
// the version.json of the bundle it runs in (its working folder).
#include <windows.h>

#include <string>

int wmain() {
    char path[MAX_PATH];
    if (!GetEnvironmentVariableA("NORVANTA_TEST_LOG", path, MAX_PATH)) return 0;
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    char json[256] = {};
    DWORD size = 0;
    HANDLE version = CreateFileA("version.json", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (version != INVALID_HANDLE_VALUE) {
        ReadFile(version, json, sizeof json - 1, &size, nullptr);
        CloseHandle(version);
    }
    std::string line = "agent " + std::string(json, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    line += "\n";
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
    return 0;
}
