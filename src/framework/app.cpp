#include "framework/app.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "framework/asset_request.h"
#include "framework/backend.h"
#include "framework/bridge_message.h"
#include "framework/bridge_script.h"
#include "framework/builtin_operations.h"
#include "framework/extension.h"
#include "framework/text.h"
#include "framework/ui_thread.h"
#include "framework/ui_timer.h"
#include "os/memory.h"
#include "os/paths.h"

namespace norvanta::framework {

std::string AppConfig::origin() const {
    if (dev_server_url) {
        const auto& url = *dev_server_url;
        const auto scheme_end = url.find("://");
        if (scheme_end == std::string::npos) return url;
        return url.substr(0, url.find('/', scheme_end + 3));
    }
    return fill("{}://{}", scheme, host);
}

// Long enough for the engine's processes to end after their view was released.
constexpr std::chrono::milliseconds PAGE_OUT_AFTER_RELEASE{3000};

struct Window::Impl {
    App::Impl* app = nullptr;
    std::string label;
    std::unique_ptr<backend::NativeWindow> native;
    // Bumped whenever a new document commits, so that events meant for an old page are dropped.
    unsigned generation = 0;
    // Lets callbacks that outlive the window notice that it is gone.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    // The release of the web view while the window is hidden. The page reports its state and
    // whether it is busy; the view goes only when the delay is over and the last report since
    // the hide said idle, and the state waits in memory for the next page.
    std::chrono::milliseconds release_after{0};
    UiTimer release_timer;
    bool release_due = false;
    bool reported_since_hide = false;
    bool page_busy = false;
    // A newer web engine waits: the view goes at the next hide (or now, when hidden) without
    // the delay, so that the next show runs on the new engine.
    bool engine_update_waiting = false;
    std::string kept_state;  // the page's JSON; may hold a secret: memory only, never logged
    // The view was made for an opened tray menu and the window has not been shown since. Such a
    // page takes a copy of the kept state: if nobody shows it, it goes again having reported
    // nothing, and the state must still be here for the next one.
    bool prepared = false;
    bool state_taken = false;
    // After a release, once the engine's processes have ended, the code they shared with this
    // one is only this one's: it is handed back while nobody sees the window.
    UiTimer page_out_timer;
    void try_release();
    void forget_state();
};

struct App::Impl {
    App* owner = nullptr;
    AppContext context;
    std::unique_ptr<Bridge> bridge;
    // Proves a page message came from our page script.
    std::string token;
    // Proves an answer or event came from this side; only our page script and we know it.
    std::string reply_key;
    std::vector<std::unique_ptr<Window>> windows;
    std::vector<std::shared_ptr<void>> kept;  // managed states, tray items
    WindowEventHandler window_events;
    SetupStep setup;
    std::function<void(App&)> on_terminate;
    std::function<std::vector<std::string>(App&)> restart_arguments;
    std::function<void(std::string_view)> log;
    std::string forward_prefix;
    RequestHandler forward;
    bool loop_running = false;
    bool quitting = false;
    int exit_code = 0;
    std::string failure;  // why run() ended with 101

