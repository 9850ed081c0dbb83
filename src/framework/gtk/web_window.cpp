// The GTK backend's window: a GtkWindow holding a WebKitGTK web view, with the page's message
// handler, the start script, the navigation policy and, in test builds, the automation hook.
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "framework/backend.h"
#include "framework/engine_recovery.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/text.h"
#include "framework/ui_thread.h"
#include "framework/web_engine.h"

namespace norvanta::framework::backend {

namespace gtk {

State& state() {
    static State instance;
    return instance;
}

}  // namespace gtk

namespace {

// Name of the script message handler the page posts its texts to.
constexpr std::string_view MESSAGE_HANDLER_NAME = "norvanta";

// The script context page messages arrive in. Held for the life of the process: the toolkit
// would otherwise tear its engine down after every idle spell and build it again for the next
// call, and sanitizer builds misreport that teardown (a vptr check on code inlined across the
// engine's library boundary) as a fatal error. Deliberately never released.
JSCContext* script_context = nullptr;

class GtkWebWindow final : public NativeWindow {
  public:
    GtkWebWindow(const WindowSpec& spec, WindowEvents events)
        : events_(std::move(events)), may_navigate_(spec.may_navigate) {}

    ~GtkWebWindow() override {
        if (window_ != nullptr) {
            g_signal_handlers_disconnect_by_data(window_, this);
            forget_view();
            gtk_widget_destroy(window_);
        }
    }

    Status create(const WindowSpec& spec) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (window_ == nullptr) {
            return std::unexpected(std::string("the window could not be created"));
        }
        url_ = spec.url;
        start_script_ = spec.start_script;
        gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), spec.width, spec.height);
        gtk_window_set_resizable(GTK_WINDOW(window_), spec.resizable);
        gtk_window_set_role(GTK_WINDOW(window_), spec.label.c_str());
        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
        g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
        if (spec.with_view) make_view();
        // Hidden, the window's contents are shown all the same, so that show() is enough later.
        if (spec.visible) {
            gtk_widget_show_all(window_);
        } else {
            gtk_widget_realize(window_);
        }
        return {};
    }

    bool alive() const override { return window_ != nullptr; }

    void show() override {
        if (window_ == nullptr) return;
        if (view_ == nullptr) make_view();
        gtk_widget_show(window_);
    }

    void hide() override {
        if (window_) gtk_widget_hide(window_);
    }

    void focus() override {
        // Presenting through the window manager also restores a minimised window: whoever asks
        // for the window (the tray) wants to see it, whatever state it was left in.
        if (window_ == nullptr || !gtk_widget_get_visible(window_)) return;
        gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_window_present_with_time(GTK_WINDOW(window_), gtk_get_current_event_time());
    }

    void minimise() override {
        if (window_) gtk_window_iconify(GTK_WINDOW(window_));
    }

    void restore() override {
        if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
    }

    bool is_visible() const override {
        return window_ != nullptr && gtk_widget_get_visible(window_);
    }

    bool is_minimised() const override {
        if (window_ == nullptr) return false;
        GdkWindow* gdk = gtk_widget_get_window(window_);
        return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }

    void load_url(const std::string& url) override {
        if (view_) webkit_web_view_load_uri(view_, url.c_str());
    }

    void evaluate_script(const std::string& script) override {
        if (view_ == nullptr) return;
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }

    std::string page_uri() const override {
        const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
        return uri ? uri : "";
    }

    bool has_view() const override { return view_ != nullptr; }

    void release_view() override {
        if (view_ == nullptr) return;
        forget_view();
        g_signal_handlers_disconnect_by_data(view_, this);
        // The container holds the only reference: destroying the view ends its page, and
        // dropping our context afterwards ends the network process along with the web process.
        gtk_widget_destroy(GTK_WIDGET(view_));
        view_ = nullptr;
        drop_context();
        // The engine's objects were large and are gone: hand the freed heap back to the system,
        // which is the point of a release.
        malloc_trim(0);
    }

  private:
    // A context of the view's own: the default one would keep its network process running
    // after the last view is gone.
    void make_view() {
        context_ = gtk::new_web_context();
        view_ = create_view(start_script_);
        gtk::state().views.push_back(view_);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show(GTK_WIDGET(view_));
        webkit_web_view_load_uri(view_, url_.c_str());
        if (events_.view_created) events_.view_created();
    }

    void drop_context() {
        if (context_ == nullptr) return;
        g_object_unref(context_);
        context_ = nullptr;
    }

    WebKitWebView* create_view(const std::string& start_script) {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        const std::string signal = fill("script-message-received::{}", MESSAGE_HANDLER_NAME);
        g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), this);
        webkit_user_content_manager_register_script_message_handler(
            content, std::string(MESSAGE_HANDLER_NAME).c_str());
        WebKitUserScript* script =
            webkit_user_script_new(start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);

