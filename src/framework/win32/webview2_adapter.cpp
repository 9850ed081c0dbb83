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
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/text.h"
#include "framework/win32/win32_backend.h"

namespace norvanta::framework::backend::win32 {

namespace {

// The page's origin on Windows; the web resource filter catches every request to it.
constexpr wchar_t APP_ORIGIN_FILTER[] = L"http://norvanta.localhost/*";

// Developer tools only in builds made for automation or debugging, never in a release.
#ifndef NORVANTA_WEBVIEW_DEV_TOOLS
#define NORVANTA_WEBVIEW_DEV_TOOLS 0
#endif
constexpr BOOL DEV_TOOLS = NORVANTA_WEBVIEW_DEV_TOOLS ? TRUE : FALSE;

// A failed page process is reloaded at most this many times within the span below; a page that
// keeps failing would otherwise keep the engine busy for ever.
constexpr int RECOVERIES_PER_SPAN = 3;
constexpr auto RECOVERY_SPAN = std::chrono::minutes(1);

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

// The folder the environment was created with, for creating it again after its browser process
// ended.
std::wstring& environment_folder() {
    static std::wstring folder;
    return folder;
}

// Set once the current environment's browser process has ended (BrowserProcessExited): only then
// may a new environment be made, or making it fails while the old processes exit. Null while no
// environment exists or the runtime cannot tell.
std::shared_ptr<bool>& browser_gone() {
    static std::shared_ptr<bool> gone;
    return gone;
}

// Web views alive; the environment is let go once the last one is gone and its browser has ended,
// so that a released window leaves no engine process behind and its next view starts on the
// newest runtime installed.
int& live_views() {
    static int count = 0;
    return count;
}

void log_line(const std::string& line) {
    if (state().hooks.log) state().hooks.log(line);
}

// How long a new environment is tried again while the previous one's processes still exit.
constexpr auto ENVIRONMENT_BUSY_LIMIT = std::chrono::seconds(5);
// How long a browser process is given to end before the next environment is made regardless.
constexpr auto BROWSER_EXIT_LIMIT = std::chrono::seconds(10);
// The waits before each try at making the engine again after its browser process ended.
constexpr std::chrono::seconds ENGINE_RETRY_WAITS[] = {
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};

// The outcome of an engine call that completes later. Shared with the completion handler, so
// that a completion arriving after the waiting code gave up (a quit during the wait) writes into
// live memory.
template <typename T>
struct Pending {
    bool done = false;
    HRESULT outcome = E_FAIL;
    Ref<T> value;
};

// Runs `task` later on the UI thread, outside the engine's event being handled.
void post_task(std::function<void()> task) {
    auto boxed = std::make_unique<std::function<void()>>(std::move(task));
    if (PostMessageW(state().message_window, RUN_TASK_MESSAGE, 0,
                     reinterpret_cast<LPARAM>(boxed.get()))) {
        boxed.release();  // the message window owns it now
    }
}

// The reason phrase of a status, for the engine's response. Every status passes through; one
// without a phrase here gets an empty one, which HTTP allows.
struct Reason {
    int status;
    const wchar_t* phrase;
};
constexpr Reason REASONS[] = {
    {200, L"OK"},
    {201, L"Created"},
    {202, L"Accepted"},
    {204, L"No Content"},
    {206, L"Partial Content"},
    {301, L"Moved Permanently"},
    {302, L"Found"},
    {303, L"See Other"},
    {304, L"Not Modified"},
    {307, L"Temporary Redirect"},
    {308, L"Permanent Redirect"},
    {400, L"Bad Request"},
    {401, L"Unauthorized"},
    {403, L"Forbidden"},
    {404, L"Not Found"},
    {405, L"Method Not Allowed"},
    {406, L"Not Acceptable"},
    {408, L"Request Timeout"},
    {409, L"Conflict"},
    {410, L"Gone"},
    {411, L"Length Required"},
    {412, L"Precondition Failed"},
    {413, L"Content Too Large"},
    {414, L"URI Too Long"},
    {415, L"Unsupported Media Type"},
    {416, L"Range Not Satisfiable"},
    {422, L"Unprocessable Content"},
    {423, L"Locked"},
    {428, L"Precondition Required"},
    {429, L"Too Many Requests"},
    {431, L"Request Header Fields Too Large"},
    {500, L"Internal Server Error"},
    {501, L"Not Implemented"},
    {502, L"Bad Gateway"},
    {503, L"Service Unavailable"},
    {504, L"Gateway Timeout"},
    {505, L"HTTP Version Not Supported"},
};

const wchar_t* reason_of(int status) {
    for (const Reason& reason : REASONS) {
        if (reason.status == status) return reason.phrase;
    }
    return L"";
}

std::string hresult_text(HRESULT result) {
    return system_error_text(static_cast<DWORD>(result));
}

SchemeResponse plain_failure(int status, std::string text) {
    return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

// Hands `response` to the engine as the request's answer. A response that cannot be made is
// still answered, with 500: left unanswered, the request would go to the network, where
// *.localhost reaches whatever listens on this machine's port 80. UI thread.
void respond(ICoreWebView2WebResourceRequestedEventArgs* args, const SchemeResponse& response) {
    std::wstring headers;
    for (const auto& [name, value] : response.headers) {
        headers += widen(name) + L": " + widen(value) + L"\r\n";
    }
    IStream* stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(response.body.data()),
                                        static_cast<UINT>(response.body.size()));
    Ref<ICoreWebView2WebResourceResponse> answer;
    HRESULT made = stream == nullptr ? E_OUTOFMEMORY
                                     : environment()->CreateWebResourceResponse(
                                           stream, response.status, reason_of(response.status),
                                           headers.c_str(), answer.put());
    if (stream) stream->Release();
    if (FAILED(made)) {
        made = environment()->CreateWebResourceResponse(
            nullptr, 500, reason_of(500), L"Content-Type: text/plain; charset=utf-8", answer.put());
    }
    if (SUCCEEDED(made)) args->put_Response(answer.get());
}

// The request's address as the engine gave it, still percent-encoded, query included. The
// engine hands over canonical addresses, which hold printable ASCII only; an address with any
// other character (a space, a line break, a byte above 0x7E) is refused, never passed on.
std::optional<std::string> encoded_target(const wchar_t* uri) {
    std::string target;
    for (const wchar_t* c = uri; *c != 0; ++c) {
        if (*c < 0x21 || *c > 0x7E) return std::nullopt;
        target += static_cast<char>(*c);
    }
    return target;
}

// One request header's value; empty when the request has none.
std::string header_of(ICoreWebView2HttpRequestHeaders* headers, const wchar_t* name) {
    BOOL has = FALSE;
    if (headers == nullptr || FAILED(headers->Contains(name, &has)) || !has) return {};
    CoString value;
    if (FAILED(headers->GetHeader(name, &value.text))) return {};
    return value.utf8();
}

// The request body, cut one byte past the hook's limit so that the hook can tell a body too
// long; nothing when the stream fails part way, since half a body must not pass as a whole one.
// The page sends its bodies as JSON text: binary bodies are unreliable in this event.
std::optional<std::string> body_of(ICoreWebView2WebResourceRequest* request) {
    Ref<IStream> content;
    if (FAILED(request->get_Content(content.put())) || !content) return std::string();
    std::string body;
    char chunk[16384];
    while (body.size() <= SCHEME_REQUEST_BODY_LIMIT) {
        ULONG read = 0;
        const HRESULT result = content->Read(chunk, sizeof chunk, &read);
        if (FAILED(result)) return std::nullopt;
        if (read == 0) break;
        body.append(chunk, read);
    }
    if (body.size() > SCHEME_REQUEST_BODY_LIMIT + 1) body.resize(SCHEME_REQUEST_BODY_LIMIT + 1);
    return body;
}

// One request in flight: the event's arguments and its deferral, held until the answer is handed
// over or the request is cancelled. Touched and released on the UI thread only.
struct Exchange {
    Ref<ICoreWebView2WebResourceRequestedEventArgs> args;
    Ref<ICoreWebView2Deferral> deferral;
    bool answered = false;
};

// Lets go of the environment, after waiting up to `limit` for its browser process to end.
void drop_environment(std::chrono::milliseconds limit) {
    if (!environment()) return;
    if (auto gone = browser_gone(); gone && !*gone) {
        if (!pump_for(*gone, limit)) return;  // quitting: the environment goes with the program
        if (!*gone && limit.count() > 0) {
            log_line("The web engine's browser process did not end in time");
        }
    }
    environment().reset();
    browser_gone().reset();
}

// Notes the end of the current environment's browser process, when the runtime can tell.
void watch_browser_exit() {
    Ref<ICoreWebView2Environment5> environment5;
    if (FAILED(environment()->QueryInterface(IID_ICoreWebView2Environment5,
                                             reinterpret_cast<void**>(environment5.put())))) {
        return;
    }
    auto gone = std::make_shared<bool>(false);
    auto* exited = make_handler<ICoreWebView2BrowserProcessExitedEventHandler>(
        IID_ICoreWebView2BrowserProcessExitedEventHandler,
        [gone](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*) {
            *gone = true;
            // Nothing uses it any more: let it go, outside the engine's event.
            if (live_views() == 0 && browser_gone() == gone) {
                post_task([gone] {
                    if (live_views() == 0 && browser_gone() == gone) {
                        environment().reset();
                        browser_gone().reset();
                    }
                });
            }
            return S_OK;
        });
    EventRegistrationToken token{};
    if (SUCCEEDED(environment5->add_BrowserProcessExited(exited, &token))) browser_gone() = gone;
    exited->Release();
}

// A runtime installed while the program runs is used only by environments made after its
// browser process ended: the windows are told, and release their views when nobody sees them.
void watch_engine_updates() {
    auto* updated = make_handler<ICoreWebView2NewBrowserVersionAvailableEventHandler>(
        IID_ICoreWebView2NewBrowserVersionAvailableEventHandler,
        [](ICoreWebView2Environment*, IUnknown*) -> HRESULT {
            post_task([] {
                if (state().hooks.engine_updated) state().hooks.engine_updated();
            });
            return S_OK;
        });
    EventRegistrationToken token{};
    environment()->add_NewBrowserVersionAvailable(updated, &token);
    updated->Release();
}

class WebView2View final : public WebView {
  public:
    WebView2View() { ++live_views(); }