    void write_log(std::string_view line) const {
        if (log) log(line);
    }
};

void Window::Impl::forget_state() {
    if (!kept_state.empty()) sodium_memzero(kept_state.data(), kept_state.size());
    kept_state.clear();
    kept_state.shrink_to_fit();
}

void Window::Impl::try_release() {
    if (!release_due || !reported_since_hide || page_busy) return;
    if (!native || !native->alive() || native->is_visible() || !native->has_view()) return;
    release_due = false;
    const bool unused = prepared;
    prepared = false;
    native->release_view();
    page_out_timer.start(PAGE_OUT_AFTER_RELEASE, [this] {
        if (!native || native->has_view()) return;
        if (auto paged = os::page_out_idle_memory(); !paged) {
            app->write_log(fill("Idle memory not handed back: {}", paged.error()));
        }
    });
    if (engine_update_waiting) {
        engine_update_waiting = false;
        app->write_log("Web view released for the newer web engine");
        return;
    }
    if (unused) {
        app->write_log("Web view made as the tray menu opened was not shown; released");
        return;
    }
    app->write_log(fill("Web view released after {} s hidden", release_after.count() / 1000));
}

void Window::engine_updated() {
    impl_->engine_update_waiting = true;
    if (impl_->native->is_visible() || !impl_->native->has_view()) return;
    impl_->release_due = true;
    impl_->try_release();
}

namespace {

// Whether `uri` is an address of our own origin that the forward handler answers.
bool is_forwarded(const App::Impl* app, std::string_view uri) {
    if (app->forward_prefix.empty()) return false;
    const UriParts parts = split_uri(uri);
    const auto& config = app->context.config;
    return parts.host == config.host && parts.port == -1 && !parts.has_userinfo &&
           uri.starts_with(config.scheme + "://") && uri_path_under(uri, app->forward_prefix);
}

// ---- Bridge glue --------------------------------------------------------------------------

Window* window_of(App::Impl* app, const backend::NativeWindow& native) {
    for (auto& window : app->windows) {
        if (window->impl().native.get() == &native) return window.get();
    }
    return nullptr;
}

// Hands envelopes (answers and events) to the page that posted a call, from any thread. One
// meant for a window that is gone, or for a document that has since been replaced, is dropped:
// the promise or channel it was for went with that document.
using Delivery = std::function<void(std::string envelope)>;

Delivery delivery_to(Window::Impl* impl, const std::string& key) {
    std::weak_ptr<bool> alive = impl->alive;
    const unsigned generation = impl->generation;
    return [impl, alive, generation, key](std::string envelope) {
        run_on_ui([impl, alive, generation, key, envelope = std::move(envelope)] {
            if (alive.expired() || !impl->native->alive() || impl->generation != generation) {
                return;
            }
            impl->native->evaluate_script(delivery_script(key, envelope));
        });
    };
}

void on_page_message(App::Impl* app, backend::NativeWindow& native, std::string_view page_uri,
                     std::string_view text) {
    Window* window = window_of(app, native);
    if (window == nullptr) return;  // no page of ours to answer
    // What the forward handler serves is not our page, whatever its origin says.
    if (!app->forward_prefix.empty() && uri_path_under(page_uri, app->forward_prefix)) return;
    Window::Impl* impl = &window->impl();
    const Delivery deliver = delivery_to(impl, app->reply_key);
    auto message = parse_bridge_message(text, app->token);
    if (!message) {
        // Refused before it became a call, yet answered like one, under the id it carries.
        deliver(reply_envelope(bridge_message_id(text), std::unexpected(message.error())));
        return;
    }
    ReplySink sink = [deliver, id = message->id](Result<nlohmann::json> outcome) {
        deliver(reply_envelope(id, outcome));
    };
    EventSink events = [deliver](std::uint32_t id, nlohmann::json event) {
        deliver(event_envelope(id, event));
    };

    Call call{
        .name = message->name,
        .args = std::move(message->args),
        .reply = make_reply(message->name, std::move(sink)),
        .channel = {},
    };
    call.channel = [args = call.args, events](std::string_view key) -> std::optional<EventChannel> {
        const auto it = args.find(key);
        if (it == args.end() || !it->is_number_unsigned() ||
            it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
        return make_event_channel(it->get<std::uint32_t>(), events);
    };
    app->bridge->dispatch(Caller{impl->label, std::string(page_uri)}, std::move(call));
}

// ---- Windows ------------------------------------------------------------------------------

Result<std::unique_ptr<Window>> create_window(App::Impl* app, const WindowDefinition& definition) {
    auto impl = std::make_unique<Window::Impl>();
    impl->app = app;
    impl->label = definition.label;
    impl->release_after = definition.release_view_after;
    Window::Impl* raw = impl.get();

    const auto& config = app->context.config;
    backend::WindowSpec spec{
        .label = definition.label,
        .title = definition.title,
        .width = definition.width,
        .height = definition.height,
        .resizable = definition.resizable,
        .visible = definition.visible,
        .with_view = definition.visible,
        .url = config.dev_server_url ? *config.dev_server_url
                                     : fill("{}/{}", config.origin(), definition.page),
        .start_script =
            bridge_user_script(backend::page_post_function(), app->token, app->reply_key),
        // The page stays on the application's origin. Outside links go through the shell's
        // open_url command instead.
        .may_navigate =
            [origin = app->bridge->origin(), prefix = app->forward_prefix](std::string_view uri) {
                if (!prefix.empty() && uri_path_under(uri, prefix)) return false;
                return same_origin(uri, origin);
            },
    };
    backend::WindowEvents events{
        .close_requested =
            [app, raw] {
                if (!app->window_events) return false;
                for (auto& window : app->windows) {
                    if (&window->impl() != raw) continue;
                    WindowEvent event{WindowEventKind::CloseRequested};
                    app->window_events(*window, event);
                    return event.prevent_default;
                }
                return false;
            },
        .page_committed = [raw] { ++raw->generation; },
        .destroyed =
            [app] {
                for (const auto& window : app->windows) {
                    if (window->impl().native && window->impl().native->alive()) return;
                }
                // The last window closed: the application ends, as it has nothing left to show.
                app->owner->exit(0);
            },
        .view_created =
            [raw] {
                raw->page_busy = false;
                raw->reported_since_hide = false;
                raw->state_taken = false;
            },
    };
    auto native = backend::create_window(spec, std::move(events));
    if (!native) return std::unexpected(native.error());
    impl->native = std::move(*native);
    return std::make_unique<Window>(std::move(impl));
}

void on_ready(App::Impl* app) {
    for (const auto& definition : app->context.config.windows) {
        if (!definition.create_at_startup) continue;
        auto window = create_window(app, definition);
        if (!window && app->quitting) return;  // asked to quit while the window was being made
        if (!window) {
            os::write_error_line(window.error());
            app->failure = window.error();
            app->owner->exit(os::FATAL_EXIT_CODE);
            return;
        }
        app->windows.push_back(std::move(*window));
    }
    // Let the new window reach the display before the setup step takes the thread.
    backend::flush_display();
    if (app->setup) {
        if (auto status = app->setup(*app->owner); !status) {
            os::write_error_line(status.error());
            app->failure = status.error();
            app->owner->exit(os::FATAL_EXIT_CODE);
        }
    }
}

Status report_page_state(App::Impl* app, std::string state, bool busy) {
    Window* window = app->owner->window(app->context.config.main_window);
    if (window == nullptr) return std::unexpected(std::string("the window is gone"));
    Window::Impl& impl = window->impl();
    if (!state.empty()) {
        impl.forget_state();
        impl.kept_state = std::move(state);
    }
    impl.page_busy = busy;
    if (!impl.native->is_visible()) impl.reported_since_hide = true;
    impl.try_release();
    return {};
}

nlohmann::json take_page_state(App::Impl* app) {
    Window* window = app->owner->window(app->context.config.main_window);
    if (window == nullptr) return nullptr;
    Window::Impl& impl = window->impl();
    if (impl.kept_state.empty()) return nullptr;
    auto state = nlohmann::json::parse(impl.kept_state, nullptr, false);
    if (impl.prepared) {
        impl.state_taken = true;
    } else {
        impl.forget_state();
    }
    return state.is_discarded() ? nlohmann::json() : state;
}

std::string random_token() {
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

}  // namespace

Status start_extensions(std::vector<Extension>& extensions, ExtensionContext& context) {
    for (auto& extension : extensions) {
        if (!extension.init) continue;
        if (auto status = extension.init(context); !status) {
            return std::unexpected(
                fill("the {} extension failed to start: {}", extension.name, status.error()));
        }
    }
    return {};
}

// ---- Window ---------------------------------------------------------------------------------

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

const std::string& Window::label() const {
    return impl_->label;
}

void Window::show() {
    impl_->release_timer.cancel();
    impl_->page_out_timer.cancel();
    impl_->release_due = false;
    // A page that was never released holds its state itself; a prepared one does once it has
    // taken it.
    if (impl_->native->has_view() && (!impl_->prepared || impl_->state_taken)) {
        impl_->forget_state();
    }
    impl_->prepared = false;
    impl_->native->show();
}

void Window::prepare() {
    Impl& impl = *impl_;
    if (impl.release_after.count() <= 0 || impl.native->is_visible()) return;
    if (!impl.native->has_view()) {
        impl.native->prepare_view();
        if (!impl.native->has_view()) return;
        impl.prepared = true;
        impl.page_out_timer.cancel();
        // Nobody has seen this page: there is nothing for it to report before it goes again.
        impl.reported_since_hide = true;
    } else if (!impl.prepared) {
        return;  // a page the user saw and left: its own release delay runs
    }
    // A menu opened again waits as long again.
    Impl* raw = &impl;
    impl.release_timer.start(std::min(impl.release_after, PREPARED_PAGE_KEPT), [raw] {
        raw->release_due = true;
        raw->try_release();
    });
}

void Window::hide() {
    const bool was_visible = impl_->native->is_visible();
    impl_->native->hide();
    if (!was_visible || !impl_->native->has_view()) return;
    impl_->reported_since_hide = false;
    if (impl_->engine_update_waiting) {
        // Released once the page has said it is idle: its report follows the hide.
        impl_->release_due = true;
        return;
    }
    if (impl_->release_after.count() <= 0) return;
    impl_->native->idle_hint();
    Impl* impl = impl_.get();
    impl_->release_timer.start(impl_->release_after, [impl] {
        impl->release_due = true;
        impl->try_release();
    });
}

bool Window::has_page() const {
    return impl_->native->has_view();
}

void Window::focus() {
    impl_->native->focus();
}

void Window::minimise() {
    impl_->native->minimise();
}

bool Window::is_visible() const {
    return impl_->native->is_visible();
}

bool Window::is_minimised() const {
    return impl_->native->is_minimised();
}

// ---- App ------------------------------------------------------------------------------------

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->owner = this;
}

App::~App() {
    // The windows go before the toolkit state they live in.
    impl_->windows.clear();
}

int App::run() {
    impl_->loop_running = true;
    if (!impl_->quitting) backend::run_loop([impl = impl_.get()] { on_ready(impl); });
    impl_->loop_running = false;
    return impl_->exit_code;
}

Window* App::window(std::string_view label) {
    for (auto& window : impl_->windows) {
        if (window->label() == label && window->impl().native->alive()) return window.get();
    }
    return nullptr;
}

const std::string& App::failure() const {
    return impl_->failure;
}

const AppConfig& App::config() const {
    return impl_->context.config;
}

Bridge& App::bridge() {
    return *impl_->bridge;
}

void App::exit(int code) {
    if (!impl_->loop_running) {
        std::fflush(nullptr);
        std::exit(code);
    }
    if (impl_->quitting) return;
    impl_->quitting = true;
    impl_->exit_code = code;
    backend::quit_loop();
}

Status App::restart() {
    auto exe = os::current_executable();
    if (!exe) return std::unexpected(std::string("cannot find this program's file"));
    if (auto started = backend::spawn_detached(*exe, restart_arguments()); !started) {
        return started;
    }
    exit(0);
    return {};
}

void App::keep_alive(std::shared_ptr<void> object) {
    impl_->kept.push_back(std::move(object));
}

// ---- AppBuilder -----------------------------------------------------------------------------

AppBuilder& AppBuilder::extension(Extension extension) {
    extensions_.push_back(std::move(extension));
    return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
    window_events_ = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::setup(SetupStep step) {
    setup_ = std::move(step);
    return *this;
}

AppBuilder& AppBuilder::commands(CommandHandler handler) {
    commands_ = std::move(handler);
    return *this;
}

std::vector<std::string> App::restart_arguments() {
    if (!impl_->restart_arguments) return {};
    return impl_->restart_arguments(*this);
}

AppBuilder& AppBuilder::restart_arguments(std::function<std::vector<std::string>(App&)> arguments) {
    restart_arguments_ = std::move(arguments);
    return *this;
}

AppBuilder& AppBuilder::forward(std::string prefix, RequestHandler handler) {
    forward_prefix_ = std::move(prefix);
    forward_ = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::log(std::function<void(std::string_view line)> writer) {
    log_ = std::move(writer);
    return *this;
}

AppBuilder& AppBuilder::on_terminate_request(std::function<void(App&)> handler) {
    on_terminate_ = std::move(handler);
    return *this;
}

Result<std::unique_ptr<App>> AppBuilder::build(AppContext context) {
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not start"));
    auto impl = std::make_unique<App::Impl>();
    impl->context = std::move(context);
    impl->token = random_token();
    impl->reply_key = random_token();
    for (auto& [type, state] : states_) impl->kept.push_back(std::move(state));
    impl->window_events = std::move(window_events_);
    impl->setup = std::move(setup_);
    impl->on_terminate = std::move(on_terminate_);
    impl->restart_arguments = std::move(restart_arguments_);
    impl->log = log_;
    impl->forward_prefix = std::move(forward_prefix_);
    impl->forward = std::move(forward_);
    const AppConfig& config = impl->context.config;
    impl->bridge =
        std::make_unique<Bridge>(config.origin(), config.main_window, impl->context.policy);
    impl->bridge->set_command_handler(std::move(commands_));

    App::Impl* raw = impl.get();
    backend::Hooks hooks{
        .serve =
            [raw](backend::SchemeRequest request, std::shared_ptr<backend::SchemeReply> reply) {
                const auto& config = raw->context.config;
                if (raw->forward && is_forwarded(raw, request.uri)) {
                    raw->forward(std::move(request), std::move(reply));
                    return;
                }
                reply->complete(serve_asset_request(raw->context.assets, config.host, request.uri,
                                                    config.content_security_policy));
            },
        .message = [raw](backend::NativeWindow& window, std::string_view page_uri,
                         std::string_view text) { on_page_message(raw, window, page_uri, text); },
        .terminate =
            [raw] {
                if (raw->on_terminate) {
                    raw->on_terminate(*raw->owner);
                } else {
                    raw->owner->exit(0);
                }
            },
        .log = [raw](std::string_view line) { raw->write_log(line); },
        .engine_updated =
            [raw] {
                raw->write_log(
                    "A newer web engine is installed; the web view starts on it "
                    "after the window is next hidden");
                for (auto& window : raw->windows) window->engine_updated();
            },
    };
    backend::Settings settings{
        .program_id = config.identity.identifier,
        .display_name = config.identity.product_name,
        .scheme = config.scheme,
        .icon_rgba = config.icon_rgba,
        .icon_size = config.icon_size,
        .version = config.identity.version,
        .window_class = config.window_class,
        .quit_message = config.quit_message,
    };
    if (auto started = backend::start(std::move(settings), std::move(hooks)); !started) {
        return std::unexpected(started.error());
    }

    add_builtin_operations(
        *raw->bridge, BuiltinHooks{
                          .version = config.identity.version,
                          .show_window =
                              [raw] {
                                  if (auto* w = raw->owner->window(raw->context.config.main_window))
                                      w->show();
                              },
                          .hide_window =
                              [raw] {
                                  if (auto* w = raw->owner->window(raw->context.config.main_window))
                                      w->hide();
                              },
                          .report_state =
                              [raw](std::string state, bool busy) {
                                  return report_page_state(raw, std::move(state), busy);
                              },
                          .take_state = [raw] { return take_page_state(raw); },
                      });
    auto app = std::make_unique<App>(std::move(impl));
    ExtensionContext extension_context{
        .bridge = *raw->bridge,
        .config = raw->context.config,
        .exit_process = [raw](int code) { raw->owner->exit(code); },
        .restart_process = [raw] { return raw->owner->restart(); },
        .restart_arguments = [raw] { return raw->owner->restart_arguments(); },
        .log = log_,
    };
    if (auto started = start_extensions(extensions_, extension_context); !started) {
        return std::unexpected(started.error());
    }
    return app;
}

}  // namespace norvanta::framework
