// The GTK backend's event loop: toolkit start, the loop itself, posting work to the UI thread,
// termination signals and restarting this program.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <memory>
#include <utility>

#include "framework/backend.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/text.h"
#include "framework/ui_thread.h"

namespace norvanta::framework {

void run_on_ui(std::function<void()> task) {
    if (g_main_context_is_owner(g_main_context_default())) {
        task();
        return;
    }
    auto* boxed = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace norvanta::framework

namespace norvanta::framework::backend {

namespace {

GdkPixbuf* icon_pixbuf(const Settings& settings) {
    const auto size = static_cast<std::size_t>(settings.icon_size);
    if (size == 0 || settings.icon_rgba.size() != size * size * 4) return nullptr;
    return gdk_pixbuf_new_from_data(settings.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                    settings.icon_size, settings.icon_size, settings.icon_size * 4,
                                    nullptr, nullptr);
}

gboolean on_terminate_signal(gpointer) {
    if (gtk::state().hooks.terminate) gtk::state().hooks.terminate();
    return G_SOURCE_CONTINUE;
}

gboolean on_ready(gpointer data) {
    auto* ready = static_cast<std::function<void()>*>(data);
    (*ready)();
    return G_SOURCE_REMOVE;
}

}  // namespace

Status start(Settings settings, Hooks hooks) {
    // The program name keys the toolkit's per-application folders and the window class.
    g_set_prgname(settings.program_id.c_str());
    g_set_application_name(settings.display_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(std::string("cannot open the display"));
    }
    auto& state = gtk::state();
    state.settings = std::move(settings);
    state.hooks = std::move(hooks);

    if (GdkPixbuf* icon = icon_pixbuf(state.settings)) {
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }

    // The engine's module is loaded when the first view is made; its file is held from now.
    gtk::open_engine_module();

    g_unix_signal_add(SIGINT, on_terminate_signal, nullptr);
    g_unix_signal_add(SIGTERM, on_terminate_signal, nullptr);
    return {};
}

void run_loop(std::function<void()> ready) {
    auto& state = gtk::state();
    state.loop_running = true;
    // Ahead of every other source: nothing (an automation session asking for the window, say)
    // may be served before the startup windows exist.
    g_idle_add_full(G_PRIORITY_HIGH, on_ready, &ready, nullptr);
    // `ready` may already have asked to quit; the loop then runs only until it sees that.
    gtk_main();
    state.loop_running = false;
}

void quit_loop() {
    if (gtk_main_level() > 0) gtk_main_quit();
}

void flush_display() {
    gdk_display_flush(gdk_display_get_default());
}

Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> texts{program.string()};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<gchar*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                       &error)) {
        std::string text = error->message;
        g_error_free(error);
        return std::unexpected(fill("cannot restart: {}", text));
    }
    return {};
}

}  // namespace norvanta::framework::backend
