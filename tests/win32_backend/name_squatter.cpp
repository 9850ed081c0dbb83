// Another program of the same user that takes an application's one-copy claim: the per-user
// mutex and a hidden window of the application's message-window class, as a copy of the
// application would, but from an executable of its own. It ends after a minute at most.
//
//     name_squatter.exe <application id>
#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>

#include <string>

namespace {

std::wstring user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::wstring text;
    std::string buffer(size, '\0');
    if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        LPWSTR sid = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid,
                                   &sid)) {
            text = sid;
            LocalFree(sid);
        }
    }
    CloseHandle(token);
    return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    const std::wstring id = argv[1];
    HANDLE mutex = CreateMutexW(nullptr, FALSE, (L"Local\\" + id + L"." + user_sid()).c_str());
    if (mutex == nullptr) return 3;
    const std::wstring class_name = id + L".messages";
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = class_name.c_str();
    if (RegisterClassExW(&window_class) == 0) return 4;
    if (CreateWindowExW(0, class_name.c_str(), L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                        window_class.hInstance, nullptr) == nullptr) {
        return 5;
    }
    SetTimer(nullptr, 0, 60'000, nullptr);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.message == WM_TIMER) break;
        DispatchMessageW(&message);
    }
    return 0;
}