    Status create(HWND parent, const WindowSpec& spec, WebViewEvents events) {
        events_ = std::move(events);
        may_navigate_ = spec.may_navigate;
        parent_ = parent;
        url_ = spec.url;
        start_script_ = spec.start_script;
        return make_controller();
    }

    ~WebView2View() override {
        if (controller_) controller_->Close();
        // After the close: nothing is completed against a view that is gone.
        cancel_requests();
        // The last view gone: its browser process ends, and the environment goes after it.
        if (--live_views() == 0 && browser_gone() && *browser_gone()) {
            environment().reset();
            browser_gone().reset();
        }
    }

    void focus() override {
        // The engine's window is a child of ours: the keyboard reaches the page only once the
        // focus is moved into it.
        if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }

    void parent_moved() override {
        // Pop-ups of the page (a select's list, tooltips, the IME's window) open where the engine
        // believes the window is.
        if (controller_) controller_->NotifyParentWindowPositionChanged();
    }

    void resize(RECT bounds) override {
        if (controller_) controller_->put_Bounds(bounds);
    }

    void set_visible(bool visible) override {
        if (!controller_) return;
        // Shown again: the page takes its memory back and runs (a suspended page resumes when
        // it becomes visible).
        if (visible) set_memory_target(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL);
        controller_->put_IsVisible(visible ? TRUE : FALSE);
    }

