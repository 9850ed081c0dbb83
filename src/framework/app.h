// The application: its configuration, windows, event loop, managed state and the builder that
// assembles them. Portable: the toolkit sits behind framework/backend.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/assets.h"
#include "framework/backend.h"
#include "framework/bridge.h"
#include "os/error.h"

namespace norvanta::framework {

struct AppIdentity {
    std::string product_name;
    std::string version;
    std::string identifier;  // reverse-domain; names the per-application data folders
};

struct WindowDefinition {
    std::string label;
    std::string title;
    int width = 800;  // inner size, logical pixels
    int height = 600;
    std::string page = "index.html";  // asset path of the start page
    bool resizable = true;
    bool create_at_startup = true;
    // False: created hidden and without its web view, which the first show creates (a start in
    // the background runs no web engine until someone opens the window).
    bool visible = true;
    // How long the window stays hidden before its web view is released; zero: never. The page
    // keeps its state through a release by reporting it (see "page.report_state").
    std::chrono::milliseconds release_view_after{0};
};

struct AppConfig {
    AppIdentity identity;
    std::vector<WindowDefinition> windows;
    // The label of the one window the page may call from, which the built-in window
    // operations act on.
    std::string main_window;
    // The page is served as <scheme>://<host>/<page>.
    std::string scheme = "norvanta";
    std::string host = "localhost";
    // Development builds only: load the page from this address instead of the embedded set.
    std::optional<std::string> dev_server_url;
    // The default window icon: icon_size * icon_size pixels of RGBA; empty for none.
    std::span<const std::uint8_t> icon_rgba;
    int icon_size = 0;
    // Names by which other programs of the desktop (an installer) find a running copy and ask it
    // to end as its tray "Quit" does; backends whose desktop has no such names ignore them.
    std::string window_class;
    std::string quit_message;
    // The Content-Security-Policy header of the page's documents; empty for none.
    std::string content_security_policy;

    // "<scheme>://<host>", or the development server's origin when one is set.
    [[nodiscard]] std::string origin() const;
};

// Everything the application is built from; made once before the build.
struct AppContext {
    AppConfig config;
    const AssetSet* assets = nullptr;
    AccessPolicy policy;
};

// One top-level window with its web view. Owned by the App; UI thread only.
class Window {
  public:
    struct Impl;
    explicit Window(std::unique_ptr<Impl> impl);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    [[nodiscard]] const std::string& label() const;
    // Makes the window visible; a minimised window stays minimised (focus() restores it).
    void show();
    // Makes the window invisible without closing it; the page keeps its state.
    void hide();
    // The user may be about to open the window (its tray menu is showing): a hidden window
    // without its page makes the page now, still hidden, so that a show a moment later finds it
    // loaded. A page prepared so and not shown within PREPARED_PAGE_KEPT (or the release delay,
    // when shorter) of the last such call is released again; the state kept for it stays kept.
    // Nothing when the
    // window never releases its page, or when the backend cannot make a view in the background.
    void prepare();
    // A newer web engine is installed: the view goes now when hidden, else at the next hide,
    // once the page says it is idle; the next show makes it on the new engine.
    void engine_updated();
    // Restores a visible window if it is minimised and brings it to the foreground with the
    // keyboard focus.
    void focus();
    // Minimises the window; called before show(), the window first appears minimised.
    void minimise();
    [[nodiscard]] bool is_visible() const;
    [[nodiscard]] bool is_minimised() const;
    // Whether the window's page exists: false before its first show and after a release.
    [[nodiscard]] bool has_page() const;

