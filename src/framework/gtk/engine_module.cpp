// The web engine module: WebKitGTK web views, each with a web context of its own, the page's
// message handler, the start script, the navigation policy and, in test builds, the automation
// hook. Loaded by the GTK backend when the first view is made (web_engine_module.h).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/gtk/engine_module_parts.h"
#include "framework/gtk/web_engine_module.h"
#include "framework/text.h"

namespace norvanta::framework::backend::gtk {

namespace {

// The script context page messages arrive in. Held for the life of the process: the toolkit
// would otherwise tear its engine down after every idle spell and build it again for the next
// call, and sanitizer builds misreport that teardown (a vptr check on code inlined across the
// engine's library boundary) as a fatal error. Deliberately never released.
JSCContext* script_context = nullptr;

// The web views alive, oldest first: an automation session drives the first. UI thread.
std::vector<WebKitWebView*>& live_views() {
    static std::vector<WebKitWebView*> views;
    return views;
}

#ifdef NORVANTA_AUTOMATION
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer) {
    const auto& views = live_views();
    return views.empty() ? nullptr : views.front();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    const auto* host = static_cast<const EngineHost*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, host->display_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(host->version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view),
                     nullptr);
}
#endif

// Test builds only: lets a WebDriver session drive the views of `context`.
void allow_automation(WebKitWebContext* context, const EngineHost& host) {
#ifdef NORVANTA_AUTOMATION
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started),
                     const_cast<EngineHost*>(&host));
#else
    (void)context;
    (void)host;
#endif
}

// A context of the view's own, serving the application's scheme as a secure, CORS-enabled
// origin: the default context would keep its network process running after the last view.
WebKitWebContext* new_web_context(const EngineHost& host) {
    WebKitWebContext* context = webkit_web_context_new();
    register_scheme_handler(context, host);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // CORS-enabled: the document's crossorigin script and style sheet load from it. Secure:
    // the page is a secure context, like the HTTPS origin it replaces.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, host.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, host.scheme.c_str());
    allow_automation(context, host);
    return context;
}

class WebKitEngineView final : public EngineView {
  public:
    WebKitEngineView(const EngineHost& host, const std::string& start_script,
                     ViewCallbacks callbacks)
        : callbacks_(std::move(callbacks)), context_(new_web_context(host)) {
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
        // The page is a few tables and a preview: drawing it on the processor costs its web
        // process about 70 MiB less than a GL compositor would, shows its first frame sooner
        // after a re-creation, and keeps the window clear of the graphics drivers that leave some
        // engine windows blank.
        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                             "user-content-manager", content, "settings", settings,
                                             "is-controlled-by-automation",
                                             controlled_by_automation, nullptr));
        g_object_unref(settings);
        g_object_unref(content);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                         this);
        g_signal_connect(view_, "destroy", G_CALLBACK(on_destroy), this);
        live_views().push_back(view_);
    }

    ~WebKitEngineView() override {
        if (view_ != nullptr) {
            // Whoever holds the widget (the window) lets go of it: destroying the view ends its
            // page, and dropping the context afterwards ends the network process too.
            GtkWidget* widget = GTK_WIDGET(view_);
            forget();
            gtk_widget_destroy(widget);
        }
        g_object_unref(context_);
    }

    WebKitEngineView(const WebKitEngineView&) = delete;
    WebKitEngineView& operator=(const WebKitEngineView&) = delete;

    GtkWidget* widget() const override {
        return view_ ? GTK_WIDGET(view_) : nullptr;
    }

    void load(const std::string& url) override {
        if (view_) webkit_web_view_load_uri(view_, url.c_str());
    }

    void evaluate(const std::string& script) override {
        if (view_ == nullptr) return;
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }

    std::string uri() const override {
        const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
        return uri ? uri : "";
    }

  private:
    // No signal of the view reaches this object after this.
    void forget() {
        g_signal_handlers_disconnect_by_data(view_, this);
        auto& views = live_views();
        std::erase(views, view_);
        view_ = nullptr;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        static_cast<WebKitEngineView*>(data)->forget();
    }

    // The page's message, as text: a string as it is, anything else as its JSON form.
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer data) {
        auto* self = static_cast<WebKitEngineView*>(data);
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
        if (self->view_ && self->callbacks_.message) self->callbacks_.message(std::move(text));
    }

    // The page stays where the program allows: every other navigation is refused, and no new
    // windows are opened.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<WebKitEngineView*>(data);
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
            const auto& allowed = self->callbacks_.may_navigate;
            if (uri == nullptr || (allowed && !allowed(uri))) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<WebKitEngineView*>(data);
        if (event == WEBKIT_LOAD_COMMITTED && self->callbacks_.committed) {
            self->callbacks_.committed();
        }
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
        auto* self = static_cast<WebKitEngineView*>(data);
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                               : "was ended";
        if (self->callbacks_.process_ended) self->callbacks_.process_ended(why);
    }

    ViewCallbacks callbacks_;
    WebKitWebContext* context_;
    WebKitWebView* view_ = nullptr;  // null once its widget is destroyed
};

class WebKitEngine final : public WebEngine {
  public:
    explicit WebKitEngine(EngineHost host) : host_(std::move(host)) {}

    std::unique_ptr<EngineView> make_view(const std::string& start_script,
                                          ViewCallbacks callbacks) override {
        return std::make_unique<WebKitEngineView>(host_, start_script, std::move(callbacks));
    }

    // The library the program runs with, which may be newer than the one it was built against.
    std::string description() const override {
        return fill("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                    webkit_get_micro_version());
    }

  private:
    const EngineHost host_;
};

}  // namespace

}  // namespace norvanta::framework::backend::gtk

// The module's one export; its type is EngineEntry.
extern "C" __attribute__((visibility("default"))) norvanta::framework::backend::gtk::WebEngine*
norvanta_web_engine(int interface, const norvanta::framework::backend::gtk::EngineHost* host) {
    using namespace norvanta::framework::backend::gtk;
    if (interface != ENGINE_MODULE_INTERFACE || host == nullptr) return nullptr;
    static WebKitEngine engine(*host);
    return &engine;
}