    void idle_hint() override {
        // Hidden for a while: the engine may suspend the page's scripts and trim its memory
        // until the window is shown again. Suspending needs the view hidden, as it is now.
        set_memory_target(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW);
        Ref<ICoreWebView2_3> suspendable;
        if (view_ && SUCCEEDED(view_->QueryInterface(
                         IID_ICoreWebView2_3, reinterpret_cast<void**>(suspendable.put())))) {
            auto* done = make_handler<ICoreWebView2TrySuspendCompletedHandler>(
                IID_ICoreWebView2TrySuspendCompletedHandler,
                [](HRESULT, BOOL) -> HRESULT { return S_OK; });
            suspendable->TrySuspend(done);
            done->Release();
        }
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
    void set_memory_target(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL level) {
        Ref<ICoreWebView2_19> view19;
        if (view_ && SUCCEEDED(view_->QueryInterface(IID_ICoreWebView2_19,
                                                     reinterpret_cast<void**>(view19.put())))) {
            view19->put_MemoryUsageTargetLevel(level);
        }
    }

    // Creates the controller in the parent window, waits for it, sets the browser up and loads
    // the page once the start script is in.
    Status make_controller() {
        auto pending = std::make_shared<Pending<ICoreWebView2Controller>>();
        auto* handler = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
            [pending](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
                pending->outcome = result;
                if (SUCCEEDED(result)) pending->value.take(controller);
                pending->done = true;
                return S_OK;
            });
        HRESULT started = environment()->CreateCoreWebView2Controller(parent_, handler);
        handler->Release();
        if (FAILED(started)) return std::unexpected(hresult_text(started));
        if (!pump_until(pending->done)) {
            return std::unexpected(std::string("the program is quitting"));
        }
        if (FAILED(pending->outcome) || !pending->value) {
            return std::unexpected(hresult_text(pending->outcome));
        }
        controller_.take(pending->value.get());
        controller_->get_CoreWebView2(view_.put());

        Ref<ICoreWebView2Settings> settings;
        if (SUCCEEDED(view_->get_Settings(settings.put()))) {
            // Ctrl+wheel and Ctrl+plus/minus reach the page, whose preview has its own zoom.
            settings->put_IsZoomControlEnabled(FALSE);
            settings->put_IsWebMessageEnabled(TRUE);
            // A dashboard, not a browser: no address preview at the bottom, no developer tools
            // in a release, and no browser keys (F5, Ctrl+R, Ctrl+P would reload or print it).
            settings->put_IsStatusBarEnabled(FALSE);
            settings->put_AreDevToolsEnabled(DEV_TOOLS);
            Ref<ICoreWebView2Settings3> keys;
            if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3,
                                                   reinterpret_cast<void**>(keys.put())))) {
                keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
            }
        }
        register_events();
        add_request_filter();
        // A script added without waiting may miss the first document, which would leave a page
        // without its bridge: the page is loaded once the engine has it, and a script the engine
        // refused makes a failed view, never a page without its bridge.
        auto script = std::make_shared<Pending<IUnknown>>();
        auto* added =
            make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                [script](HRESULT result, LPCWSTR) -> HRESULT {
                    script->outcome = result;
                    script->done = true;
                    return S_OK;
                });
        const HRESULT adding =
            view_->AddScriptToExecuteOnDocumentCreated(widen(start_script_).c_str(), added);
        added->Release();
        if (FAILED(adding)) {
            return std::unexpected(
                fill("the page's start script could not be added: {}", hresult_text(adding)));
        }
        if (!pump_until(script->done)) {
            return std::unexpected(std::string("the program is quitting"));
        }
        if (FAILED(script->outcome)) {
            return std::unexpected(fill("the page's start script could not be added: {}",
                                        hresult_text(script->outcome)));
        }
        view_->Navigate(widen(url_).c_str());
        focus();
        return {};
    }

    // True while the page may still be brought back; counts this try.
    bool may_recover() {
        const auto now = std::chrono::steady_clock::now();
        while (!recoveries_.empty() && now - recoveries_.front() > RECOVERY_SPAN) {
            recoveries_.pop_front();
        }
        if (static_cast<int>(recoveries_.size()) >= RECOVERIES_PER_SPAN) return false;
        recoveries_.push_back(now);
        return true;
    }

    void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
            // The engine repeats this every few seconds while the page hangs. A single report
            // may be a page that is merely slow; the second in a row is a hang, reloaded once
            // and counted once, however long it goes on being reported.
            if (++unresponsive_reports_ == 2 && view_ && may_recover()) view_->Reload();
            return;
        }
        unresponsive_reports_ = 0;
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
            // The page's process is gone; a new one takes over on reload.
            if (view_ && may_recover()) view_->Reload();
            return;
        }
        if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED || !may_recover()) {
            return;
        }
        // The browser process took the environment, this controller and its page with it: all
        // are made again, after this event has returned, once the old processes have ended.
        std::weak_ptr<bool> alive = alive_;
        post_task([this, alive] {
            if (alive.expired()) return;
            close_controller();
            drop_environment(BROWSER_EXIT_LIMIT);
            const int tries = static_cast<int>(std::size(ENGINE_RETRY_WAITS));
            for (int n = 1; n <= tries; ++n) {
                const bool never = false;
                if (!pump_for(never, ENGINE_RETRY_WAITS[n - 1]) || alive.expired()) return;
                log_line(
                    fill("Making the web view again after the engine's browser process "
                         "ended, try {} of {}",
                         n, tries));
                Status made = start_web_engine(environment_folder());
                if (alive.expired()) return;
                if (made) made = make_controller();
                if (alive.expired()) return;
                if (made) {
                    RECT bounds{};
                    GetClientRect(parent_, &bounds);
                    resize(bounds);
                    set_visible(!IsIconic(parent_) && IsWindowVisible(parent_));
                    return;
                }
                log_line(fill("Try {} of {} failed: {}", n, tries, made.error()));
                close_controller();
                drop_environment(std::chrono::seconds(0));
            }
            log_line("The web engine could not be started again; the window stays blank");
        });
    }

    // Closes the controller and drops the page's pending requests and both references.
    void close_controller() {
        if (controller_) controller_->Close();
        cancel_requests();
        view_.reset();
        controller_.reset();
    }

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
                unresponsive_reports_ = 0;
                if (events_.page_committed) events_.page_committed();
                return S_OK;
            });
        view_->add_ContentLoading(loading, &token);
        loading->Release();

        auto* failed = make_handler<ICoreWebView2ProcessFailedEventHandler>(
            IID_ICoreWebView2ProcessFailedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                if (SUCCEEDED(args->get_ProcessFailedKind(&kind))) process_failed(kind);
                return S_OK;
            });
        view_->add_ProcessFailed(failed, &token);
        failed->Release();
    }

    // Every request of the application's origin reaches the handler, from the page, its frames
    // and its workers alike. A runtime older than the call by request source knows only the
    // deprecated one, which misses workers' and cross-origin frames' requests.
    void add_request_filter() {
        Ref<ICoreWebView2_22> view22;
        if (SUCCEEDED(view_->QueryInterface(IID_ICoreWebView2_22,
                                            reinterpret_cast<void**>(view22.put()))) &&
            SUCCEEDED(view22->AddWebResourceRequestedFilterWithRequestSourceKinds(
                APP_ORIGIN_FILTER, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
                COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL))) {
            return;
        }
        view_->AddWebResourceRequestedFilter(APP_ORIGIN_FILTER,
                                             COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    }

    // Hands the request to the asset hook and answers it whenever the hook's reply comes, under
    // a deferral of the event.
    HRESULT answer_request(ICoreWebView2WebResourceRequestedEventArgs* args) {
        Ref<ICoreWebView2WebResourceRequest> request;
        CoString uri;
        if (FAILED(args->get_Request(request.put())) || FAILED(request->get_Uri(&uri.text)) ||
            uri.text == nullptr) {
            respond(args, plain_failure(500, "the request could not be read"));
            return S_OK;
        }
        auto target = encoded_target(uri.text);
        if (!target) {
            respond(args, plain_failure(400,
                                        "the address holds characters outside printable "
                                        "ASCII"));
            return S_OK;
        }
        SchemeRequest asked;
        asked.uri = std::move(*target);
        CoString method;
        if (SUCCEEDED(request->get_Method(&method.text)) && method.text != nullptr) {
            asked.method = narrow(method.text);
        }
        Ref<ICoreWebView2HttpRequestHeaders> headers;
        if (SUCCEEDED(request->get_Headers(headers.put()))) {
            asked.accept = header_of(headers.get(), L"Accept");
            asked.content_type = header_of(headers.get(), L"Content-Type");
        }
        auto body = body_of(request.get());
        if (!body) {
            respond(args, plain_failure(400, "the request body could not be read"));
            return S_OK;
        }
        asked.body = std::move(*body);

        const auto& hooks = state().hooks;
        if (!hooks.serve) {
            respond(args, plain_failure(404, "no content"));
            return S_OK;
        }
        auto exchange = std::make_shared<Exchange>();
        exchange->args.take(args);
        args->GetDeferral(exchange->deferral.put());
        std::weak_ptr<bool> alive = alive_;
        auto reply = std::make_shared<SchemeReply>([exchange, alive](SchemeResponse response) {
            // A reply is cancelled when its view goes, so this runs only while the view lives.
            if (alive.expired() || exchange->answered) return;
            exchange->answered = true;
            respond(exchange->args.get(), response);
            if (exchange->deferral) exchange->deferral->Complete();
        });
        std::erase_if(replies_, [](const auto& weak) { return weak.expired(); });
        replies_.push_back(reply);
        hooks.serve(std::move(asked), reply);
        if (!exchange->deferral && !exchange->answered) {
            // Without a deferral the engine reads the answer when this handler returns.
            reply->cancel();
            respond(args, plain_failure(500, "the request could not be deferred"));
        }
        return S_OK;
    }

    // Replies still pending are dropped unanswered: their exchanges see that they were
    // cancelled, and their deferrals are released without completing against this view.
    void cancel_requests() {
        auto pending = std::move(replies_);
        replies_.clear();
        for (const auto& weak : pending) {
            if (auto reply = weak.lock()) reply->cancel();
        }
    }

    WebViewEvents events_;
    std::function<bool(std::string_view)> may_navigate_;
    HWND parent_ = nullptr;
    std::string url_;
    std::string start_script_;
    std::deque<std::chrono::steady_clock::time_point> recoveries_;
    // Unresponsive reports since the page last answered (a new document) or failed otherwise.
    int unresponsive_reports_ = 0;
    // The asset hook's replies not yet answered, cancelled when the view goes. UI thread.
    std::vector<std::weak_ptr<SchemeReply>> replies_;
    // Completions and posted tasks that outlive this view see it gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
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

    environment_folder() = user_data_folder;
    // While an earlier environment's processes still exit, a new one is refused with
    // ERROR_INVALID_STATE: it is asked again for a few seconds.
    const auto first_try = std::chrono::steady_clock::now();
    while (true) {
        auto pending = std::make_shared<Pending<ICoreWebView2Environment>>();
        auto* handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            [pending](HRESULT result, ICoreWebView2Environment* created) -> HRESULT {
                pending->outcome = result;
                if (SUCCEEDED(result)) pending->value.take(created);
                pending->done = true;
                return S_OK;
            });
        HRESULT outcome = create(nullptr, user_data_folder.c_str(), nullptr, handler);
        handler->Release();
        if (SUCCEEDED(outcome)) {
            if (!pump_until(pending->done)) {
                return std::unexpected(std::string("the program is quitting"));
            }
            outcome = pending->outcome;
            if (SUCCEEDED(outcome) && !pending->value) outcome = E_POINTER;
            if (SUCCEEDED(outcome)) {
                environment().take(pending->value.get());
                break;
            }
        }
        if (outcome == HRESULT_FROM_WIN32(ERROR_INVALID_STATE) &&
            std::chrono::steady_clock::now() - first_try < ENVIRONMENT_BUSY_LIMIT) {
            const bool never = false;
            if (!pump_for(never, std::chrono::milliseconds(250))) {
                return std::unexpected(std::string("the program is quitting"));
            }
            continue;
        }
        return std::unexpected(
            fill("the WebView2 environment could not be created: {}", hresult_text(outcome)));
    }
    watch_browser_exit();
    watch_engine_updates();
    return {};
}

