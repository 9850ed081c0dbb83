// Loads the web engine module (web_engine_module.h) when the first view is made. The file is
// opened when the program starts and loaded through that descriptor later: an update that
// replaces the installed files meanwhile cannot hand this program a module of another build.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "framework/backend.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/web_engine_module.h"
#include "framework/text.h"
#include "framework/web_engine.h"
#include "os/paths.h"

namespace norvanta::framework::backend::gtk {

namespace {

struct Module {
    int fd = -1;
    std::string path;
    std::string error;  // why the engine cannot be had; set once, never cleared
    std::atomic<WebEngine*> engine{nullptr};
    EngineHost host;
};

Module& module() {
    static Module instance;
    return instance;
}

PendingReply serve(SchemeRequest request, std::function<void(SchemeResponse)> deliver) {
    auto reply = std::make_shared<SchemeReply>(std::move(deliver));
    PendingReply pending{reply, [weak = std::weak_ptr<SchemeReply>(reply)] {
                             if (auto held = weak.lock()) held->cancel();
                         }};
    const auto& hooks = state().hooks;
    if (!hooks.serve) {
        reply->complete({404, {{"Content-Type", "text/plain; charset=utf-8"}}, "no content"});
        return pending;
    }
    hooks.serve(std::move(request), std::move(reply));
    return pending;
}

}  // namespace

void open_engine_module() {
    auto& m = module();
    if (m.fd >= 0 || !m.error.empty()) return;
    auto exe = os::current_executable();
    if (!exe) {
        m.error = fill("the web engine module cannot be found: {}", exe.error());
        return;
    }
    m.path = (exe->parent_path() / ENGINE_MODULE_FILE).string();
    m.fd = ::open(m.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m.fd < 0) {
        m.error =
            fill("the web engine module {} cannot be opened: {}", m.path, std::strerror(errno));
    }
}

Result<WebEngine*> web_engine() {
    auto& m = module();
    if (WebEngine* engine = m.engine.load()) return engine;
    open_engine_module();
    if (!m.error.empty()) return std::unexpected(m.error);

    const std::string through = fill("/proc/self/fd/{}", m.fd);
    void* handle = ::dlopen(through.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        m.error = fill("the web engine module {} cannot be loaded: {}", m.path,
                       why ? why : "unknown error");
        return std::unexpected(m.error);
    }
    ::close(m.fd);
    m.fd = -1;
    auto entry = reinterpret_cast<EngineEntry>(::dlsym(handle, ENGINE_MODULE_ENTRY));
    const Settings& settings = state().settings;
    m.host = EngineHost{.scheme = settings.scheme,
                        .display_name = settings.display_name,
                        .version = settings.version,
                        .serve = serve};
    WebEngine* engine = entry ? entry(ENGINE_MODULE_INTERFACE, &m.host) : nullptr;
    if (engine == nullptr) {
        // The library stays loaded: the engine's types, once registered, cannot be unloaded.
        m.error = fill("the web engine module {} belongs to another build of this program", m.path);
        return std::unexpected(m.error);
    }
    m.engine.store(engine);
    return engine;
}

}  // namespace norvanta::framework::backend::gtk

namespace norvanta::framework {

std::string web_engine_description() {
    if (auto* engine = backend::gtk::module().engine.load()) return engine->description();
    // Loading the engine only to name it would cost the memory that waiting saved.
    return "WebKitGTK (not loaded: the window has not been opened since the program started)";
}

}  // namespace norvanta::framework
