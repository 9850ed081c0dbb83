// A test stand-in for the WebView2 runtime, built as WebView2Loader.dll. A test puts it beside a
// copy of the real shell, which loads it as it loads the real loader: everything the shell does
// after "the engine is up" then runs under Wine, which has no runtime.
//
// It is a fixture, not an engine. It keeps what the documentation promises at the COM boundary:
// completions and events run later on the UI thread, never inside the call that starts them;
// strings it hands out come from CoTaskMemAlloc; every object it hands out is counted, and the
// count left at the end goes into the record. Methods the shell does not call answer E_NOTIMPL
// (the Unimplemented* bases, generated from the SDK's own WebView2.h).
//
// With NORVANTA_WEBVIEW2_STANDIN naming a folder, it records every call in <folder>/calls.txt, one
// line each, and follows <folder>/script.txt, which the test appends to, one line each:
//   delay <kind> <ms>               the completions of a kind come that much later
//   fail <kind> <hresult>           ... and end with that error (fail-once: the next one only)
//                                   kinds: environment, controller, script, response
//   crash browser|renderer|hang     ProcessFailed of that kind on every web view
//   update                          a newer runtime is installed: NewBrowserVersionAvailable on
//                                   every environment; environments made later report it
// A browser process runs from the first controller made until the last one closes, or until it
// crashes; BrowserProcessExited follows 300 ms later ("browser process exiting" in between), and
// an environment made in that time fails with ERROR_INVALID_STATE, as an old instance that still
// exits makes the runtime refuse a new one.
//   navigate <uri>                  the page navigates (a link, a script)
//   open <uri>                      the page asks for a new window
//   request <name> <uri> [method=<m>] [source=<kind>] [header=<Name>:<value>]... [body=<text>]
//                                   the page requests <uri> (GET, no body, from the document
//                                   unless said); the answer goes to <name>.head (status, reason,
//                                   headers) and <name>.body. body= takes the rest of the line.
//                                   Kinds: document, shared_worker, service_worker, and
//                                   cross_origin_frame (a document request that the deprecated
//                                   filter call misses)
//   post main|frame <source> <text> the page (or a frame of it) posts a web message; %TOKEN%
//                                   stands for the token of the page's start script
// The lines from `navigate` on wait until a page is up. A delivery of the bridge (ExecuteScript
// with the key of the start script) is recorded as "WebView.ExecuteScript deliver <envelope>".
// A handler of WebResourceRequested may take a deferral and complete it later, on the UI thread:
// the answer is read then. A completion off the UI thread, a second one, one after the view
// closed, and a deferral released without one (the request would hang) are recorded.
// Without the variable, it creates what is asked, runs the first navigation through the resource
// handler and stays idle.
#include <windows.h>
// After windows.h, which they need.
#include <objidl.h>

#include <WebView2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "unimplemented.h"

