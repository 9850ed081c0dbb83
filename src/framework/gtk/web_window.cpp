// The GTK backend's window: a GtkWindow holding the web engine module's view, made at the first
// show (or at once) and released on request, with the reload budget for a failed page process.
// A view that cannot be made leaves a line in the window saying why.
#include <gtk/gtk.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "framework/backend.h"
#include "framework/engine_recovery.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/text.h"

namespace norvanta::framework::backend {

namespace gtk {

State& state() {
    static State instance;
    return instance;
}

}  // namespace gtk

namespace {

class GtkWebWindow final : public NativeWindow {
  public:
    GtkWebWindow(const WindowSpec& spec, WindowEvents events)
        : events_(std::move(events)), may_navigate_(spec.may_navigate) {}

    ~GtkWebWindow() override {
        if (window_ != nullptr) {
            g_signal_handlers_disconnect_by_data(window_, this);
            drop_view();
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
        if (spec.with_view) {
            // A window that must show its page at once cannot do without the engine.
            if (auto engine = gtk::web_engine(); !engine) return std::unexpected(engine.error());
            make_view();
        }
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

    void prepare_view() override {
        if (window_ != nullptr && view_ == nullptr) make_view();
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
        if (view_) view_->load(url);
    }

    void evaluate_script(const std::string& script) override {
        if (view_) view_->evaluate(script);
    }

    std::string page_uri() const override { return view_ ? view_->uri() : std::string(); }

    bool has_view() const override { return view_ != nullptr; }

    void release_view() override {
        if (view_ == nullptr) return;
        // Destroying the view ends its page and its context's processes.
        drop_view();
        // The engine's objects were large and are gone: hand the freed heap back to the system,
        // which is the point of a release.
        malloc_trim(0);
    }

  private:
    void drop_view() {
        if (view_ == nullptr) return;
        if (GtkWidget* widget = view_->widget()) {
            g_signal_handlers_disconnect_by_data(widget, this);
        }
        view_.reset();
    }

    void make_view() {
        auto engine = gtk::web_engine();
        if (!engine) {
            say_why_blank(engine.error());
            return;
        }
        gtk::ViewCallbacks callbacks{
            .message =
                [this](std::string text) {
                    const auto& hooks = gtk::state().hooks;
                    if (hooks.message) hooks.message(*this, page_uri(), text);
                },
            .may_navigate = may_navigate_,
            .committed =
                [this] {
                    if (events_.page_committed) events_.page_committed();
                },
            .process_ended = [this](std::string_view why) { page_process_ended(why); },
        };
        view_ = (*engine)->make_view(start_script_, std::move(callbacks));
        GtkWidget* widget = view_->widget();
        gtk_container_add(GTK_CONTAINER(window_), widget);
        gtk_widget_show(widget);
        // The window lets go of the view only through view_: its widget goes with it.
        g_signal_connect(widget, "destroy", G_CALLBACK(on_view_widget_destroyed), this);
        view_->load(url_);
        if (events_.view_created) events_.view_created();
    }

    // The engine could not be had: the window says so instead of staying blank, once.
    void say_why_blank(const std::string& why) {
        const auto& log = gtk::state().hooks.log;
        if (log) log(fill("The window cannot show its page: {}", why));
        if (gtk_bin_get_child(GTK_BIN(window_)) != nullptr) return;
        GtkWidget* label = gtk_label_new(fill("The page cannot be shown: {}", why).c_str());
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_selectable(GTK_LABEL(label), TRUE);
        gtk_container_add(GTK_CONTAINER(window_), label);
        gtk_widget_show(label);
    }

    // The page's process crashed, was killed or ran out of memory: the page comes back with a
    // reload, within the budget that keeps a page that fails at once from looping.
    void page_process_ended(std::string_view why) {
        const auto& log = gtk::state().hooks.log;
        if (!reloads_.take(std::chrono::steady_clock::now())) {
            if (log) {
                log(
                    fill("The page's web process {}; no reload left this minute, the window "
                         "stays blank",
                         why));
            }
            return;
        }
        if (log) log(fill("The page's web process {}; reloading the page", why));
        if (view_) view_->load(url_);
    }

    // The widget went with the window (the window is being destroyed): the view object goes too.
    static void on_view_widget_destroyed(GtkWidget*, gpointer data) {
        static_cast<GtkWebWindow*>(data)->view_.reset();
    }

    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (!self->events_.close_requested) return FALSE;
        return self->events_.close_requested() ? TRUE : FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        self->window_ = nullptr;
        self->view_.reset();
        if (self->events_.destroyed) self->events_.destroyed();
    }

    WindowEvents events_;
    std::function<bool(std::string_view)> may_navigate_;
    GtkWidget* window_ = nullptr;            // null once destroyed
    std::unique_ptr<gtk::EngineView> view_;  // null before the first show and after a release
    std::string url_;
    std::string start_script_;
    ReloadBudget reloads_;
};

}  // namespace

std::string page_post_function() {
    // The handler and its postMessage are taken once, at document start, before page scripts
    // could replace either.
    return fill(
        "((handler) => handler ? ((send) => (text) => { send(text); })("
        "handler.postMessage.bind(handler)) : null)("
        "window.webkit && window.webkit.messageHandlers && "
        "window.webkit.messageHandlers[\"{}\"])",
        gtk::MESSAGE_HANDLER_NAME);
}

Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec, WindowEvents events) {
    auto window = std::make_unique<GtkWebWindow>(spec, std::move(events));
    if (auto created = window->create(spec); !created) return std::unexpected(created.error());
    return std::unique_ptr<NativeWindow>(std::move(window));
}

}  // namespace norvanta::framework::backend
