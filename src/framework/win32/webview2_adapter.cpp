// The one file that speaks to WebView2, kept thin on purpose: it cannot run on the build machines,
// so everything that can be tested lies on the portable side of the backend interface. It loads
// WebView2Loader.dll from the program's folder, creates the environment with the application's
// user data folder, and gives each window a controller that serves the application's origin
// through the asset hook, injects the start script, carries page texts to the message hook and
// refuses navigation away and new windows.
#include <windows.h>
// After windows.h, which they need.
#include <objidl.h>
#include <shlwapi.h>

#include <WebView2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "framework/text.h"
#include "framework/win32/win32_backend.h"

namespace norvanta::framework::backend::win32 {

namespace {

// The page's origin on Windows; the web resource filter catches every request to it.
constexpr wchar_t APP_ORIGIN_FILTER[] = L"http://norvanta.localhost/*";

// An owned COM reference.
template <typename T>
class Ref {
  public:
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { reset(); }
    void reset() {
        if (pointer_) pointer_->Release();
        pointer_ = nullptr;
    }
    T** put() {
        reset();
        return &pointer_;
    }
    void take(T* pointer) {
        if (pointer) pointer->AddRef();
        reset();
        pointer_ = pointer;
    }
    T* operator->() const { return pointer_; }
    T* get() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }

  private:
    T* pointer_ = nullptr;
};

// A string the engine allocated.
struct CoString {
    LPWSTR text = nullptr;
    ~CoString() { CoTaskMemFree(text); }
    [[nodiscard]] std::string utf8() const { return text ? narrow(text) : std::string(); }
};

// A completion or event handler around a function: the SDK's interfaces each have one Invoke.
template <typename Interface, typename... Args>
class Handler final : public Interface {
  public:
    Handler(const IID& iid, std::function<HRESULT(Args...)> function)
        : iid_(iid), function_(std::move(function)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

  private:
    const IID& iid_;
    std::function<HRESULT(Args...)> function_;
    std::atomic<ULONG> references_{1};
};

template <typename>
struct InvokeOf;
template <typename Interface, typename... Args>
struct InvokeOf<HRESULT (Interface::*)(Args...)> {
    using Function = std::function<HRESULT(Args...)>;
    using Type = Handler<Interface, Args...>;
};

// Makes a handler; the caller passes it on and then drops its own reference.
template <typename Interface>
Interface* make_handler(const IID& iid,
                        typename InvokeOf<decltype(&Interface::Invoke)>::Function function) {
    return new typename InvokeOf<decltype(&Interface::Invoke)>::Type(iid, std::move(function));
}

using CreateEnvironmentFunction = decltype(&CreateCoreWebView2EnvironmentWithOptions);
using BrowserVersionFunction = decltype(&GetAvailableCoreWebView2BrowserVersionString);

Ref<ICoreWebView2Environment>& environment() {
    static Ref<ICoreWebView2Environment> instance;
    return instance;
}

std::string hresult_text(HRESULT result) {
    return system_error_text(static_cast<DWORD>(result));
}

// The request as the asset hook judges it; the engine hands over canonical addresses.
SchemeRequest parse_request(const std::wstring& uri) {
    SchemeRequest request;
    request.uri = narrow(uri);
    UriParts parts = split_uri(request.uri);
    request.host = std::move(parts.host);
    request.port = parts.port;
    request.has_userinfo = parts.has_userinfo;
    request.path = std::move(parts.path);
    return request;
}

class WebView2View final : public WebView {
  public:
    Status create(HWND parent, const WindowSpec& spec, WebViewEvents events) {
        events_ = std::move(events);
        may_navigate_ = spec.may_navigate;
        bool done = false;
        HRESULT outcome = E_FAIL;
        auto* handler = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
            [&](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
                outcome = result;
                if (SUCCEEDED(result)) controller_.take(controller);
                done = true;
                return S_OK;
            });
        HRESULT started = environment()->CreateCoreWebView2Controller(parent, handler);
        handler->Release();
        if (FAILED(started)) return std::unexpected(hresult_text(started));
        pump_until(done);
        if (FAILED(outcome) || !controller_) return std::unexpected(hresult_text(outcome));
        controller_->get_CoreWebView2(view_.put());

        Ref<ICoreWebView2Settings> settings;
        if (SUCCEEDED(view_->get_Settings(settings.put()))) {
            // Ctrl+wheel and Ctrl+plus/minus reach the page, whose preview has its own zoom.
            settings->put_IsZoomControlEnabled(FALSE);
            settings->put_IsWebMessageEnabled(TRUE);
        }
        register_events();
        view_->AddWebResourceRequestedFilter(APP_ORIGIN_FILTER,
                                             COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        view_->AddScriptToExecuteOnDocumentCreated(widen(spec.start_script).c_str(), nullptr);
        view_->Navigate(widen(spec.url).c_str());
        return {};
    }

    ~WebView2View() override {
        if (controller_) controller_->Close();
    }

    void resize(RECT bounds) override {
        if (controller_) controller_->put_Bounds(bounds);
    }

    void set_visible(bool visible) override {
        if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
    }

    void load_url(const std::string& url) override {
        if (view_) view_->Navigate(widen(url).c_str());
    }

    void evaluate_script(const std::string& script) override {
        if (view_) view_->ExecuteScript(widen(script).c_str(), nullptr);
    }

    std::string page_uri() const override {
        CoString source;
        if (!view_ || FAILED(view_->get_Source(&source.text))) return {};
        return source.utf8();
    }

  private:
    void register_events() {
        EventRegistrationToken token{};
        auto* serve = make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
            IID_ICoreWebView2WebResourceRequestedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                return answer_request(args);
            });
        view_->add_WebResourceRequested(serve, &token);
        serve->Release();

