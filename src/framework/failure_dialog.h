// The dialog that says why the program could not start. Part of the backend interface: a GTK
// message dialog (gtk/failure_dialog.cpp), a task dialog on Windows (win32/failure_dialog.cpp).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace norvanta::framework {

struct FailureDialogOptions {
    std::string title;   // the window's title: the product's name
    std::string text;    // the failure's own text
    std::string detail;  // a second line: where the log is
    // Shows the button "Open logs folder", which calls this and leaves the dialog open; empty:
    // no such button.
    std::function<void()> open_logs_folder;
    // Closes the dialog by itself after this long (for tests, which must see it created);
    // nothing: it waits for the user.
    std::optional<std::chrono::milliseconds> close_after;
};

// Shows the dialog and waits in a nested event loop until the user closes it. Starts the
// toolkit when nothing started it yet. False when no dialog could be shown (no display). The
// thread that runs (or would run) the event loop.
bool show_failure_dialog(const FailureDialogOptions& options);

// Brings an open failure dialog to the front (a second start of the program asked to be shown).
// Nothing when none is open. UI thread.
void raise_failure_dialog();

}  // namespace norvanta::framework
