// The seam between the portable application framework and the platform's toolkit. Everything
// the framework needs of a windowing system, a web view and a notification area is declared
// here (with tray.h, tray_host.h and ui_thread.h); one backend folder implements it, chosen once
// by the build (cmake/Platform.cmake). Nothing outside that folder includes toolkit headers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/error.h"

namespace norvanta::framework::backend {

// A request the web view made of the application's own scheme or origin, as the engine gave it.
struct SchemeRequest {
    std::string method = "GET";
    // The address exactly as the engine gave it: still percent-encoded, query included. Nothing
    // here decodes it, so that whoever passes it on passes on the very bytes the page asked for.
    std::string uri;
    std::string accept;        // the Accept header; empty when none
    std::string content_type;  // the Content-Type header; empty when none
    // The request body, at most SCHEME_REQUEST_BODY_LIMIT + 1 bytes: a longer body is cut there,
    // which tells the hook that it was too long without holding all of it.
    std::string body;
};

inline constexpr std::size_t SCHEME_REQUEST_BODY_LIMIT = std::size_t{1} << 20;

// The answer to a scheme request: the status and the headers reach the page as given.
struct SchemeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // "Content-Type" among them
    std::string body;
};

// The one answer of one scheme request. The hook completes it exactly once, at once or later,
// from any thread; the backend hands the answer to the engine on the UI thread. When the view
// that made the request is gone, the backend cancels it: a completion then does nothing, and
// whoever is still working on the answer can see that and stop.
class SchemeReply : public std::enable_shared_from_this<SchemeReply> {
  public:
    // `deliver` hands an answer to the engine. It runs at most once, on the UI thread, never
    // after cancel(), and is released on the UI thread.
    explicit SchemeReply(std::function<void(SchemeResponse)> deliver);
    // A reply dropped without an answer is answered with 500, so the engine never waits forever.
    ~SchemeReply();
    SchemeReply(const SchemeReply&) = delete;
    SchemeReply& operator=(const SchemeReply&) = delete;

    // Any thread; only the first call counts.
    void complete(SchemeResponse response);
    // The backend, on the UI thread, when the view that made the request is gone.
    void cancel();
    // Any thread.
    [[nodiscard]] bool cancelled() const { return cancelled_.load(); }
    [[nodiscard]] bool completed() const { return completed_.load(); }

  private:
    std::function<void(SchemeResponse)> deliver_;  // touched on the UI thread only
    std::atomic<bool> completed_{false};
    std::atomic<bool> cancelled_{false};
};

class NativeWindow;

struct Hooks {
    // Serves every request of the application's scheme: completes `reply` once, at once or
    // later, from any thread. Called on the UI thread.
    std::function<void(SchemeRequest request, std::shared_ptr<SchemeReply> reply)> serve;
    // A text the page posted: the window, the address the window shows and the text. Nothing
    // goes back this way: the framework answers by evaluating script in the window. Called on
    // the UI thread.
    std::function<void(NativeWindow&, std::string_view page_uri, std::string_view text)> message;
    // The process was asked to terminate (SIGINT, SIGTERM or the platform's equivalent). UI
    // thread.
    std::function<void()> terminate;
    // One line for the application's log: what the web engine did (a failed page process, a
    // retry). Never page content. UI thread.
    std::function<void(std::string_view line)> log;
    // A newer web engine was installed while the program runs: the views made from now on start
    // on it, and the present ones should go once nobody sees them. UI thread.
    std::function<void()> engine_updated;
};

struct Settings {
    std::string program_id;    // keys the toolkit's per-application folders and window class
    std::string display_name;  // the application's name as the desktop shows it
    std::string scheme;        // the application's own URI scheme, served through Hooks::serve
    // The default window icon: icon_size * icon_size pixels of RGBA; empty for none.
    std::span<const std::uint8_t> icon_rgba;
    int icon_size = 0;
    std::string version;  // "major.minor.patch", reported to automation sessions in test builds
    // The class of the main window, by which other programs find a running copy, and the name
    // of the message they send it to end the application as a terminate request does. Used by
    // desktops that have such names (Windows); ignored elsewhere.
    std::string window_class;
    std::string quit_message;
};

