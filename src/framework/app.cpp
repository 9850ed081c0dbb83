#include "framework/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "framework/bridge_script.h"
#include "framework/extension.h"
#include "framework/text.h"
#include "framework/ui_thread.h"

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

struct Window::Impl {
    App::Impl* app = nullptr;
    std::string label;
    GtkWidget* window = nullptr;  // null once destroyed
    WebKitWebView* view = nullptr;
    // Bumped whenever a new document commits, so that events meant for an old page are dropped.
    unsigned generation = 0;
    // Lets callbacks that outlive the window notice that it is gone.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

struct App::Impl {
    App* owner = nullptr;
    AppContext context;
    std::unique_ptr<Bridge> bridge;
    WebKitWebContext* web_context = nullptr;
    std::string token;
    // The script context page messages arrive in. Held for the life of the process: the toolkit
    // would otherwise tear its engine down after every idle spell and build it again for the
    // next call, and sanitizer builds misreport that teardown (a vptr check on code inlined
    // across the engine's library boundary) as a fatal error. Deliberately never released.
    JSCContext* script_context = nullptr;
    std::vector<std::unique_ptr<Window>> windows;
    std::map<std::type_index, std::shared_ptr<void>> states;
    std::vector<std::shared_ptr<void>> kept;
    WindowEventHandler window_events;
    SetupStep setup;
    std::function<void(App&)> on_terminate;
    bool loop_running = false;
    bool quitting = false;
    int exit_code = 0;
};

namespace {

constexpr int FATAL_EXIT_CODE = 101;

// ---- Page serving -------------------------------------------------------------------------

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<App::Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    const bool own_host = parsed && g_uri_get_host(parsed) &&
                          app->context.config.host == g_uri_get_host(parsed) &&
                          g_uri_get_port(parsed) == -1 && g_uri_get_userinfo(parsed) == nullptr;
    std::string path = parsed ? g_uri_get_path(parsed) : "";
    if (parsed) g_uri_unref(parsed);
    if (!own_host || app->context.assets == nullptr) {
        finish_with_error(request, fill("{} is not part of this application", uri));
        return;
    }
    const EmbeddedAsset* asset = resolve_asset(*app->context.assets, path);
    if (asset == nullptr) {
        finish_with_error(request, fill("{} not found", path));
        return;
    }
    auto body = decompress_asset(*asset);
    if (!body) {
        finish_with_error(request, body.error());
        return;
    }
    auto* owned = new std::string(std::move(*body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    const std::string content_type(asset->content_type);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---- Bridge glue --------------------------------------------------------------------------

std::string envelope_text(const Result<nlohmann::json>& outcome) {
    nlohmann::json envelope = outcome ? nlohmann::json{{"ok", true}, {"value", *outcome}}
                                      : nlohmann::json{{"ok", false}, {"error", outcome.error()}};
    return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void answer_now(WebKitScriptMessageReply* reply, const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<Window::Impl*>(data);
    App::Impl* app = window->app;
    if (JSCContext* context = jsc_value_get_context(value); context != app->script_context) {
        app->script_context = JSC_CONTEXT(g_object_ref(context));
    }
    gchar* json_text = jsc_value_is_object(value) ? jsc_value_to_json(value, 0) : nullptr;
    auto message = json_text ? nlohmann::json::parse(json_text, nullptr, false)
                             : nlohmann::json(nlohmann::json::value_t::discarded);
    g_free(json_text);
    if (!message.is_object() || !message.contains("name") || !message["name"].is_string()) {
        answer_now(reply, "invalid bridge message");
        return TRUE;
    }
    const std::string name = message["name"].get<std::string>();
    const auto token = message.find("token");
    if (token == message.end() || !token->is_string() || token->get<std::string>() != app->token) {
        answer_now(reply, fill("{} not allowed from this page", name));
        return TRUE;
    }

    // The reply and its script context stay referenced until the one answer is delivered.
    webkit_script_message_reply_ref(reply);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    ReplySink sink = [reply, js](Result<nlohmann::json> outcome) {
        run_on_ui([reply, js, text = envelope_text(outcome)] {
            JSCValue* result = jsc_value_new_from_json(js, text.c_str());
            webkit_script_message_reply_return_value(reply, result);
            g_object_unref(result);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    };

    std::weak_ptr<bool> alive = window->alive;
    const unsigned generation = window->generation;
    EventSink events = [window, alive, generation](std::uint32_t id, nlohmann::json event) {
        run_on_ui([window, alive, generation, id, event = std::move(event)] {
            if (alive.expired() || window->view == nullptr || window->generation != generation) {
                return;
            }
            const auto script =
                fill("window.__NORVANTA__ && window.__NORVANTA__.__emit({}, {});", id,
                     event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
        });
    };

    Call call{
        .name = name,
        .args = message.contains("args") ? message["args"] : nlohmann::json::object(),
        .reply = make_reply(name, std::move(sink)),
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
    const char* uri = window->view ? webkit_web_view_get_uri(window->view) : nullptr;
    app->bridge->dispatch(Caller{window->label, uri ? uri : ""}, std::move(call));
    return TRUE;
}

// The page stays on the application's origin: every navigation elsewhere is refused, and no
// new windows are opened. Outside links go through the shell's open_url command instead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto* window = static_cast<Window::Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri == nullptr || !same_origin(uri, window->app->bridge->origin())) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<Window::Impl*>(data)->generation;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    App::Impl* app = impl->app;
    if (!app->window_events) return FALSE;
    for (auto& window : app->windows) {
        if (&window->impl() != impl) continue;
        WindowEvent event{WindowEventKind::CloseRequested};
        app->window_events(*window, event);
        return event.prevent_default ? TRUE : FALSE;
    }
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    impl->window = nullptr;
    impl->view = nullptr;
    App::Impl* app = impl->app;
    for (const auto& window : app->windows) {
        if (window->impl().window != nullptr) return;
    }
    // The last window closed: the application ends, as it has nothing left to show.
    app->owner->exit(0);
}

GdkPixbuf* icon_pixbuf(const AppConfig& config) {
    const auto size = static_cast<std::size_t>(config.icon_size);
    if (size == 0 || config.icon_rgba.size() != size * size * 4) return nullptr;
    return gdk_pixbuf_new_from_data(config.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                    config.icon_size, config.icon_size, config.icon_size * 4,
                                    nullptr, nullptr);
}

WebKitWebView* create_view(App::Impl* app, Window::Impl* window) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string handler(BRIDGE_HANDLER_NAME);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                           nullptr);
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), window);
    const std::string source = bridge_user_script(app->token);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

#ifdef NORVANTA_AUTOMATION
    // Test builds hand this view to a WebDriver session, which requires the flag from birth.
    constexpr gboolean controlled_by_automation = TRUE;
#else
    constexpr gboolean controlled_by_automation = FALSE;
#endif
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->web_context, "user-content-manager",
                     content, "is-controlled-by-automation", controlled_by_automation, nullptr));
    g_object_unref(content);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), window);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
    return view;
}