    [[nodiscard]] Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// How long a page made for an opened tray menu waits for the show that usually follows.
inline constexpr std::chrono::milliseconds PREPARED_PAGE_KEPT{5000};

enum class WindowEventKind { CloseRequested };

struct WindowEvent {
    WindowEventKind kind;
    bool prevent_default = false;  // for CloseRequested: keep the window open
};

class App;
// Answers the requests of the page's origin under one path prefix: completes the reply once,
// at once or later, from any thread. Called on the UI thread.
using RequestHandler = std::function<void(backend::SchemeRequest request,
                                          std::shared_ptr<backend::SchemeReply> reply)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
// Runs once on the UI thread after the startup windows exist; a failure ends the process.
using SetupStep = std::function<Status(App&)>;

struct ExtensionContext;
struct Extension {
    std::string name;
    std::function<Status(ExtensionContext&)> init;  // registers the extension's operations
};

class App {
  public:
    struct Impl;
    explicit App(std::unique_ptr<Impl> impl);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Creates the startup windows, runs the setup step and then the event loop until an exit is
    // requested. Returns the exit code. A window or setup failure is written to the error
    // output and ends the loop with code 101.
    [[nodiscard]] int run();
    // The text of the window or setup failure that ended run() with 101; empty otherwise.
    [[nodiscard]] const std::string& failure() const;

    // The window with this label, or nothing.
    [[nodiscard]] Window* window(std::string_view label);
    [[nodiscard]] const AppConfig& config() const;
    [[nodiscard]] Bridge& bridge();

    // Asks the event loop to end with `code`. Outside a running loop the process ends at once.
    void exit(int code);
    // Starts a new copy of this program, then exits with code 0.
    [[nodiscard]] Status restart();
    // The arguments a new copy of this program gets when this one starts it again.
    [[nodiscard]] std::vector<std::string> restart_arguments();

    // Keeps `object` alive for as long as the application lives (a tray item, say).
    void keep_alive(std::shared_ptr<void> object);

  private:
    std::unique_ptr<Impl> impl_;
};

// Assembles the application. Registrations are kept in the order made.
class AppBuilder {
  public:
    AppBuilder& extension(Extension extension);
    template <class T>
    AppBuilder& manage(std::shared_ptr<T> state) {
        states_.insert_or_assign(std::type_index(typeid(T)), std::shared_ptr<void>(state));
        return *this;
    }
    AppBuilder& on_window_event(WindowEventHandler handler);
    AppBuilder& setup(SetupStep step);
    AppBuilder& commands(CommandHandler handler);
    // Called on the UI thread when the process is asked to terminate (SIGINT, SIGTERM).
    // Without one the loop simply ends with code 0.
    AppBuilder& on_terminate_request(std::function<void(App&)> handler);
    // The arguments of the copy that restart() starts (and that an installer starts again);
    // without this, none.
    AppBuilder& restart_arguments(std::function<std::vector<std::string>(App&)> arguments);
    // Requests of the page's own origin whose path, as written, is `prefix` or lies under it
    // ("/agent/…") go to `handler` instead of the asset table. A document there is never shown
    // in a window, and the bridge takes no message from one.
    AppBuilder& forward(std::string prefix, RequestHandler handler);
    // Where the extensions write the lines of the application's own log. Any thread.
    AppBuilder& log(std::function<void(std::string_view line)> writer);

    // Starts the toolkit backend, prepares the scheme and initialises the extensions in order.
    // The error is the toolkit's or an extension's text.
    [[nodiscard]] Result<std::unique_ptr<App>> build(AppContext context);

  private:
    std::vector<Extension> extensions_;
    // Managed states, one per type, kept alive as long as the application.
    std::map<std::type_index, std::shared_ptr<void>> states_;
    WindowEventHandler window_events_;
    SetupStep setup_;
    CommandHandler commands_;
    std::function<void(App&)> on_terminate_;
    std::function<std::vector<std::string>(App&)> restart_arguments_;
    std::function<void(std::string_view)> log_;
    std::string forward_prefix_;
    RequestHandler forward_;
};

// Runs each extension's init in order; the first failure stops the start with "the {name}
// extension failed to start: {error}".
[[nodiscard]] Status start_extensions(std::vector<Extension>& extensions,
                                      ExtensionContext& context);

}  // namespace norvanta::framework
