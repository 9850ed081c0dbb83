// Plays the WebView2 runtime's bootstrapper in the installer tests: it records its arguments and
// registers a runtime for the user the way the real one does, by the client key's "pv" value.
#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR arguments, int) {
    wchar_t path[MAX_PATH];
    if (GetEnvironmentVariableW(L"NORVANTA_TEST_LOG", path, MAX_PATH)) {
        HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            std::string line = "webview2 setup [";
            for (const wchar_t* c = arguments; *c; ++c) line += static_cast<char>(*c & 0x7f);
            line += "]\n";
            DWORD written = 0;
            WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
            CloseHandle(file);
        }
    }
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER,
                        L"Software\\Microsoft\\EdgeUpdate\\Clients\\"
                        L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
                        0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return 1;
    }
    const wchar_t version[] = L"120.0.2210.144";
    RegSetValueExW(key, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(version), sizeof version);
    RegCloseKey(key);
    return 0;
}
