// Helpers the installer tests need inside Wine:
//   test_tool hold <file> <ready-file> <release-file> [<ms>]
//       opens <file> without sharing write or delete access, creates <ready-file>, and keeps the
//       file open until <release-file> exists (at most 120 s), then <ms> longer, as a virus
//       scanner holds a new file for a moment;
//   test_tool hold-while <file> <ready-file> <present-file> <ms>
//       the same, but until <present-file> no longer exists, then <ms> longer;
//   test_tool shortcut <file.lnk>
//       prints the shortcut's target and working folder, one "name=value" line each;
//   test_tool dialog <title> <seconds>
//       waits for a message box with that title, prints its text and presses its default button;
//       exits 1 when none appears in time.
#include <windows.h>
// After windows.h:
#include <objbase.h>
#include <shlobj.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const std::wstring& text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

bool exists(const wchar_t* path) {
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

int hold(const wchar_t* file, const wchar_t* ready, const wchar_t* watched, bool until_present,
         int linger_ms) {
    HANDLE held = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open %s: %lu\n", utf8(file).c_str(), GetLastError());
        return 1;
    }
    HANDLE flag = CreateFileW(ready, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(flag);
    for (int i = 0; i < 1200 && exists(watched) != until_present; ++i) Sleep(100);
    Sleep(static_cast<DWORD>(linger_ms));
    CloseHandle(held);
    return 0;
}

int shortcut(const wchar_t* file) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    IShellLinkW* link = nullptr;
    IPersistFile* persist = nullptr;
    int rc = 1;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link))) &&
        SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist))) &&
        SUCCEEDED(persist->Load(file, STGM_READ))) {
        wchar_t target[MAX_PATH] = {};
        wchar_t folder[MAX_PATH] = {};
        link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH);
        link->GetWorkingDirectory(folder, MAX_PATH);
        std::fputs(("target=" + utf8(target) + "\nworkdir=" + utf8(folder) + "\n").c_str(), stdout);
        rc = 0;
    } else {
        std::fprintf(stderr, "cannot read the shortcut %s\n", utf8(file).c_str());
    }
    if (persist) persist->Release();
    if (link) link->Release();
    CoUninitialize();
    return rc;
}

BOOL CALLBACK collect_text(HWND child, LPARAM lparam) {
    wchar_t class_name[64];
    GetClassNameW(child, class_name, 64);
    if (lstrcmpiW(class_name, L"Static") == 0) {
        wchar_t text[2048];
        if (GetWindowTextW(child, text, 2048) > 0) {
            auto* out = reinterpret_cast<std::wstring*>(lparam);
            *out += text;
            *out += L"\n";
        }
    }
    return TRUE;
}

int dialog(const wchar_t* title, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (HWND box = FindWindowW(L"#32770", title)) {
            Sleep(200);  // let the box finish laying out its text
            std::wstring text;
            EnumChildWindows(box, collect_text, reinterpret_cast<LPARAM>(&text));
            std::fputs(utf8(text).c_str(), stdout);
            std::fflush(stdout);
            PostMessageW(box, WM_COMMAND, IDOK, 0);
            return 0;
        }
        Sleep(100);
    }
    std::fprintf(stderr, "no dialog titled %s\n", utf8(title).c_str());
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"hold" && (argc == 5 || argc == 6)) {
        return hold(argv[2], argv[3], argv[4], true, argc == 6 ? _wtoi(argv[5]) : 0);
    }
    if (command == L"hold-while" && argc == 6) {
        return hold(argv[2], argv[3], argv[4], false, _wtoi(argv[5]));
    }
    if (command == L"dialog" && argc == 4) return dialog(argv[2], _wtoi(argv[3]));
    if (command == L"shortcut" && argc == 3) return shortcut(argv[2]);
    std::fputs(
        "usage: test_tool hold <file> <ready> <release> [<ms>] | hold-while <file> <ready> "
        "<present> <ms> | dialog <title> <seconds> | shortcut <file.lnk>\n",
        stderr);
    return 2;
}
