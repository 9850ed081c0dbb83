// A web view that is no web view: the backend test drives the Win32 window, loop and icon on a
// machine without the WebView2 runtime. It records what the window asked of it.
#include "tests/win32_backend/stub_web_view.h"
#include "framework/win32/win32_backend.h"

namespace norvanta::framework::backend::win32 {

namespace {

class StubWebView final : public WebView {
  public:
    explicit StubWebView(const WindowSpec& spec) { stub_record().loaded.push_back(spec.url); }
    void resize(RECT bounds) override { stub_record().last_bounds = bounds; }
    void set_visible(bool visible) override { stub_record().visible = visible; }
    void focus() override {}
    void parent_moved() override {}
    void load_url(const std::string& url) override { stub_record().loaded.push_back(url); }
    void evaluate_script(const std::string& script) override {
        stub_record().scripts.push_back(script);
    }
    std::string page_uri() const override {
        return stub_record().loaded.empty() ? std::string() : stub_record().loaded.back();
    }
};

}  // namespace

StubRecord& stub_record() {
    static StubRecord record;
    return record;
}

Status start_web_engine(const std::wstring& user_data_folder) {
    stub_record().user_data_folder = user_data_folder;
    return {};
}

Result<std::unique_ptr<WebView>> create_web_view(HWND, const WindowSpec& spec, WebViewEvents) {
    return std::make_unique<StubWebView>(spec);
}

std::string web_view_post_function() {
    return "null";
}

}  // namespace norvanta::framework::backend::win32
