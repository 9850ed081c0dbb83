#include "desktop_fakes.h"

#include <gio/gio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace norvanta::testing {
namespace {

// Inside single quotes sh expands nothing, but a single quote cannot appear there. Each one
// therefore closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string sh_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string read_whole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opens a new connection instead of the shared one g_bus_get_sync hands out, so closing it
// disturbs nobody else. Returns null when the address lookup or the connection fails; otherwise
// the caller must pass the result to close_bus.
GDBusConnection* open_private_session_bus() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        g_clear_error(&error);
        return nullptr;
    }
    // The message-bus flag makes GDBus say Hello to the bus, without which the connection gets no
    // unique name and cannot own names or make calls.
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* bus =
        g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
    g_free(address);
    g_clear_error(&error);
    // Exit-on-close would end the whole test process if the bus went away.
    if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

// The explicit close ends the connection at once, whoever else still holds a reference, and the
// bus then releases the names it owned.
void close_bus(GDBusConnection* bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

}  // namespace

void write_file(const std::filesystem::path& file, const std::string& text,
                std::filesystem::perms mode) {
    std::filesystem::create_directories(file.parent_path());
    {
        // The inner scope closes and flushes the stream before the mode is set, so the text is
        // complete when the function returns.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::filesystem::permissions(file, mode);
}

void write_recorder_script(const std::filesystem::path& script,
                           const std::filesystem::path& record_dir,
                           const std::filesystem::path& status_file) {
    std::filesystem::create_directories(record_dir);
    // Each call lands in its own file, renamed into place once complete, so a reader never sees
    // half a record; the nanosecond clock in the name keeps the calls in order.
    const std::string dir = sh_quote(record_dir.string());
    const std::string status = sh_quote(status_file.string());
    std::string text = "#!/bin/sh\n";
    // The temporary file sits in the record folder itself, so the later mv is a plain rename. Its
    // extension is not .rec, so the reader skips it while it is being written.
    text += "tmp=$(mktemp " + dir + "/.call.XXXXXX) || exit 99\n";
    // A call with the arguments a and "b c" writes 2, a and "b c", each followed by a NUL. An
    // argument cannot contain a NUL, so spaces and newlines inside one survive.
    text +=
        "{ printf '%s\\0' \"$#\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > \"$tmp\"\n";
    text += "mv \"$tmp\" " + dir + "/\"$(date +%s%N).$$.rec\"\n";
    text += "code=0\n";
    // The status is read on every run, so a test can change it between calls without rewriting the
    // script.
    text += "[ -f " + status + " ] && code=$(cat " + status + ")\n";
    text += "exit \"$code\"\n";
    using std::filesystem::perms;
    write_file(script, text, perms::owner_all | perms::group_read | perms::group_exec);
}

Invocations read_recorded_calls(const std::filesystem::path& record_dir) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // The error code makes a missing folder read as no calls instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(record_dir, ec)) {
        if (entry.path().extension() == ".rec") files.push_back(entry.path());
    }
    // Text order equals time order because the names start with seconds plus nine nanosecond
    // digits, a number of constant length.
    std::sort(files.begin(), files.end());
    Invocations calls;
    for (const auto& file : files) {
        std::string text = read_whole(file);
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\0', start)) != std::string::npos;
             start = end + 1) {
            fields.push_back(text.substr(start, end - start));
        }
        // An empty file yields no fields and is skipped. A call without arguments still holds its
        // count, 0, and becomes an empty list.
        if (fields.empty()) continue;
        fields.erase(fields.begin());  // the count, which the fields themselves repeat
        calls.push_back(std::move(fields));
    }
    return calls;
}

// Reads at least once, even with a limit of zero. On timeout it returns what is there, so the
// caller must check the size, which can also exceed count.
Invocations wait_for_recorded_calls(const std::filesystem::path& record_dir, std::size_t count,
                                    int limit_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    Invocations calls = read_recorded_calls(record_dir);
    while (calls.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        calls = read_recorded_calls(record_dir);
    }
    return calls;
}

FakeXdgOpen::FakeXdgOpen() {
    write_recorder_script(dir_.path() / "bin" / "xdg-open", dir_.path() / "calls",
                          dir_.path() / "status");
    std::filesystem::create_directories(dir_.path() / "empty");
    const char* path = getenv("PATH");
    // Must be set before restore_path(), which builds the new PATH from it.
    saved_path_ = path != nullptr ? path : "";
    restore_path();
}

FakeXdgOpen::~FakeXdgOpen() {
    setenv("PATH", saved_path_.c_str(), 1);
}

void FakeXdgOpen::set_exit_status(int status) {
    write_file(dir_.path() / "status", std::to_string(status));
}

void FakeXdgOpen::hide_from_path() {
    setenv("PATH", (dir_.path() / "empty").c_str(), 1);
}

void FakeXdgOpen::restore_path() {
    std::string path = (dir_.path() / "bin").string();
    // Starting from the saved value keeps repeated calls from stacking the bin folder. The colon
    // is left out for an empty value because an empty PATH entry means the current directory.
    if (!saved_path_.empty()) path += ":" + saved_path_;
    setenv("PATH", path.c_str(), 1);
}

Invocations FakeXdgOpen::calls() const {
    return read_recorded_calls(dir_.path() / "calls");
}

