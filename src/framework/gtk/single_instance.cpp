// One copy per user on the session bus: the first copy owns the name it.norvanta.labels.agent
// and serves Activate on /it/norvanta/labels/agent; a later copy finds the name taken, calls
// Activate and ends. Each user session has a bus of its own, so another user's copy never
// counts. Any program of the user may own the name, though: a later copy believes the owner only
// when the bus says its process runs this very executable, and otherwise runs as the first copy,
// without the name.
#include <gio/gio.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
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

// The executable a process runs, as the kernel names it. A program whose file was replaced or
// removed while it runs (a package upgrade) is named with " (deleted)" after its path; the copy
// still counts as this program.
std::optional<std::string> executable_of(const std::string& proc_entry) {
    std::error_code error;
    std::string path = std::filesystem::read_symlink(proc_entry, error).string();
    if (error || path.empty()) return std::nullopt;
    constexpr std::string_view DELETED = " (deleted)";
    if (path.ends_with(DELETED)) path.resize(path.size() - DELETED.size());
    return path;
}

// One call to the bus itself with a string argument; the string or unsigned answer, or nothing.
GVariant* ask_bus(GDBusConnection* bus, const char* method, const std::string& arg,
                  const GVariantType* answer) {
    return g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        g_variant_new("(s)", arg.c_str()), answer, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

enum class Owner { Ours, Foreign, Unknown };

struct NameOwner {
    Owner kind = Owner::Unknown;
    // The owner's own connection name: calls go there, never to a name that may change hands.
    std::string unique;
};

// Who owns the name now: a copy of this executable, another program, or nobody the bus can say.
NameOwner name_owner(GDBusConnection* bus, const std::string& id) {
    NameOwner owner;
    if (GVariant* reply = ask_bus(bus, "GetNameOwner", id, G_VARIANT_TYPE("(s)"))) {
        const gchar* unique = nullptr;
        g_variant_get(reply, "(&s)", &unique);
        owner.unique = unique;
        g_variant_unref(reply);
    }
    if (owner.unique.empty()) return owner;
    GVariant* reply =
        ask_bus(bus, "GetConnectionUnixProcessID", owner.unique, G_VARIANT_TYPE("(u)"));
    if (reply == nullptr) return owner;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    const std::optional<std::string> ours = executable_of("/proc/self/exe");
    const std::optional<std::string> theirs =
        executable_of("/proc/" + std::to_string(pid) + "/exe");
    owner.kind = ours && theirs && *ours == *theirs ? Owner::Ours : Owner::Foreign;
    return owner;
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
    const auto claimed = [](guint32 code) {
        // A bus that does not answer cannot tell us about another copy either.
        return code == 0 || code == PRIMARY_OWNER || code == ALREADY_OWNER;
    };
    guint32 code = request_name(bus, options.id);
    NameOwner owner;
    // An owner the bus cannot name (it left between the two calls, or the bus will not say its
    // process) is asked about a few times, then counts as not ours.
    int unknown = 0;
    while (!claimed(code)) {
        owner = name_owner(bus, options.id);
        if (owner.kind == Owner::Unknown && ++unknown < 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else if (owner.kind != Owner::Ours) {
            // Not a copy of ours: nothing to show and nothing to wait for. This copy runs, and
            // serves its object on its own connection only.
            if (options.log) {
                options.log("The name " + options.id +
                            " is held by a program that is not this one; running without it");
            }
            return true;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        code = request_name(bus, options.id);
    }
    if (claimed(code)) return true;

    if (object != 0) g_dbus_connection_unregister_object(bus, object);
    if (served->node != nullptr) g_dbus_node_info_unref(served->node);
    delete served;
    served_instance = nullptr;
    if (options.activate_other) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, owner.unique.c_str(), path.c_str(), options.id.c_str(), "Activate", nullptr,
            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
    }
    return false;
}

}  // namespace norvanta::framework
