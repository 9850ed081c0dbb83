// What the GTK backend and its web engine module share. The engine's half of the backend (the
// web views, their contexts, the scheme handler) is a module of its own, loaded when the first
// view is made: a program that stays in the tray never maps the engine's libraries, which cost
// it some 30 MiB before a view exists. The two halves are built together from one tree; this
// header is the whole of what passes between them.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/backend.h"

namespace norvanta::framework::backend::gtk {

// Raised whenever anything in this header changes: a module of another interface is refused.
inline constexpr int ENGINE_MODULE_INTERFACE = 1;
// The module's file, beside the executable, and its one exported function.
inline constexpr char ENGINE_MODULE_FILE[] = "norvanta-web-engine.so";
inline constexpr char ENGINE_MODULE_ENTRY[] = "norvanta_web_engine";
// The script message handler the module registers in every view, to which the page posts its
// texts (backend::page_post_function names it to the page).
inline constexpr std::string_view MESSAGE_HANDLER_NAME = "norvanta";

// A scheme request's reply while it is pending: `alive` expires once the reply is over, and
// `cancel` cancels it (the module does when the view that asked is gone).
struct PendingReply {
    std::weak_ptr<void> alive;
    std::function<void()> cancel;
};

// What the module needs of the program. Copied by the module.
struct EngineHost {
    std::string scheme;        // the application's own scheme, served by `serve`
    std::string display_name;  // for automation sessions (test builds)
    std::string version;       // "major.minor.patch", for automation sessions (test builds)
    // Serves one request of the scheme: hands it to Hooks::serve with a reply whose answer goes
    // to `deliver`, on the UI thread. UI thread.
    std::function<PendingReply(SchemeRequest request, std::function<void(SchemeResponse)> deliver)>
        serve;
};

// What a view reports. UI thread; never after the view is destroyed.
struct ViewCallbacks {
    std::function<void(std::string text)> message;  // a text the page posted
    std::function<bool(std::string_view uri)> may_navigate;
    std::function<void()> committed;  // a new document replaced the old one
    // The page's web process ended; the view stays, blank, until something is loaded again.
    std::function<void(std::string_view why)> process_ended;
};

// One web view with a web context of its own: destroying it (the object, or its widget with
// the window that holds it) ends the engine's processes of that view.
class EngineView {
  public:
    virtual ~EngineView() = default;
    // The view's widget, floating until a container takes it; null once destroyed.
    [[nodiscard]] virtual GtkWidget* widget() const = 0;
    virtual void load(const std::string& url) = 0;
    virtual void evaluate(const std::string& script) = 0;
    [[nodiscard]] virtual std::string uri() const = 0;
};

class WebEngine {
  public:
    virtual ~WebEngine() = default;
    // A new view that injects `start_script` into the main frame of each document at its start.
    [[nodiscard]] virtual std::unique_ptr<EngineView> make_view(const std::string& start_script,
                                                                ViewCallbacks callbacks) = 0;
    // The engine's name and the version the program runs with. Any thread.
    [[nodiscard]] virtual std::string description() const = 0;
};

// The module's entry: the engine, made once and kept for the process's life; null when the
// module was built for another interface.
using EngineEntry = WebEngine* (*)(int interface, const EngineHost* host);

}  // namespace norvanta::framework::backend::gtk