// Shared by the test thread and the worker. The mutex guards settled, owned and calls; fail,
// context and loop are set before the thread starts and stay unchanged while it runs.
struct FakeFileManager::State {
    bool fail = false;
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool settled = false;  // the name was acquired or lost
    bool owned = false;
    std::vector<Call> calls;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
};

namespace {

// GDBus checks incoming calls against this description before calling the handler. ShowFolders and
// ShowItemProperties are declared so that a mistaken call to them is recorded too.
constexpr const char* FILE_MANAGER_XML =
    "<node>"
    " <interface name='org.freedesktop.FileManager1'>"
    "  <method name='ShowFolders'>"
    "   <arg type='as' name='URIs' direction='in'/>"
    "   <arg type='s' name='StartupId' direction='in'/>"
    "  </method>"
    "  <method name='ShowItems'>"
    "   <arg type='as' name='URIs' direction='in'/>"
    "   <arg type='s' name='StartupId' direction='in'/>"
    "  </method>"
    "  <method name='ShowItemProperties'>"
    "   <arg type='as' name='URIs' direction='in'/>"
    "   <arg type='s' name='StartupId' direction='in'/>"
    "  </method>"
    " </interface>"
    "</node>";

void handle_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
    auto* state = static_cast<FakeFileManager::State*>(user_data);
    FakeFileManager::Call call;
    GVariantIter* uris = nullptr;
    const gchar* startup_id = nullptr;
    // The & forms borrow strings from parameters, so only the iterator is freed and the text is
    // copied into the call.
    g_variant_get(parameters, "(as&s)", &uris, &startup_id);
    const gchar* uri = nullptr;
    while (g_variant_iter_loop(uris, "&s", &uri)) call.uris.emplace_back(uri);
    g_variant_iter_free(uris);
    call.startup_id = startup_id;
    bool fail = false;
    {
        std::lock_guard lock(state->mutex);
        // Only ShowItems is what the shell may call; anything else is recorded as a mistake.
        if (g_strcmp0(method, "ShowItems") != 0)
            call.startup_id = "UNEXPECTED " + std::string(method);
        state->calls.push_back(std::move(call));
        fail = state->fail;
    }
    // The reply goes out after the call is stored and the lock released, so a caller that has its
    // answer will find the call in calls().
    if (fail) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "The file manager refused");
    } else {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

const GDBusInterfaceVTable FILE_MANAGER_VTABLE = {handle_method, nullptr, nullptr, {}};

void settle(FakeFileManager::State* state, bool owned) {
    std::lock_guard lock(state->mutex);
    state->settled = true;
    state->owned = owned;
    state->changed.notify_all();
}

void serve(FakeFileManager::State* state) {
    // Registration and name callbacks are delivered to the thread-default context of the thread
    // that asks for them, so this must come before any of the bus setup.
    g_main_context_push_thread_default(state->context);
    GDBusConnection* bus = open_private_session_bus();
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(FILE_MANAGER_XML, nullptr);
    guint registration = 0;
    guint ownership = 0;
    if (bus != nullptr) {
        // The object is registered before the name is requested, so a client that sees the name
        // also finds the object.
        registration = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                         info->interfaces[0], &FILE_MANAGER_VTABLE,
                                                         state, nullptr, nullptr);
        // Without queueing, a name held by someone else is reported as lost straight away instead
        // of leaving the constructor waiting.
        ownership = g_bus_own_name_on_connection(
            bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
            [](GDBusConnection*, const gchar*, gpointer data) {
                settle(static_cast<FakeFileManager::State*>(data), true);
            },
            [](GDBusConnection*, const gchar*, gpointer data) {
                settle(static_cast<FakeFileManager::State*>(data), false);
            },
            state, nullptr);
        g_main_loop_run(state->loop);
        g_bus_unown_name(ownership);
        if (registration != 0) g_dbus_connection_unregister_object(bus, registration);
        close_bus(bus);
    } else {
        // No callback will come without a bus, so the result is reported here; otherwise the
        // constructor would sit out its ten seconds.
        settle(state, false);
    }
    g_dbus_node_info_unref(info);
    g_main_context_pop_thread_default(state->context);
}

}  // namespace

FakeFileManager::FakeFileManager(bool fail) : state_(std::make_unique<State>()) {
    state_->fail = fail;
    state_->context = g_main_context_new();
    state_->loop = g_main_loop_new(state_->context, FALSE);
    state_->thread = std::thread(serve, state_.get());
    std::unique_lock lock(state_->mutex);
    // The predicate covers a worker that settles before the wait begins. After ten seconds
    // construction returns anyway, with ready() false.
    state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->settled; });
}

bool FakeFileManager::ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->owned;
}

FakeFileManager::~FakeFileManager() {
    g_main_context_invoke(
        state_->context,
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        state_->loop);
    // The worker uses the loop and context until it ends, so both are released only after the
    // join.
    state_->thread.join();
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
    // The bus drops the name on its own schedule; the next test must find it gone.
    for (int i = 0; i < 250 && bus_name_has_owner("org.freedesktop.FileManager1"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<FakeFileManager::Call> FakeFileManager::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

bool bus_name_has_owner(const std::string& name) {
    GDBusConnection* bus = open_private_session_bus();
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // GVariant writes a gboolean, which is an int, so a C++ bool would be too small here. A failed
    // call leaves it FALSE and reads as no owner.
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    close_bus(bus);
    return owned != FALSE;
}

}  // namespace norvanta::testing