namespace {

// ---- Text ------------------------------------------------------------------------------------

std::string narrow(const wchar_t* text) {
    if (text == nullptr || *text == 0) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// A string for the caller, which frees it with CoTaskMemFree.
LPWSTR co_string(const std::string& text) {
    const std::wstring wide = widen(text);
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
    if (out != nullptr) std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, out);
    return out;
}

// The text between `start` and the next `end` after it.
std::string between(const std::string& text, const std::string& start, const std::string& end) {
    const auto from = text.find(start);
    if (from == std::string::npos) return {};
    const auto to = text.find(end, from + start.size());
    if (to == std::string::npos) return {};
    return text.substr(from + start.size(), to - from - start.size());
}

// ---- The record and the script ---------------------------------------------------------------

std::wstring folder() {
    wchar_t buffer[MAX_PATH * 4] = {};
    const DWORD n = GetEnvironmentVariableW(L"NORVANTA_WEBVIEW2_STANDIN", buffer, MAX_PATH * 4);
    return n > 0 && n < MAX_PATH * 4 ? std::wstring(buffer, n) : std::wstring();
}

void write_file(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

// One line in calls.txt; line breaks inside are written as \n.
void note(const std::string& line) {
    static const std::wstring dir = folder();
    if (dir.empty()) return;
    std::string text;
    for (char c : line) text += c == '\n' ? std::string("\\n") : std::string(1, c);
    text += "\n";
    HANDLE file = CreateFileW((dir + L"\\calls.txt").c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

// How a completion of one kind ends: after a delay, and with which result.
struct Completion {
    UINT delay_ms = 0;
    HRESULT result = S_OK;
    bool once = false;
};
std::map<std::string, Completion>& completions() {
    static std::map<std::string, Completion> rules;
    return rules;
}
Completion completion_of(const std::string& kind) {
    auto& rules = completions();
    const auto it = rules.find(kind);
    if (it == rules.end()) return {};
    Completion rule = it->second;
    if (rule.once) rules.erase(it);
    return rule;
}

// ---- Objects and references ------------------------------------------------------------------

std::map<std::string, long>& live() {
    static std::map<std::string, long> counts;
    return counts;
}

// IUnknown for one object: counted references, and a count of live objects per kind that the
// record gets at the end.
template <typename Base>
class Com : public Base {
  public:
    Com(const char* kind, std::vector<const IID*> iids) : kind_(kind), iids_(std::move(iids)) {
        ++live()[kind_];
    }
    virtual ~Com() { --live()[kind_]; }
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        bool known = IsEqualIID(riid, IID_IUnknown);
        for (const IID* iid : iids_) known = known || IsEqualIID(riid, *iid);
        if (!known) return E_NOINTERFACE;
        *out = static_cast<Base*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

  private:
    const char* kind_;
    std::vector<const IID*> iids_;
    ULONG references_ = 1;
};

// A reference the stand-in holds.
template <typename T>
class Held {
  public:
    Held() = default;
    explicit Held(T* pointer) { reset(pointer); }
    Held(const Held& other) { reset(other.pointer_); }
    Held& operator=(const Held& other) {
        reset(other.pointer_);
        return *this;
    }
    ~Held() { reset(nullptr); }
    void reset(T* pointer) {
        if (pointer) pointer->AddRef();
        if (pointer_) pointer_->Release();
        pointer_ = pointer;
    }
    // Adopts a new object's first reference.
    static Held adopt(T* pointer) {
        Held held;
        held.pointer_ = pointer;
        return held;
    }
    T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }

  private:
    T* pointer_ = nullptr;
};

// ---- The UI thread ---------------------------------------------------------------------------

constexpr UINT RUN_MESSAGE = WM_APP + 77;

std::map<UINT_PTR, std::function<void()>>& timed_tasks() {
    static std::map<UINT_PTR, std::function<void()>> tasks;
    return tasks;
}

LRESULT CALLBACK tasks_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == RUN_MESSAGE) {
        std::unique_ptr<std::function<void()>> task(
            reinterpret_cast<std::function<void()>*>(lparam));
        (*task)();
        return 0;
    }
    if (message == WM_TIMER) {
        auto& tasks = timed_tasks();
        const auto it = tasks.find(wparam);
        if (it == tasks.end()) return 0;
        if (wparam == 1) {  // timer 1 is the script's, which repeats
            it->second();
            return 0;
        }
        auto task = std::move(it->second);
        KillTimer(window, wparam);
        tasks.erase(it);
        task();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// A message-only window of the thread that created the environment: the UI thread.
HWND tasks_window() {
    static HWND window = [] {
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = tasks_proc;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"NorvantaWebView2StandIn";
        RegisterClassW(&window_class);
        return CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                               nullptr, window_class.hInstance, nullptr);
    }();
    return window;
}

// Runs `task` later on the UI thread: in order for no delay, else after `delay_ms`.
void later(std::function<void()> task, UINT delay_ms = 0) {
    if (delay_ms == 0) {
        auto boxed = std::make_unique<std::function<void()>>(std::move(task));
        if (PostMessageW(tasks_window(), RUN_MESSAGE, 0, reinterpret_cast<LPARAM>(boxed.get()))) {
            boxed.release();
        }
        return;
    }
    static UINT_PTR next_id = 100;
    const UINT_PTR id = next_id++;
    timed_tasks()[id] = std::move(task);
    SetTimer(tasks_window(), id, delay_ms, nullptr);
}

// The thread that created the environment: WebView2's objects answer only there.
DWORD& ui_thread() {
    static DWORD id = 0;
    return id;
}
bool on_ui_thread() {
    return GetCurrentThreadId() == ui_thread();
}

// ---- Event arguments -------------------------------------------------------------------------

bool equal_names(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A request's headers, names matched without regard to case as HTTP does.
class RequestHeaders final : public Com<UnimplementedICoreWebView2HttpRequestHeaders> {
  public:
    explicit RequestHeaders(std::vector<std::pair<std::string, std::string>> headers)
        : Com("HttpRequestHeaders", {&IID_ICoreWebView2HttpRequestHeaders}),
          headers_(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
        if (value == nullptr) return E_POINTER;
        *value = nullptr;
        const auto found = find(narrow(name));
        if (found == headers_.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        *value = co_string(found->second);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) override {
        if (contains == nullptr) return E_POINTER;
        *contains = find(narrow(name)) != headers_.end() ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR name, LPCWSTR value) override {
        note("HttpRequestHeaders.SetHeader " + narrow(name));
        const auto found = find(narrow(name));
        if (found != headers_.end()) {
            found->second = narrow(value);
        } else {
            headers_.emplace_back(narrow(name), narrow(value));
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR name) override {
        note("HttpRequestHeaders.RemoveHeader " + narrow(name));
        const auto found = find(narrow(name));
        if (found != headers_.end()) headers_.erase(found);
        return S_OK;
    }

  private:
    std::vector<std::pair<std::string, std::string>>::iterator find(const std::string& name) {
        return std::find_if(headers_.begin(), headers_.end(),
                            [&](const auto& header) { return equal_names(header.first, name); });
    }
    std::vector<std::pair<std::string, std::string>> headers_;
};

// What the page asks for: a `request` line of the script, or a navigation's document.
struct RequestSpec {
    std::string name;  // the files the answer goes to; empty for a navigation
    std::string uri;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::string source = "document";
};

class Request final : public Com<UnimplementedICoreWebView2WebResourceRequest> {
  public:
    explicit Request(const RequestSpec& spec)
        : Com("WebResourceRequest", {&IID_ICoreWebView2WebResourceRequest}),
          spec_(spec),
          headers_(Held<RequestHeaders>::adopt(new RequestHeaders(spec.headers))) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = co_string(spec_.uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
        *method = co_string(spec_.method);
        return S_OK;
    }
    // The body as a stream of its own for each caller; none (null) for a request without one.
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
        if (content == nullptr) return E_POINTER;
        *content = nullptr;
        if (!spec_.body) return S_OK;
        IStream* stream = nullptr;
        if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) return E_OUTOFMEMORY;
        ULONG written = 0;
        stream->Write(spec_.body->data(), static_cast<ULONG>(spec_.body->size()), &written);
        LARGE_INTEGER start{};
        stream->Seek(start, STREAM_SEEK_SET, nullptr);
        *content = stream;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
        if (headers == nullptr) return E_POINTER;
        headers_->AddRef();
        *headers = headers_.get();
        return S_OK;
    }

  private:
    RequestSpec spec_;
    Held<RequestHeaders> headers_;
};

class Response final : public Com<UnimplementedICoreWebView2WebResourceResponse> {
  public:
    Response(IStream* content, int status, std::string reason, std::string headers)
        : Com("WebResourceResponse", {&IID_ICoreWebView2WebResourceResponse}),
          status(status),
          reason(std::move(reason)),
          headers(std::move(headers)) {
        this->content.reset(content);
    }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* value) override {
        *value = status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* value) override {
        *value = co_string(reason);
        return S_OK;
    }
    // The whole body, read as the engine would.
    std::string body() const {
        std::string bytes;
        if (!content) return bytes;
        LARGE_INTEGER start{};
        content->Seek(start, STREAM_SEEK_SET, nullptr);
        char buffer[4096];
        ULONG read = 0;
        while (SUCCEEDED(content->Read(buffer, sizeof buffer, &read)) && read > 0) {
            bytes.append(buffer, read);
        }
        return bytes;
    }

    Held<IStream> content;
    int status;
    std::string reason;
    std::string headers;
};

class WebView;
bool view_open(const WebView* view);

class Deferral;

// One WebResourceRequested event. The answer is read when the last handler has returned and
// every deferral taken has been completed, whichever comes last.
class ResourceRequestedArgs final
    : public Com<UnimplementedICoreWebView2WebResourceRequestedEventArgs2> {
  public:
    ResourceRequestedArgs(const RequestSpec& spec, const WebView* view,
                          std::function<void(Held<Response>)> answered)
        : Com("WebResourceRequestedEventArgs", {&IID_ICoreWebView2WebResourceRequestedEventArgs,
                                                &IID_ICoreWebView2WebResourceRequestedEventArgs2}),
          request(Held<ICoreWebView2WebResourceRequest>::adopt(new Request(spec))),
          name_(spec.name.empty() ? spec.uri : spec.name),
          source_(spec.source),
          view_(view),
          answered_(std::move(answered)) {}
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
        request->AddRef();
        *out = request.get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* answer) override {
        if (!on_ui_thread()) {
            note("WebResourceRequestedEventArgs.put_Response off the UI thread for " + name_);
            return RPC_E_WRONG_THREAD;
        }
        // Only the stand-in's own responses come from its environment.
        response.reset(static_cast<Response*>(answer));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
        if (response) response->AddRef();
        *out = response.get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
        *out = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    get_RequestedSourceKind(COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS* out) override {
        *out = source_ == "shared_worker"
                   ? COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SHARED_WORKER
               : source_ == "service_worker"
                   ? COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SERVICE_WORKER
                   : COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override;

    // The handlers have all run.
    void handlers_returned() {
        returned_ = true;
        if (deferrals_ == 0) finish();
    }
    // A deferral's Complete, on the UI thread.
    void deferral_completed() {
        --deferrals_;
        if (!returned_ || deferrals_ > 0) return;
        // Read later, as the engine does, outside the caller's own call.
        later([self = Held<ResourceRequestedArgs>(this)] { self->finish(); });
    }
    // A deferral released without Complete.
    void deferral_dropped() {
        if (finished_) return;
        note(view_open(view_) ? "request " + name_ +
                                    " hangs: its deferral was released without "
                                    "Complete"
                              : "request " + name_ + " abandoned with its closed view");
    }
    const std::string& name() const { return name_; }
    const WebView* view() const { return view_; }

    Held<ICoreWebView2WebResourceRequest> request;
    Held<Response> response;

  private:
    void finish() {
        if (finished_) return;
        finished_ = true;
        if (!view_open(view_)) {
            note("request " + name_ + " completed after its view closed");
            return;
        }
        if (answered_) answered_(response);
    }

    std::string name_;
    std::string source_;
    const WebView* view_;
    std::function<void(Held<Response>)> answered_;
    int deferrals_ = 0;
    bool returned_ = false;
    bool finished_ = false;
};

class Deferral final : public Com<UnimplementedICoreWebView2Deferral> {
  public:
    explicit Deferral(ResourceRequestedArgs* args)
        : Com("Deferral", {&IID_ICoreWebView2Deferral}), args_(args) {}
    ~Deferral() override {
        if (!completed_) args_->deferral_dropped();
    }
    HRESULT STDMETHODCALLTYPE Complete() override {
        if (!on_ui_thread()) {
            note("Deferral.Complete off the UI thread for " + args_->name());
            return RPC_E_WRONG_THREAD;
        }
        if (completed_) {
            note("Deferral.Complete twice for " + args_->name());
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        }
        completed_ = true;
        if (!view_open(args_->view())) {
            note("Deferral.Complete after the view closed for " + args_->name());
        }
        args_->deferral_completed();
        return S_OK;
    }

  private:
    Held<ResourceRequestedArgs> args_;
    bool completed_ = false;
};

HRESULT STDMETHODCALLTYPE ResourceRequestedArgs::GetDeferral(ICoreWebView2Deferral** out) {
    if (out == nullptr) return E_POINTER;
    ++deferrals_;
    *out = new Deferral(this);
    return S_OK;
}

class MessageArgs final : public Com<UnimplementedICoreWebView2WebMessageReceivedEventArgs> {
  public:
    MessageArgs(std::string source, std::string text)
        : Com("WebMessageReceivedEventArgs", {&IID_ICoreWebView2WebMessageReceivedEventArgs}),
          source_(std::move(source)),
          text_(std::move(text)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
        *value = co_string(source_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
        *value = co_string(text_);
        return S_OK;
    }

  private:
    std::string source_;
    std::string text_;
};

class NavigationArgs final : public Com<UnimplementedICoreWebView2NavigationStartingEventArgs> {
  public:
    NavigationArgs(std::string uri, bool user, UINT64 id)
        : Com("NavigationStartingEventArgs", {&IID_ICoreWebView2NavigationStartingEventArgs}),
          uri_(std::move(uri)),
          user_(user),
          id_(id) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override {
        *value = co_string(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        *value = user_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override {
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override {
        *value = cancel ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
        cancel = value != FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
        *value = id_;
        return S_OK;
    }
    bool cancel = false;

  private:
    std::string uri_;
    bool user_;
    UINT64 id_;
};

class NewWindowArgs final : public Com<UnimplementedICoreWebView2NewWindowRequestedEventArgs> {
  public:
    explicit NewWindowArgs(std::string uri)
        : Com("NewWindowRequestedEventArgs", {&IID_ICoreWebView2NewWindowRequestedEventArgs}),
          uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override {
        *value = co_string(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        handled = value != FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
        *value = handled ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* value) override {
        new_window = value != nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        *value = TRUE;
        return S_OK;
    }
    bool handled = false;
    bool new_window = false;

  private:
    std::string uri_;
};

class LoadingArgs final : public Com<UnimplementedICoreWebView2ContentLoadingEventArgs> {
  public:
    explicit LoadingArgs(UINT64 id)
        : Com("ContentLoadingEventArgs", {&IID_ICoreWebView2ContentLoadingEventArgs}), id_(id) {}
    HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* value) override {
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
        *value = id_;
        return S_OK;
    }

  private:
    UINT64 id_;
};

class FailedArgs final : public Com<UnimplementedICoreWebView2ProcessFailedEventArgs> {
  public:
    explicit FailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind)
        : Com("ProcessFailedEventArgs", {&IID_ICoreWebView2ProcessFailedEventArgs}), kind_(kind) {}
    HRESULT STDMETHODCALLTYPE
    get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* value) override {
        *value = kind_;
        return S_OK;
    }

  private:
    COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// ---- Settings --------------------------------------------------------------------------------

#define STANDIN_FLAG(Name, initial)                                         \
    BOOL Name##_ = initial;                                                 \
                                                                            \
  public:                                                                   \
    HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override {            \
        *value = Name##_;                                                   \
        return S_OK;                                                        \
    }                                                                       \
    HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {             \
        note(std::string("Settings.put_" #Name " ") + (value ? "1" : "0")); \
        Name##_ = value;                                                    \
        return S_OK;                                                        \
    }                                                                       \
                                                                            \
  private:

class Settings final : public Com<UnimplementedICoreWebView2Settings3> {
  public:
    Settings()
        : Com("Settings", {&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2,
                           &IID_ICoreWebView2Settings3}) {}

  private:
    // The engine's defaults.
    STANDIN_FLAG(IsScriptEnabled, TRUE)
    STANDIN_FLAG(IsWebMessageEnabled, TRUE)
    STANDIN_FLAG(AreDefaultScriptDialogsEnabled, TRUE)
    STANDIN_FLAG(IsStatusBarEnabled, TRUE)
    STANDIN_FLAG(AreDevToolsEnabled, TRUE)
    STANDIN_FLAG(AreDefaultContextMenusEnabled, TRUE)
    STANDIN_FLAG(AreHostObjectsAllowed, TRUE)
    STANDIN_FLAG(IsZoomControlEnabled, TRUE)
    STANDIN_FLAG(IsBuiltInErrorPageEnabled, TRUE)
    STANDIN_FLAG(AreBrowserAcceleratorKeysEnabled, TRUE)
};

#undef STANDIN_FLAG

// ---- The web view ----------------------------------------------------------------------------

std::vector<WebView*>& web_views() {
    static std::vector<WebView*> views;
    return views;
}

template <typename Handler>
using Handlers = std::map<INT64, Held<Handler>>;

// Every version of the view's interface up to the one that filters by request source.
std::vector<const IID*> web_view_interfaces() {
    return {
        &IID_ICoreWebView2,    &IID_ICoreWebView2_2,  &IID_ICoreWebView2_3,  &IID_ICoreWebView2_4,
        &IID_ICoreWebView2_5,  &IID_ICoreWebView2_6,  &IID_ICoreWebView2_7,  &IID_ICoreWebView2_8,
        &IID_ICoreWebView2_9,  &IID_ICoreWebView2_10, &IID_ICoreWebView2_11, &IID_ICoreWebView2_12,
        &IID_ICoreWebView2_13, &IID_ICoreWebView2_14, &IID_ICoreWebView2_15, &IID_ICoreWebView2_16,
        &IID_ICoreWebView2_17, &IID_ICoreWebView2_18, &IID_ICoreWebView2_19, &IID_ICoreWebView2_20,
        &IID_ICoreWebView2_21, &IID_ICoreWebView2_22};
}

class WebView final : public Com<UnimplementedICoreWebView2_22> {
  public:
    WebView()
        : Com("WebView", web_view_interfaces()), settings_(Held<Settings>::adopt(new Settings())) {
        web_views().push_back(this);
    }
    ~WebView() override { std::erase(web_views(), this); }

    // What the page would know: the token and key of its start script, if it ran.
    std::string token;
    std::string key;
    bool page_up = false;
    bool page_has_bridge = false;
    std::string source;

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
        settings_->AddRef();
        *out = settings_.get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
        *out = co_string(source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        note("WebView.Navigate " + narrow(uri));
        if (closed_) return E_FAIL;
        later([self = Held<WebView>(this), uri = narrow(uri)] { self->navigate(uri, false); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reload() override {
        note("WebView.Reload");
        if (closed_) return E_FAIL;
        later([self = Held<WebView>(this)] { self->navigate(self->source, false); });
        return S_OK;
    }
    // A hidden view may be suspended; it resumes when shown or when asked.
    HRESULT STDMETHODCALLTYPE
    TrySuspend(ICoreWebView2TrySuspendCompletedHandler* handler) override {
        note("WebView.TrySuspend");
        if (handler == nullptr) return E_POINTER;
        later([self = Held<WebView>(this),
               handler = Held<ICoreWebView2TrySuspendCompletedHandler>(handler)] {
            self->suspended_ = true;
            handler->Invoke(S_OK, TRUE);
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Resume() override {
        note("WebView.Resume");
        suspended_ = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsSuspended(BOOL* value) override {
        *value = suspended_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    put_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL level) override {
        note(std::string("WebView.put_MemoryUsageTargetLevel ") +
             (level == COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW ? "low" : "normal"));
        memory_level_ = level;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    get_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL* level) override {
        *level = memory_level_;
        return S_OK;
    }
    void shown() { suspended_ = false; }

    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script,
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        note("WebView.AddScriptToExecuteOnDocumentCreated");
        const Completion done = completion_of("script");
        // The script applies to documents created after its completion, as the documentation
        // warns: a navigation that does not wait for it may miss it.
        later(
            [self = Held<WebView>(this), text = narrow(script),
             handler =
                 Held<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(handler),
             done] {
                if (SUCCEEDED(done.result)) self->start_script_ = text;
                note("completed AddScriptToExecuteOnDocumentCreated");
                if (handler) handler->Invoke(done.result, SUCCEEDED(done.result) ? L"1" : nullptr);
            },
            done.delay_ms);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        const std::string text = narrow(script);
        // The bridge's deliveries, as the page's script would take them: with the right key only.
        const std::string prefix = "window.__NORVANTA__ && window.__NORVANTA__.__deliver(\"";
        if (page_has_bridge && text.starts_with(prefix) &&
            text.compare(prefix.size(), key.size() + 3, key + "\", ") == 0 &&
            text.ends_with(");")) {
            const auto from = prefix.size() + key.size() + 3;
            note("WebView.ExecuteScript deliver " + text.substr(from, text.size() - from - 2));
        } else {
            note("WebView.ExecuteScript " + text);
        }
        if (closed_) return E_FAIL;
        later([handler = Held<ICoreWebView2ExecuteScriptCompletedHandler>(handler)] {
            if (handler) handler->Invoke(S_OK, L"null");
        });
        return S_OK;
    }
    // Deprecated: catches requests of the document alone, and misses those of cross-origin
    // frames and of workers.
    HRESULT STDMETHODCALLTYPE
    AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        note("WebView.AddWebResourceRequestedFilter " + narrow(uri) + " " +
             std::to_string(static_cast<int>(context)));
        add_filter(narrow(uri), COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT, true);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
        LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
        COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) override {
        note("WebView.AddWebResourceRequestedFilterWithRequestSourceKinds " + narrow(uri) + " " +
             std::to_string(static_cast<int>(context)) + " " +
             std::to_string(static_cast<unsigned>(kinds)));
        if (kinds == COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_NONE) return E_INVALIDARG;
        add_filter(narrow(uri), kinds, false);
        return S_OK;
    }

#define STANDIN_EVENT(Name, Handler, list)                                                \
    HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) \
        override {                                                                        \
        note("WebView.add_" #Name);                                                       \
        token->value = ++last_token_;                                                     \
        list[token->value] = Held<Handler>(handler);                                      \
        return S_OK;                                                                      \
    }                                                                                     \
    HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {      \
        note("WebView.remove_" #Name);                                                    \
        list.erase(token.value);                                                          \
        return S_OK;                                                                      \
    }
    STANDIN_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler, resource_)
    STANDIN_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, message_)
    STANDIN_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, navigation_)
    STANDIN_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_window_)
    STANDIN_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler, loading_)
    STANDIN_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, failed_)
#undef STANDIN_EVENT

    // ---- What the engine does, driven by the stand-in ----

    // Drops every handler, as a closed web view does.
    void close() {
        closed_ = true;
        page_up = false;
        resource_.clear();
        message_.clear();
        navigation_.clear();
        new_window_.clear();
        loading_.clear();
        failed_.clear();
    }
    bool closed() const {
        return closed_;
    }

    // A navigation of the main frame: NavigationStarting, the document's request, and the new
    // document with the start script as it stands now.
    void navigate(const std::string& uri, bool user) {
        if (closed_) return;
        const UINT64 navigation = ++last_navigation_;
        Held<NavigationArgs> args =
            Held<NavigationArgs>::adopt(new NavigationArgs(uri, user, navigation));
        for (auto& [id, handler] :
             Handlers<ICoreWebView2NavigationStartingEventHandler>(navigation_)) {
            handler->Invoke(this, args.get());
        }
        if (args->cancel) {
            note("navigation cancelled " + uri);
            return;
        }
        RequestSpec document;
        document.uri = uri;
        request(document, [self = Held<WebView>(this), uri, navigation](Held<Response> answer) {
            if (!answer || answer->status != 200) {
                note("navigation failed " + uri);
                return;
            }
            self->document_loaded(uri, navigation);
        });
    }

    // The document's answer came: the page is up with the start script as it stands now.
    void document_loaded(const std::string& uri, UINT64 navigation) {
        if (closed_) return;
        source = uri;
        page_up = true;
        token = between(start_script_, "const token = \"", "\"");
        key = between(start_script_, "const key = \"", "\"");
        page_has_bridge = !start_script_.empty();
        Held<LoadingArgs> loading = Held<LoadingArgs>::adopt(new LoadingArgs(navigation));
        for (auto& [id, handler] : Handlers<ICoreWebView2ContentLoadingEventHandler>(loading_)) {
            handler->Invoke(this, loading.get());
        }
        note("document " + uri + (page_has_bridge ? " with" : " without") + " start script");
    }

    // A request the page makes: through the resource handler when a filter matches, else to the
    // network (the stand-in has none). `answered` gets the response once the handlers and their
    // deferrals are done, or nothing when the request went to the network.
    void request(const RequestSpec& spec, std::function<void(Held<Response>)> answered) {
        if (!filtered(spec)) {
            note("request " + spec.uri + " went to the network");
            answered({});
            return;
        }
        const std::string uri = spec.uri;
        Held<ResourceRequestedArgs> args = Held<ResourceRequestedArgs>::adopt(
            new ResourceRequestedArgs(spec, this, [uri, answered](Held<Response> response) {
                if (!response) note("request " + uri + " unanswered: it went to the network");
                answered(response);
            }));
        for (auto& [id, handler] :
             Handlers<ICoreWebView2WebResourceRequestedEventHandler>(resource_)) {
            handler->Invoke(this, args.get());
        }
        args->handlers_returned();
    }

    void post(const std::string& source_uri, const std::string& text) {
        Held<MessageArgs> args = Held<MessageArgs>::adopt(new MessageArgs(source_uri, text));
        for (auto& [id, handler] :
             Handlers<ICoreWebView2WebMessageReceivedEventHandler>(message_)) {
            handler->Invoke(this, args.get());
        }
    }

    void open_window(const std::string& uri) {
        Held<NewWindowArgs> args = Held<NewWindowArgs>::adopt(new NewWindowArgs(uri));
        for (auto& [id, handler] :
             Handlers<ICoreWebView2NewWindowRequestedEventHandler>(new_window_)) {
            handler->Invoke(this, args.get());
        }
        note("new window " + uri + (args->handled ? " handled" : " not handled") +
             (args->new_window ? " with a view" : " without a view"));
        if (!args->handled && !args->new_window)
            note("new window " + uri + " opened by the engine");
    }

    void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
        page_up = false;
        Held<FailedArgs> args = Held<FailedArgs>::adopt(new FailedArgs(kind));
        for (auto& [id, handler] : Handlers<ICoreWebView2ProcessFailedEventHandler>(failed_)) {
            handler->Invoke(this, args.get());
        }
    }

  private:
    struct Filter {
        std::string prefix;
        COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds;
        bool deprecated;
    };
    void add_filter(std::string uri, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds,
                    bool deprecated) {
        if (uri.ends_with("*")) uri.pop_back();
        filters_.push_back({uri, kinds, deprecated});
    }
    bool filtered(const RequestSpec& spec) const {
        const auto kind = spec.source == "shared_worker"
                              ? COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SHARED_WORKER
                          : spec.source == "service_worker"
                              ? COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SERVICE_WORKER
                              : COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
        return std::any_of(filters_.begin(), filters_.end(), [&](const Filter& f) {
            if (!spec.uri.starts_with(f.prefix)) return false;
            if ((static_cast<unsigned>(f.kinds) & static_cast<unsigned>(kind)) == 0) return false;
            return !(f.deprecated && spec.source == "cross_origin_frame");
        });
    }

    Held<Settings> settings_;
    std::string start_script_;
    std::vector<Filter> filters_;
    INT64 last_token_ = 0;
    bool suspended_ = false;
    COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL memory_level_ =
        COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL;
    UINT64 last_navigation_ = 0;
    bool closed_ = false;
    Handlers<ICoreWebView2WebResourceRequestedEventHandler> resource_;
    Handlers<ICoreWebView2WebMessageReceivedEventHandler> message_;
    Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_;
    Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_;
    Handlers<ICoreWebView2ContentLoadingEventHandler> loading_;
    Handlers<ICoreWebView2ProcessFailedEventHandler> failed_;
};

bool view_open(const WebView* view) {
    const auto& views = web_views();
    return std::find(views.begin(), views.end(), view) != views.end() && !view->closed();
}

// The one browser process of the user data folder: running while controllers are open.
struct Browser {
    bool running = false;
    bool exiting = false;
    int controllers = 0;
};
Browser& browser() {
    static Browser instance;
    return instance;
}
void end_browser(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind);

class Controller final : public Com<UnimplementedICoreWebView2Controller> {
  public:
    explicit Controller(HWND parent)
        : Com("Controller", {&IID_ICoreWebView2Controller}),
          parent_(parent),
          view_(Held<WebView>::adopt(new WebView())) {
        ++browser().controllers;
        browser().running = true;
    }
    ~Controller() override {
        // Released without Close: the runtime closes it then.
        if (!closed_) closed();
    }

    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        if (closed_) return E_FAIL;
        view_->AddRef();
        *out = view_.get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* value) override {
        *value = visible_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
        note(std::string("Controller.put_IsVisible ") + (value ? "1" : "0"));
        visible_ = value;
        if (value) view_->shown();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* value) override {
        *value = bounds_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
        bounds_ = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
        note("Controller.MoveFocus " + std::to_string(static_cast<int>(reason)));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        note("Controller.NotifyParentWindowPositionChanged");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* value) override {
        *value = parent_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        note("Controller.Close");
        if (closed_) return S_OK;
        view_->close();
        closed();
        return S_OK;
    }

  private:
    void closed() {
        closed_ = true;
        if (--browser().controllers == 0) {
            end_browser(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL);
        }
    }

    HWND parent_;
    Held<WebView> view_;
    BOOL visible_ = TRUE;
    RECT bounds_{};
    bool closed_ = false;
};

// The runtime installed now; `update` installs a newer one.
std::string& runtime_version() {
    static std::string version = "0.0.0.0 stand-in";
    return version;
}

class Environment;
std::vector<Environment*>& environments() {
    static std::vector<Environment*> all;
    return all;
}

class ExitedArgs final : public Com<UnimplementedICoreWebView2BrowserProcessExitedEventArgs> {
  public:
    explicit ExitedArgs(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind)
        : Com("BrowserProcessExitedEventArgs", {&IID_ICoreWebView2BrowserProcessExitedEventArgs}),
          kind_(kind) {}
    HRESULT STDMETHODCALLTYPE
    get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* value) override {
        *value = kind_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* value) override {
        *value = 4242;
        return S_OK;
    }

  private:
    COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind_;
};

class Environment final : public Com<UnimplementedICoreWebView2Environment5> {
  public:
    Environment()
        : Com("Environment", {&IID_ICoreWebView2Environment, &IID_ICoreWebView2Environment2,
                              &IID_ICoreWebView2Environment3, &IID_ICoreWebView2Environment4,
                              &IID_ICoreWebView2Environment5}) {
        environments().push_back(this);
    }
    HRESULT STDMETHODCALLTYPE
    add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* handler,
                             EventRegistrationToken* token) override {
        note("Environment.add_BrowserProcessExited");
        token->value = ++last_token_;
        exited_[token->value] = Held<ICoreWebView2BrowserProcessExitedEventHandler>(handler);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventRegistrationToken token) override {
        note("Environment.remove_BrowserProcessExited");
        exited_.erase(token.value);
        return S_OK;
    }
    void browser_exited_now(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind) {
        auto handlers = exited_;
        Held<ExitedArgs> args = Held<ExitedArgs>::adopt(new ExitedArgs(kind));
        for (auto& [token, handler] : handlers) handler->Invoke(this, args.get());
    }
    ~Environment() override { std::erase(environments(), this); }

    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        note("Environment.CreateCoreWebView2Controller");
        if (handler == nullptr) return E_POINTER;
        Completion done = completion_of("controller");
        // After its browser process ended, an environment makes nothing more.
        if (browser_exited && SUCCEEDED(done.result))
            done.result = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        later(
            [parent, done,
             handler = Held<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(handler)] {
                note("completed CreateCoreWebView2Controller");
                if (FAILED(done.result)) {
                    handler->Invoke(done.result, nullptr);
                    return;
                }
                Held<Controller> controller = Held<Controller>::adopt(new Controller(parent));
                handler->Invoke(S_OK, controller.get());
            },
            done.delay_ms);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                              ICoreWebView2WebResourceResponse** out) override {
        const Completion done = completion_of("response");
        if (FAILED(done.result)) {
            note("Environment.CreateWebResourceResponse " + std::to_string(status) + " failed");
            *out = nullptr;
            return done.result;
        }
        *out = new Response(content, status, narrow(reason), narrow(headers));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override {
        *out = co_string(version_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler* handler,
                                   EventRegistrationToken* token) override {
        note("Environment.add_NewBrowserVersionAvailable");
        token->value = ++last_token_;
        updated_[token->value] = Held<ICoreWebView2NewBrowserVersionAvailableEventHandler>(handler);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    remove_NewBrowserVersionAvailable(EventRegistrationToken token) override {
        updated_.erase(token.value);
        return S_OK;
    }
    void new_version_now() {
        auto handlers = updated_;
        for (auto& [token, handler] : handlers) handler->Invoke(this, nullptr);
    }

    bool browser_exited = false;

  private:
    std::map<INT64, Held<ICoreWebView2BrowserProcessExitedEventHandler>> exited_;
    std::map<INT64, Held<ICoreWebView2NewBrowserVersionAvailableEventHandler>> updated_;
    std::string version_ = runtime_version();
    INT64 last_token_ = 0;
};

void end_browser(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind) {
    if (!browser().running) return;
    browser().running = false;
    browser().exiting = true;
    note("browser process exiting");
    later(
        [kind] {
            browser().exiting = false;
            note(std::string("Environment.BrowserProcessExited ") +
                 (kind == COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED ? "failed" : "normal"));
            std::vector<Held<Environment>> all;
            for (Environment* environment : environments()) all.emplace_back(environment);
            for (auto& environment : all) environment->browser_exited_now(kind);
        },
        300);
}

// ---- The script ------------------------------------------------------------------------------

// The web view whose page is up: the one a page's action comes from.
WebView* page() {
    for (WebView* view : web_views()) {
        if (!view->closed() && view->page_up) return view;
    }
    return nullptr;
}

std::string replaced(std::string text, const std::string& mark, const std::string& value) {
    for (auto at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value.size())) {
        text.replace(at, mark.size(), value);
    }
    return text;
}

// Runs one line of the script; false when it has to wait for a page.
bool run_line(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (verb.empty() || verb.starts_with("#")) return true;
    if (verb == "delay" || verb == "fail" || verb == "fail-once") {
        // delay <kind> <ms> | fail <kind> <hresult> | fail-once <kind> <hresult>
        std::istringstream words(rest);
        std::string kind;
        std::string value;
        words >> kind >> value;
        Completion& rule = completions()[kind];
        if (verb == "delay") {
            rule.delay_ms = static_cast<UINT>(std::strtoul(value.c_str(), nullptr, 10));
        } else {
            rule.result = static_cast<HRESULT>(std::strtoul(value.c_str(), nullptr, 16));
            rule.once = verb == "fail-once";
        }
        note("rule " + line);
        return true;
    }
    if (verb == "update") {
        runtime_version() = "0.0.0.1 stand-in";
        note("update: a newer runtime is installed");
        std::vector<Held<Environment>> all;
        for (Environment* environment : environments()) all.emplace_back(environment);
        for (auto& environment : all) {
            note("Environment.NewBrowserVersionAvailable");
            environment->new_version_now();
        }
        return true;
    }
    if (verb == "crash") {
        // crash browser | renderer | hang: raised on every web view, as the engine does.
        const auto kind =
            rest == "browser"    ? COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED
            : rest == "renderer" ? COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED
                                 : COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
            for (Environment* environment : environments()) environment->browser_exited = true;
            end_browser(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED);
        }
        note("crash " + rest);
        std::vector<Held<WebView>> views;
        for (WebView* view : web_views()) {
            if (!view->closed()) views.emplace_back(view);
        }
        for (auto& view : views) view->process_failed(kind);
        return true;
    }
    WebView* view = page();
    if (view == nullptr) return false;
    Held<WebView> keep(view);
    if (verb == "navigate") {
        // A navigation the page starts (a link, a script).
        view->navigate(rest, true);
    } else if (verb == "open") {
        view->open_window(rest);
    } else if (verb == "request") {
        // request <name> <uri> [method=…] [source=…] [header=Name:value]… [body=…]: the answer
        // goes to <name>.head (status, reason, headers) and <name>.body, whenever it comes.
        std::istringstream words(rest);
        RequestSpec spec;
        words >> spec.name >> spec.uri;
        for (std::string word; words >> word;) {
            if (word.starts_with("body=")) {
                std::string tail;
                std::getline(words, tail);
                spec.body = word.substr(5) + tail;
                break;
            }
            if (word.starts_with("method=")) spec.method = word.substr(7);
            if (word.starts_with("source=")) spec.source = word.substr(7);
            if (word.starts_with("header=")) {
                const auto colon = word.find(':', 7);
                if (colon != std::string::npos) {
                    spec.headers.emplace_back(word.substr(7, colon - 7), word.substr(colon + 1));
                }
            }
        }
        view->request(spec, [name = spec.name](Held<Response> answer) {
            if (!answer) {
                note("unanswered " + name);
                return;
            }
            static const std::wstring dir = folder();
            write_file(
                dir + L"\\" + widen(name) + L".head",
                std::to_string(answer->status) + "\n" + answer->reason + "\n" + answer->headers);
            write_file(dir + L"\\" + widen(name) + L".body", answer->body());
            note("answered " + name + " " + std::to_string(answer->status));
        });
    } else if (verb == "post") {
        // post <main|frame> <source> <text>: %TOKEN% in the text is the page's token.
        std::istringstream words(rest);
        std::string frame;
        std::string source;
        words >> frame >> source;
        std::string text;
        std::getline(words >> std::ws, text);
        text = replaced(text, "%TOKEN%", view->token);
        if (frame == "main") {
            view->post(source, text);
        } else {
            // A frame's post reaches the frame's own WebMessageReceived, which belongs to an
            // ICoreWebView2Frame; the view's event never sees it.
            note("post from a frame: not the view's event");
        }
    } else {
        note("unknown line " + line);
    }
    return true;
}

// Reads the lines the test has appended since the last look and runs them in order; a line that
// waits for a page stops the reading until the next look.
void follow_script() {
    static const std::wstring dir = folder();
    static std::size_t done = 0;
    if (dir.empty()) return;
    HANDLE file = CreateFileW((dir + L"\\script.txt").c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    std::string text;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0)
        text.append(buffer, read);
    CloseHandle(file);
    while (done < text.size()) {
        const auto end = text.find('\n', done);
        if (end == std::string::npos) return;  // a line still being written
        std::string line = text.substr(done, end - done);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!run_line(line)) return;
        done = end + 1;
    }
}

void start_following() {
    static bool started = false;
    if (started || folder().empty()) return;
    started = true;
    follow_script();  // the rules written before the start apply to it
    timed_tasks()[1] = follow_script;
    SetTimer(tasks_window(), 1, 50, nullptr);
}

}  // namespace

extern "C" {

HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
    if (version == nullptr) return E_POINTER;
    note("GetAvailableCoreWebView2BrowserVersionString");
    *version = co_string(runtime_version());
    return S_OK;
}

HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    note("CreateCoreWebView2EnvironmentWithOptions " + narrow(user_data_folder));
    if (handler == nullptr) return E_POINTER;
    ui_thread() = GetCurrentThreadId();
    start_following();
    const Completion done = completion_of("environment");
    later(
        [done,
         handler = Held<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(handler)] {
            note("completed CreateCoreWebView2EnvironmentWithOptions");
            if (FAILED(done.result)) {
                handler->Invoke(done.result, nullptr);
                return;
            }
            if (browser().exiting) {
                note(
                    "CreateCoreWebView2EnvironmentWithOptions refused: the old browser process "
                    "is still exiting");
                handler->Invoke(HRESULT_FROM_WIN32(ERROR_INVALID_STATE), nullptr);
                return;
            }
            auto* environment = new Environment();
            handler->Invoke(S_OK, environment);
            environment->Release();
        },
        done.delay_ms);
    return S_OK;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH) {
        // What the program left holding: every object it was handed should be released by now.
        std::string left;
        long total = 0;
        for (const auto& [kind, count] : live()) {
            if (count == 0) continue;
            total += count;
            left += " " + kind + "=" + std::to_string(count);
        }
        note("live objects at exit: " + std::to_string(total) + left);
    }
    return TRUE;
}

}  // extern "C"