Result<std::unique_ptr<Window>> create_window(App::Impl* app, const WindowDefinition& definition) {
    auto impl = std::make_unique<Window::Impl>();
    impl->app = app;
    impl->label = definition.label;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window == nullptr) return std::unexpected(std::string("the window could not be created"));
    gtk_window_set_title(GTK_WINDOW(window), definition.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), definition.width, definition.height);
    gtk_window_set_resizable(GTK_WINDOW(window), definition.resizable);
    gtk_window_set_role(GTK_WINDOW(window), definition.label.c_str());
    impl->window = window;
    impl->view = create_view(app, impl.get());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl->view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), impl.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), impl.get());

    const auto& config = app->context.config;
    const std::string url = config.dev_server_url ? *config.dev_server_url
                                                  : fill("{}/{}", config.origin(), definition.page);
    webkit_web_view_load_uri(impl->view, url.c_str());
    gtk_widget_show_all(window);
    return std::make_unique<Window>(std::move(impl));
}

gboolean on_ready(gpointer data) {
    auto* app = static_cast<App::Impl*>(data);
    for (const auto& definition : app->context.config.windows) {
        if (!definition.create_at_startup) continue;
        auto window = create_window(app, definition);
        if (!window) {
            std::fprintf(stderr, "%s\n", window.error().c_str());
            app->owner->exit(FATAL_EXIT_CODE);
            return G_SOURCE_REMOVE;
        }
        app->windows.push_back(std::move(*window));
    }
    // Let the new window reach the display before the setup step takes the thread.
    gdk_display_flush(gdk_display_get_default());
    if (app->setup) {
        if (auto status = app->setup(*app->owner); !status) {
            std::fprintf(stderr, "%s\n", status.error().c_str());
            app->owner->exit(FATAL_EXIT_CODE);
        }
    }
    return G_SOURCE_REMOVE;
}