// Starts the toolkit and registers the scheme. The error is the toolkit's text. Once.
[[nodiscard]] Status start(Settings settings, Hooks hooks);

// Runs the event loop on this thread, which becomes the UI thread. `ready` runs first, before
// any other event is handled. Returns when quit_loop() was called.
void run_loop(std::function<void()> ready);
// Asks the running loop to end. UI thread.
void quit_loop();
// Lets what windows have drawn so far reach the screen, before the UI thread is taken a while.
void flush_display();

// A script expression, evaluated at document start, whose value is a function that posts one
// text from the page to Hooks::message, or null where the document has no such channel. With
// NativeWindow::evaluate_script, this is all of the bridge that differs between backends.
[[nodiscard]] std::string page_post_function();

struct WindowSpec {
    std::string label;
    std::string title;
    int width = 800;  // inner size, logical pixels
    int height = 600;
    bool resizable = true;
    bool visible = true;  // false: created hidden; show() brings it up later
    // False: the window is made without its web view, which the first show() creates (a start
    // in the background runs no web engine until someone opens the window).
    bool with_view = true;
    std::string url;  // loaded as soon as the view exists
    // Injected into the main frame of every document before any of its scripts runs.
    std::string start_script;
    // Whether the main frame may navigate to `uri`; new windows are never opened.
    std::function<bool(std::string_view uri)> may_navigate;
};

struct WindowEvents {
    // The user asked to close the window; true keeps it open.
    std::function<bool()> close_requested;
    // A new document replaced the old one.
    std::function<void()> page_committed;
    // The window is gone; its NativeWindow stays as an empty shell.
    std::function<void()> destroyed;
    // The web view was created (first show, or a show after release_view()); its page loads.
    std::function<void()> view_created;
};

// One top-level window with its web view. UI thread only.
class NativeWindow {
  public:
    virtual ~NativeWindow() = default;
    [[nodiscard]] virtual bool alive() const = 0;
    // Makes the window visible; a minimised window stays minimised (focus() restores it).
    virtual void show() = 0;
    // Makes the window invisible without closing it; the page keeps its state.
    virtual void hide() = 0;
    // Restores a visible window if it is minimised and brings it to the foreground with the
    // keyboard focus.
    virtual void focus() = 0;
    // Minimises the window; called before show(), the window first appears minimised.
    virtual void minimise() = 0;
    virtual void restore() = 0;
    [[nodiscard]] virtual bool is_visible() const = 0;
    [[nodiscard]] virtual bool is_minimised() const = 0;
    virtual void load_url(const std::string& url) = 0;
    // Runs `script` in the main frame of the current document; its outcome is not awaited.
    virtual void evaluate_script(const std::string& script) = 0;
    // The address of the document shown; empty before the first one.
    [[nodiscard]] virtual std::string page_uri() const = 0;
    // Whether the web view exists: false before the first show of a window made without one,
    // and after release_view() until the next show.
    [[nodiscard]] virtual bool has_view() const = 0;
    // Destroys the web view and everything of the engine that served it, so that no engine
    // process is left; the window itself stays. show() creates a new view with the same page.
    virtual void release_view() = 0;
    // The window is hidden for a while yet: the engine may lower its memory use (suspend the
    // page, trim its caches) where it can. The next show() undoes it. Optional.
    virtual void idle_hint() {}
    // Someone is likely to show the window in a moment (its tray menu is open): a hidden window
    // without its view makes it now and loads the page, so that show() finds it ready. Backends
    // whose view creation would hold the UI thread while the menu wants it leave this out, and
    // has_view() then stays false. Optional.
    virtual void prepare_view() {}
};

// Creates and shows the window. Fails with the toolkit's text.
[[nodiscard]] Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec,
                                                                  WindowEvents events);

// Starts a new copy of `program` with no arguments, detached from this process.
[[nodiscard]] Status spawn_detached(const std::filesystem::path& program,
                                    const std::vector<std::string>& args = {});

}  // namespace norvanta::framework::backend