        // WebMessageReceived of the view carries the main frame's texts only; frames have an
        // event of their own, which nothing listens to. The source is the sender's document
        // address, which the portable side checks against the application's origin.
        auto* message = make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
            IID_ICoreWebView2WebMessageReceivedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                CoString source;
                CoString text;
                if (FAILED(args->get_Source(&source.text)) ||
                    FAILED(args->TryGetWebMessageAsString(&text.text))) {
                    return S_OK;  // not a text: not ours
                }
                if (events_.message) events_.message(source.utf8(), text.utf8());
                return S_OK;
            });
        view_->add_WebMessageReceived(message, &token);
        message->Release();

        auto* navigation = make_handler<ICoreWebView2NavigationStartingEventHandler>(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                CoString uri;
                if (FAILED(args->get_Uri(&uri.text)) ||
                    (may_navigate_ && !may_navigate_(uri.utf8()))) {
                    args->put_Cancel(TRUE);
                }
                return S_OK;
            });
        view_->add_NavigationStarting(navigation, &token);
        navigation->Release();

        auto* new_window = make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
            IID_ICoreWebView2NewWindowRequestedEventHandler,
            [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                // Handled without a new view: nothing opens.
                args->put_Handled(TRUE);
                return S_OK;
            });
        view_->add_NewWindowRequested(new_window, &token);
        new_window->Release();

        auto* loading = make_handler<ICoreWebView2ContentLoadingEventHandler>(
            IID_ICoreWebView2ContentLoadingEventHandler,
            [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
                if (events_.page_committed) events_.page_committed();
                return S_OK;
            });
        view_->add_ContentLoading(loading, &token);
        loading->Release();
    }

    HRESULT answer_request(ICoreWebView2WebResourceRequestedEventArgs* args) {
        Ref<ICoreWebView2WebResourceRequest> request;
        CoString uri;
        if (FAILED(args->get_Request(request.put())) || FAILED(request->get_Uri(&uri.text))) {
            return S_OK;
        }
        const auto& hooks = state().hooks;
        const SchemeRequest parsed = parse_request(uri.text);
        SchemeResponse response =
            hooks.serve ? hooks.serve(parsed) : SchemeResponse{404, {}, "no content"};
        std::wstring headers;
        for (const auto& [name, value] : response.headers) {
            headers += widen(name) + L": " + widen(value) + L"\r\n";
        }
        if (response.status != 200) headers += L"Content-Type: text/plain; charset=utf-8\r\n";
        IStream* stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(response.body.data()),
                                            static_cast<UINT>(response.body.size()));
        Ref<ICoreWebView2WebResourceResponse> answer;
        const std::wstring reason = response.status == 200 ? L"OK" : L"Not Found";
        HRESULT made = environment()->CreateWebResourceResponse(
            stream, response.status, reason.c_str(), headers.c_str(), answer.put());
        if (stream) stream->Release();
        if (SUCCEEDED(made)) args->put_Response(answer.get());
        return S_OK;
    }

    WebViewEvents events_;
    std::function<bool(std::string_view)> may_navigate_;
    Ref<ICoreWebView2Controller> controller_;
    Ref<ICoreWebView2> view_;
};

}  // namespace

Status start_web_engine(const std::wstring& user_data_folder) {
    // The loader ships beside the program; only that folder and the system's are searched.
    HMODULE loader =
        LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                       LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (loader == nullptr) {
        return std::unexpected(
            fill("WebView2Loader.dll could not be loaded: {}", system_error_text(GetLastError())));
    }
    auto version_of = reinterpret_cast<BrowserVersionFunction>(reinterpret_cast<void*>(
        GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
    auto create = reinterpret_cast<CreateEnvironmentFunction>(reinterpret_cast<void*>(
        GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (version_of == nullptr || create == nullptr) {
        return std::unexpected(std::string("WebView2Loader.dll lacks the environment functions"));
    }
    CoString version;
    if (FAILED(version_of(nullptr, &version.text)) || version.text == nullptr) {
        return std::unexpected(std::string("the Microsoft Edge WebView2 runtime is not installed"));
    }

    bool done = false;
    HRESULT outcome = E_FAIL;
    auto* handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [&](HRESULT result, ICoreWebView2Environment* created) -> HRESULT {
            outcome = result;
            if (SUCCEEDED(result)) environment().take(created);
            done = true;
            return S_OK;
        });
    HRESULT started = create(nullptr, user_data_folder.c_str(), nullptr, handler);
    handler->Release();
    if (FAILED(started)) {
        return std::unexpected(
            fill("the WebView2 environment could not be created: {}", hresult_text(started)));
    }
    pump_until(done);
    if (FAILED(outcome) || !environment()) {
        return std::unexpected(
            fill("the WebView2 environment could not be created: {}", hresult_text(outcome)));
    }
    return {};
}

Result<std::unique_ptr<WebView>> create_web_view(HWND parent, const WindowSpec& spec,
                                                 WebViewEvents events) {
    if (!environment()) return std::unexpected(std::string("the web engine is not started"));
    auto view = std::make_unique<WebView2View>();
    if (auto created = view->create(parent, spec, std::move(events)); !created) {
        return std::unexpected(created.error());
    }
    return view;
}

std::string web_view_post_function() {
    // Looked up once, at document start, before page scripts could replace it. The engine runs
    // start scripts in frames too; only the top document gets a channel, as on other desktops
    // (a frame's posts would reach another event, which nothing hears, anyway).
    // postMessage is bound then too, so that a page script that replaces it later sees nothing.
    return "((webview) => webview ? ((send) => (text) => { send(text); })("
           "webview.postMessage.bind(webview)) : null)("
           "window.top === window && window.chrome && window.chrome.webview)";
}

}  // namespace norvanta::framework::backend::win32