gboolean on_terminate_signal(gpointer data) {
    auto* app = static_cast<App::Impl*>(data);
    if (app->on_terminate) {
        app->on_terminate(*app->owner);
    } else {
        app->owner->exit(0);
    }
    return G_SOURCE_CONTINUE;
}

#ifdef NORVANTA_AUTOMATION
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* app = static_cast<App::Impl*>(data);
    for (const auto& window : app->windows) {
        if (window->impl().view != nullptr) return window->impl().view;
    }
    return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* app = static_cast<App::Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->context.config.identity.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(app->context.config.identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), app);
}
#endif

std::string random_token() {
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

// The operations the framework itself offers the page, before any extension adds its own.
void register_builtin_operations(App::Impl* app) {
    Bridge& bridge = *app->bridge;
    bridge.add_operation("application", "version", [app](Call call) {
        call.reply.resolve(app->context.config.identity.version);
    });
    bridge.add_operation("resources", "close", [app](Call call) {
        const auto it = call.args.find("rid");
        if (it == call.args.end()) {
            call.reply.reject(
                invalid_args_text(call.name, "rid", missing_key_text(call.name, "rid")));
            return;
        }
        if (!it->is_number_unsigned() ||
            it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
            call.reply.reject(invalid_args_text(
                call.name, "rid", fill("invalid value {}, expected u32", it->dump())));
            return;
        }
        const auto rid = it->get<std::uint32_t>();
        if (!app->bridge->resources().close(rid)) {
            call.reply.reject(fill("resource id {} is invalid", rid));
            return;
        }
        call.reply.resolve(nullptr);
    });
    // Window visibility is the shell's business; the access policy does not grant these.
    bridge.add_operation("windows", "show", [app](Call call) {
        if (auto* window = app->owner->window("main")) window->show();
        call.reply.resolve(nullptr);
    });
    bridge.add_operation("windows", "hide", [app](Call call) {
        if (auto* window = app->owner->window("main")) window->hide();
        call.reply.resolve(nullptr);
    });
}

}  // namespace

// ---- Window ---------------------------------------------------------------------------------

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

const std::string& Window::label() const {
    return impl_->label;
}

void Window::show() {
    if (impl_->window) gtk_widget_show(impl_->window);
}

void Window::hide() {
    if (impl_->window) gtk_widget_hide(impl_->window);
}

void Window::focus() {
    // Focusing through the window manager would also restore a minimised window; a window the
    // user minimised stays minimised.
    if (impl_->window == nullptr || !gtk_widget_get_visible(impl_->window) || is_minimised())
        return;
    gtk_window_present_with_time(GTK_WINDOW(impl_->window), gtk_get_current_event_time());
}

void Window::minimise() {
    if (impl_->window) gtk_window_iconify(GTK_WINDOW(impl_->window));
}

bool Window::is_visible() const {
    return impl_->window != nullptr && gtk_widget_get_visible(impl_->window);
}

bool Window::is_minimised() const {
    if (impl_->window == nullptr) return false;
    GdkWindow* gdk = gtk_widget_get_window(impl_->window);
    return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

// ---- App ------------------------------------------------------------------------------------

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->owner = this;
}