#ifdef NORVANTA_AUTOMATION
        // Test builds hand this view to a WebDriver session, which requires the flag from birth.
        constexpr gboolean controlled_by_automation = TRUE;
#else
        constexpr gboolean controlled_by_automation = FALSE;
#endif
        auto* view = WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
            "is-controlled-by-automation", controlled_by_automation, nullptr));
        g_object_unref(content);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                         this);
        return view;
    }

    void forget_view() {
        auto& views = gtk::state().views;
        views.erase(std::remove(views.begin(), views.end(), view_), views.end());
    }

    // The page's message, as text: a string as it is, anything else as its JSON form. Its
    // answer, if any, comes back as script the framework evaluates in this view.
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (JSCContext* context = jsc_value_get_context(value); context != script_context) {
            script_context = JSC_CONTEXT(g_object_ref(context));
        }
        std::string text;
        if (jsc_value_is_string(value)) {
            gchar* chars = jsc_value_to_string(value);
            text = chars ? chars : "";
            g_free(chars);
        } else if (jsc_value_is_object(value)) {
            gchar* json = jsc_value_to_json(value, 0);
            text = json ? json : "";
            g_free(json);
        }
        const auto& hooks = gtk::state().hooks;
        if (hooks.message) hooks.message(*self, self->page_uri(), text);
    }

    // The page stays where the framework allows: every other navigation is refused, and no new
    // windows are opened.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri == nullptr || (self->may_navigate_ && !self->may_navigate_(uri))) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (event == WEBKIT_LOAD_COMMITTED && self->events_.page_committed) {
            self->events_.page_committed();
        }
    }

    // The page's process crashed, was killed or ran out of memory: the page comes back with a
    // reload, within the budget that keeps a page that fails at once from looping.
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                               : "was ended";
        const auto& log = gtk::state().hooks.log;
        if (!self->reloads_.take(std::chrono::steady_clock::now())) {
            if (log) {
                log(
                    fill("The page's web process {}; no reload left this minute, the window "
                         "stays blank",
                         why));
            }
            return;
        }
        if (log) log(fill("The page's web process {}; reloading the page", why));
        if (self->view_) webkit_web_view_load_uri(self->view_, self->url_.c_str());
    }

    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (!self->events_.close_requested) return FALSE;
        return self->events_.close_requested() ? TRUE : FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        self->forget_view();
        self->window_ = nullptr;
        self->view_ = nullptr;
        self->drop_context();
        if (self->events_.destroyed) self->events_.destroyed();
    }

    WindowEvents events_;
    std::function<bool(std::string_view)> may_navigate_;
    GtkWidget* window_ = nullptr;          // null once destroyed
    WebKitWebView* view_ = nullptr;        // null before the first show and after a release
    WebKitWebContext* context_ = nullptr;  // the view's own; goes with it
    std::string url_;
    std::string start_script_;
    ReloadBudget reloads_;
};

#ifdef NORVANTA_AUTOMATION
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer) {
    const auto& views = gtk::state().views;
    return views.empty() ? nullptr : views.front();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    const auto& settings = gtk::state().settings;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, settings.display_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(settings.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view),
                     nullptr);
}
#endif

}  // namespace

namespace gtk {

void allow_automation(WebKitWebContext* context) {
#ifdef NORVANTA_AUTOMATION
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
#else
    (void)context;
#endif
}

}  // namespace gtk

std::string page_post_function() {
    // The handler and its postMessage are taken once, at document start, before page scripts
    // could replace either.
    return fill(
        "((handler) => handler ? ((send) => (text) => { send(text); })("
        "handler.postMessage.bind(handler)) : null)("
        "window.webkit && window.webkit.messageHandlers && "
        "window.webkit.messageHandlers[\"{}\"])",
        MESSAGE_HANDLER_NAME);
}

Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec, WindowEvents events) {
    auto window = std::make_unique<GtkWebWindow>(spec, std::move(events));
    if (auto created = window->create(spec); !created) return std::unexpected(created.error());
    return std::unique_ptr<NativeWindow>(std::move(window));
}

}  // namespace norvanta::framework::backend

namespace norvanta::framework {

// The library the program runs with, which may be newer than the one it was built against.
std::string web_engine_description() {
    return fill("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                webkit_get_micro_version());
}

}  // namespace norvanta::framework
