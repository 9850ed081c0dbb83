// The start failure as a GTK message dialog, run in gtk_dialog_run's nested loop.
#include "framework/failure_dialog.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace norvanta::framework {
namespace {

constexpr int OPEN_LOGS_RESPONSE = 1;
// The X window role, by which the desktop (and a test) tells this dialog from other windows.
constexpr const char* DIALOG_ROLE = "norvanta-start-failure";

GtkWidget* open_dialog = nullptr;

}  // namespace

bool show_failure_dialog(const FailureDialogOptions& options) {
    // Also for a failure before the application started the toolkit; a second call is harmless.
    if (!gtk_init_check(nullptr, nullptr)) return false;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_NONE, "%s", options.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    gtk_window_set_role(GTK_WINDOW(dialog), DIALOG_ROLE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(dialog), FALSE);
    if (!options.detail.empty()) {
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                 options.detail.c_str());
    }
    if (options.open_logs_folder) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), "Open logs folder", OPEN_LOGS_RESPONSE);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Close", GTK_RESPONSE_CLOSE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);

    struct Timer {
        GtkWidget* dialog;
        guint id = 0;
    } timer{dialog};
    if (options.close_after) {
        const auto ms = static_cast<guint>(std::max<long long>(options.close_after->count(), 0));
        timer.id = g_timeout_add(
            ms,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Timer*>(data);
                self->id = 0;
                gtk_dialog_response(GTK_DIALOG(self->dialog), GTK_RESPONSE_CLOSE);
                return G_SOURCE_REMOVE;
            },
            &timer);
    }
    open_dialog = dialog;
    while (gtk_dialog_run(GTK_DIALOG(dialog)) == OPEN_LOGS_RESPONSE) {
        options.open_logs_folder();
    }
    open_dialog = nullptr;
    if (timer.id != 0) g_source_remove(timer.id);
    gtk_widget_destroy(dialog);
    // Let the window's removal reach the display before the process ends.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    return true;
}

void raise_failure_dialog() {
    if (open_dialog != nullptr) gtk_window_present(GTK_WINDOW(open_dialog));
}

}  // namespace norvanta::framework