App::~App() {
    for (auto& window : impl_->windows) {
        if (window->impl().window) {
            g_signal_handlers_disconnect_by_data(window->impl().window, &window->impl());
            gtk_widget_destroy(window->impl().window);
        }
    }
}

int App::run() {
    impl_->loop_running = true;
    // Ahead of every other source: nothing (an automation session asking for the window, say)
    // may be served before the startup windows exist.
    g_idle_add_full(G_PRIORITY_HIGH, on_ready, impl_.get(), nullptr);
    if (!impl_->quitting) gtk_main();
    impl_->loop_running = false;
    return impl_->exit_code;
}

Window* App::window(std::string_view label) {
    for (auto& window : impl_->windows) {
        if (window->label() == label && window->impl().window != nullptr) return window.get();
    }
    return nullptr;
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
    gtk_main_quit();
}

Status App::restart() {
    gchar* target = g_file_read_link("/proc/self/exe", nullptr);
    if (target == nullptr) return std::unexpected(std::string("cannot find this program's file"));
    std::string path = target;
    g_free(target);
    // After an update replaced the file, the link names the old, deleted one; the new program
    // lives at the same path.
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    gchar* argv[] = {path.data(), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                       &error)) {
        std::string text = error->message;
        g_error_free(error);
        return std::unexpected(fill("cannot restart: {}", text));
    }
    exit(0);
    return {};
}

void App::keep_alive(std::shared_ptr<void> object) {
    impl_->kept.push_back(std::move(object));
}

void* App::state_of(std::type_index type) {
    const auto it = impl_->states.find(type);
    return it == impl_->states.end() ? nullptr : it->second.get();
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

AppBuilder& AppBuilder::on_terminate_request(std::function<void(App&)> handler) {
    on_terminate_ = std::move(handler);
    return *this;
}

Result<std::unique_ptr<App>> AppBuilder::build(AppContext context) {
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not start"));
    const auto& identity = context.config.identity;
    // The program name keys the toolkit's per-application folders and the window class.
    g_set_prgname(identity.identifier.c_str());
    g_set_application_name(identity.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(std::string("cannot open the display"));
    }

    auto impl = std::make_unique<App::Impl>();
    impl->context = std::move(context);
    impl->token = random_token();
    impl->states = std::move(states_);
    impl->window_events = std::move(window_events_);
    impl->setup = std::move(setup_);
    impl->on_terminate = std::move(on_terminate_);
    const AppConfig& config = impl->context.config;
    impl->bridge = std::make_unique<Bridge>(config.origin(), "main", impl->context.policy);
    impl->bridge->set_command_handler(std::move(commands_));

    if (GdkPixbuf* icon = icon_pixbuf(config)) {
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }

    impl->web_context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(impl->web_context, config.scheme.c_str(), serve_asset,
                                           impl.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
    // CORS-enabled: the document's crossorigin script and style sheet load from it. Secure:
    // the page is a secure context, like the HTTPS origin it replaces.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, config.scheme.c_str());
#ifdef NORVANTA_AUTOMATION
    webkit_web_context_set_automation_allowed(impl->web_context, TRUE);
    g_signal_connect(impl->web_context, "automation-started", G_CALLBACK(on_automation_started),
                     impl.get());
#endif

    register_builtin_operations(impl.get());
    App::Impl* raw = impl.get();
    auto app = std::make_unique<App>(std::move(impl));
    ExtensionContext extension_context{
        .bridge = *raw->bridge,
        .config = raw->context.config,
        .exit_process = [raw](int code) { raw->owner->exit(code); },
        .restart_process = [raw] { return raw->owner->restart(); },
    };
    for (auto& extension : extensions_) {
        if (!extension.init) continue;
        if (auto status = extension.init(extension_context); !status) {
            return std::unexpected(
                fill("the {} extension failed to start: {}", extension.name, status.error()));
        }
    }

    g_unix_signal_add(SIGINT, on_terminate_signal, raw);
    g_unix_signal_add(SIGTERM, on_terminate_signal, raw);
    return app;
}

}  // namespace norvanta::framework