namespace {

Result<std::unique_ptr<WebView>> try_create_web_view(HWND parent, const WindowSpec& spec,
                                                     WebViewEvents events) {
    auto view = std::make_unique<WebView2View>();
    if (auto created = view->create(parent, spec, std::move(events)); !created) {
        return std::unexpected(created.error());
    }
    return view;
}

}  // namespace

Result<std::unique_ptr<WebView>> create_web_view(HWND parent, const WindowSpec& spec,
                                                 WebViewEvents events) {
    // An environment whose browser ended after the last view went (a released window) is made
    // anew: the next view then runs on the newest runtime installed.
    if (environment() && live_views() == 0 && browser_gone() && *browser_gone()) {
        drop_environment(std::chrono::seconds(0));
    }
    if (!environment()) {
        if (environment_folder().empty()) {
            return std::unexpected(std::string("the web engine is not started"));
        }
        if (auto started = start_web_engine(environment_folder()); !started) {
            return std::unexpected(started.error());
        }
    }
    auto made = try_create_web_view(parent, spec, events);
    if (made) return made;
    // Once more with a fresh environment: the first may have been left unusable by a runtime
    // that was updating or exiting.
    log_line(
        fill("The web view could not be made ({}); trying once more with a new engine "
             "environment",
             made.error()));
    drop_environment(std::chrono::seconds(0));
    if (auto started = start_web_engine(environment_folder()); !started) {
        return std::unexpected(started.error());
    }
    return try_create_web_view(parent, spec, std::move(events));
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
