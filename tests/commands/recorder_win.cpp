// Stands in for a program that the commands start (explorer, the https handler) and records how
// it was started: one line per argument as the C runtime parses the command line, and the
// command line after the program's name as it arrived (Explorer parses that by rules of its
// own), UTF-8, into the file that NORVANTA_TEST_RECORD names. It exits with status 1, as explorer
// does even after opening its window.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

std::string utf8(const wchar_t* text) {
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size > 0 ? size - 1 : 0));
    return out;
}

}  // namespace

int wmain() {
    wchar_t record[32768];
    DWORD n = ::GetEnvironmentVariableW(L"NORVANTA_TEST_RECORD", record, 32768);
    if (n == 0 || n >= 32768) return 2;
    int argc = 0;
    const wchar_t* line = ::GetCommandLineW();
    wchar_t** argv = ::CommandLineToArgvW(line, &argc);
    std::string text;
    if (argc >= 2 && std::wstring_view(argv[1]) == L"--single-argument") {
        // As browsers register themselves for web addresses: everything after this switch is
        // the one address, taken from the raw command line without any parsing.
        std::wstring_view raw(line);
        std::size_t at = raw.find(L"--single-argument ");
        text += "arg=" + utf8(std::wstring(raw.substr(at + 18)).c_str()) + "\n";
    } else {
        for (int i = 1; i < argc; ++i) text += "arg=" + utf8(argv[i]) + "\n";
        // The program's name is the first word, in quotes or up to the first blank.
        std::wstring_view raw(line);
        std::size_t end = raw.starts_with(L'"') ? raw.find(L'"', 1) + 1 : raw.find(L' ');
        raw.remove_prefix(std::min(end, raw.size()));
        if (raw.starts_with(L' ')) raw.remove_prefix(1);
        text += "raw=" + utf8(std::wstring(raw).c_str()) + "\n";
    }
    ::LocalFree(argv);
    // Appended: two runs in one test leave two records.
    HANDLE file = ::CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    text += "end\n";
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
    return 1;
}
