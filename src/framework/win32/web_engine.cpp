// The WebView2 runtime's version as its loader reports it, without starting an environment.
#include <windows.h>
// After windows.h:
#include <objbase.h>

#include <string>

#include "framework/web_engine.h"

namespace norvanta::framework {
namespace {

std::string utf8(const wchar_t* text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size - 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

std::string web_engine_description() {
    // The loader ships beside the program; only that folder and the system's are searched.
    HMODULE loader =
        ::LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                         LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (loader == nullptr) return "WebView2 runtime: unknown (WebView2Loader.dll not found)";
    using VersionFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
    auto version_of = reinterpret_cast<VersionFunction>(reinterpret_cast<void*>(
        ::GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
    std::string text = "WebView2 runtime: not installed";
    LPWSTR version = nullptr;
    if (version_of != nullptr && SUCCEEDED(version_of(nullptr, &version)) && version != nullptr) {
        text = "WebView2 runtime " + utf8(version);
    }
    ::CoTaskMemFree(version);
    ::FreeLibrary(loader);
    return text;
}

}  // namespace norvanta::framework
