// Stands in for the WebView2 adapter in a build whose SDK restore failed (see
// cmake/WebView2.cmake): the program starts and ends at once with the reason, exit code 101.
#include "framework/win32/win32_backend.h"

namespace norvanta::framework::backend::win32 {

Status start_web_engine(const std::wstring&) {
    return std::unexpected(
        std::string("this build has no web view: the WebView2 SDK was not restored"));
}

Result<std::unique_ptr<WebView>> create_web_view(HWND, const WindowSpec&, WebViewEvents) {
    return std::unexpected(std::string("this build has no web view"));
}

std::string web_view_post_function() {
    return "null";
}

}  // namespace norvanta::framework::backend::win32
