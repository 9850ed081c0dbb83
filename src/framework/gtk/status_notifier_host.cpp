// Follows whether a StatusNotifier host shows tray items: the watcher's name owner, its
// IsStatusNotifierHostRegistered property, and its host (un)registration signals.
#include "framework/tray_host.h"

#include <gio/gio.h>

#include <utility>
#include <vector>

namespace norvanta::framework {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";
// Bounds the one synchronous look-up made when the watch starts.
constexpr int kInitialQueryTimeoutMs = 1000;

// One watch per process, owned by the UI thread and kept for the life of the process.
struct HostWatch {
    bool started = false;
    GDBusConnection* connection = nullptr;
    bool has_owner = false;
    bool host_registered = false;
    // Bumped on every owner change so that a late property answer for an old owner is dropped.
    unsigned generation = 0;
    std::vector<std::function<void(bool)>> listeners;

    [[nodiscard]] bool present() const { return has_owner && host_registered; }
};

HostWatch& watch() {
    static HostWatch* instance = new HostWatch();  // never destroyed: GDBus holds pointers
    return *instance;
}

void update(bool has_owner, bool host_registered) {
    HostWatch& w = watch();
    const bool before = w.present();
    w.has_owner = has_owner;
    w.host_registered = host_registered;
    if (before == w.present()) return;
    // Copy: a listener may add another.
    const auto listeners = w.listeners;
    for (const auto& listener : listeners) {
        if (listener) listener(w.present());
    }
}

bool host_registered_from_reply(GVariant* reply) {
    if (reply == nullptr) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool registered =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value) == TRUE;
    g_variant_unref(value);
    return registered;
}

// Reads the property again; the answer lands later on the UI thread.
void refresh_host_property() {
    HostWatch& w = watch();
    const unsigned generation = w.generation;
    g_dbus_connection_call(
        w.connection, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherInterface, kHostProperty), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            const bool registered = host_registered_from_reply(reply);
            if (reply != nullptr) g_variant_unref(reply);
            HostWatch& current = watch();
            if (GPOINTER_TO_UINT(data) != current.generation || !current.has_owner) return;
            update(true, registered);
        },
        GUINT_TO_POINTER(generation));
}

void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* signal, GVariant*, gpointer) {
    HostWatch& w = watch();
    if (!w.has_owner) return;
    if (g_strcmp0(signal, "StatusNotifierHostRegistered") == 0) {
        update(true, true);
    } else {
        // One host leaving may leave others: ask.
        refresh_host_property();
    }
}

void read_initial_state() {
    HostWatch& w = watch();
    GVariant* owner = g_dbus_connection_call_sync(
        w.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kInitialQueryTimeoutMs, nullptr, nullptr);
    bool has_owner = false;
    if (owner != nullptr) {
        gboolean value = FALSE;
        g_variant_get(owner, "(b)", &value);
        has_owner = value == TRUE;
        g_variant_unref(owner);
    }
    bool registered = false;
    if (has_owner) {
        GVariant* reply = g_dbus_connection_call_sync(
            w.connection, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kWatcherInterface, kHostProperty), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, kInitialQueryTimeoutMs, nullptr, nullptr);
        registered = host_registered_from_reply(reply);
        if (reply != nullptr) g_variant_unref(reply);
    }
    w.has_owner = has_owner;
    w.host_registered = registered;
}

void start() {
    HostWatch& w = watch();
    if (w.started) return;
    w.started = true;
    w.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (w.connection == nullptr) return;  // no bus, no host

    // Subscribe before the first read so that no change between the two is lost.
    for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
        g_dbus_connection_signal_subscribe(w.connection, kWatcherName, kWatcherInterface, signal,
                                           kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                           on_watcher_signal, nullptr, nullptr);
    }
    g_bus_watch_name_on_connection(
        w.connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer) {
            HostWatch& current = watch();
            ++current.generation;
            // Until the new owner answers, keep what is known when the owner was already
            // counted (the first callback repeats the initial read).
            const bool known = current.has_owner;
            current.has_owner = true;
            if (!known) current.host_registered = false;
            refresh_host_property();
        },
        [](GDBusConnection*, const gchar*, gpointer) {
            ++watch().generation;
            update(false, false);
        },
        nullptr, nullptr);
    read_initial_state();
}

}  // namespace

void watch_tray_host(std::function<void(bool present)> on_change) {
    start();
    if (on_change) watch().listeners.push_back(std::move(on_change));
}

bool tray_host_present() {
    start();
    return watch().present();
}

}  // namespace norvanta::framework
