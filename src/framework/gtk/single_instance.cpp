// One copy per user on the session bus: the first copy owns the name it.norvanta.labels.agent
// and serves Activate on /it/norvanta/labels/agent; a later copy finds the name taken, calls
// Activate and ends. Each user session has a bus of its own, so another user's copy never
// counts.
#include <gio/gio.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include "framework/single_instance.h"

namespace norvanta::framework {
namespace {

constexpr guint32 DO_NOT_QUEUE = 4;
constexpr guint32 PRIMARY_OWNER = 1;
constexpr guint32 ALREADY_OWNER = 4;

constexpr const char* kXml = R"xml(<node>
  <interface name="%s">
    <method name="Activate"/>
  </interface>
</node>)xml";

// "it.norvanta.labels.agent" → "/it/norvanta/labels/agent".
std::string object_path(const std::string& id) {
    std::string path = "/" + id;
    std::replace(path.begin(), path.end(), '.', '/');
    return path;
}

struct Served {
    std::function<void()> on_activate;
    GDBusNodeInfo* node = nullptr;
};

void handle_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant*, GDBusMethodInvocation* invocation, gpointer user_data) {
    auto* served = static_cast<Served*>(user_data);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (g_strcmp0(method, "Activate") == 0 && served->on_activate) served->on_activate();
}

const GDBusInterfaceVTable kVTable = {handle_method, nullptr, nullptr, {}};

// What the first copy serves, for as long as the process lives.
Served* served_instance = nullptr;

// The bus's answer to RequestName, or 0 when there is none.
guint32 request_name(GDBusConnection* bus, const std::string& id) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", id.c_str(), DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return 0;
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    return code;
}

}  // namespace

bool claim_single_instance(SingleInstanceOptions options) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Without a session bus there is no one to ask: run as always.
    if (bus == nullptr) return true;
    const std::string path = object_path(options.id);

    // Served before the name is taken, so that a later copy that sees the name can call at once.
    auto* served = new Served{std::move(options.on_activate)};
    served_instance = served;
    const std::string xml = [&] {
        gchar* text = g_strdup_printf(kXml, options.id.c_str());
        std::string copy = text;
        g_free(text);
        return copy;
    }();
    served->node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    guint object = 0;
    if (served->node != nullptr) {
        object = g_dbus_connection_register_object(bus, path.c_str(), served->node->interfaces[0],
                                                   &kVTable, served, nullptr, nullptr);
    }

    const auto deadline = std::chrono::steady_clock::now() + options.wait_for_free;
    guint32 code = request_name(bus, options.id);
    while (code != 0 && code != PRIMARY_OWNER && code != ALREADY_OWNER &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        code = request_name(bus, options.id);
    }
    // A bus that does not answer cannot tell us about another copy either.
    if (code == 0 || code == PRIMARY_OWNER || code == ALREADY_OWNER) return true;

    if (object != 0) g_dbus_connection_unregister_object(bus, object);
    if (served->node != nullptr) g_dbus_node_info_unref(served->node);
    delete served;
    served_instance = nullptr;
    if (options.activate_other) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, options.id.c_str(), path.c_str(), options.id.c_str(), "Activate", nullptr, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
    }
    return false;
}

}  // namespace norvanta::framework
