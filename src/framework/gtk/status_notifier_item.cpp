// The tray item as a StatusNotifierItem: the item object at /StatusNotifierItem under a name
// of its own, registered with org.kde.StatusNotifierWatcher whenever a watcher is on the bus,
// and its menu served by libdbusmenu-glib.
#include "framework/tray.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

namespace norvanta::framework {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

std::atomic<int> next_item_number{1};

// Straight RGBA rows to the item protocol's ARGB32 in network byte order: A, R, G, B.
GVariant* pixmap_array(const std::vector<std::uint8_t>& argb, int width, int height) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (!argb.empty()) {
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(),
                                                    sizeof(std::uint8_t));
        g_variant_builder_add(&builder, "(ii@ay)", width, height, bytes);
    }
    return g_variant_builder_end(&builder);
}

std::vector<std::uint8_t> rgba_to_argb(std::span<const std::uint8_t> rgba) {
    std::vector<std::uint8_t> argb(rgba.size());
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        argb[i] = rgba[i + 3];
        argb[i + 1] = rgba[i];
        argb[i + 2] = rgba[i + 1];
        argb[i + 3] = rgba[i + 2];
    }
    return argb;
}

}  // namespace

struct Tray::Impl {
    TrayOptions options;
    std::vector<std::uint8_t> icon_argb;
    std::string bus_name;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node_info = nullptr;
    guint object_id = 0;
    guint own_id = 0;
    guint watch_id = 0;
    bool name_owned = false;
    bool watcher_present = false;
    GCancellable* cancellable = nullptr;
    DbusmenuServer* menu_server = nullptr;
    DbusmenuMenuitem* menu_root = nullptr;
    std::vector<std::pair<DbusmenuMenuitem*, std::string>> menu_items;

    ~Impl();
    void register_with_watcher();
};

Tray::Impl::~Impl() {
    if (cancellable != nullptr) {
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
    }
    if (watch_id != 0) g_bus_unwatch_name(watch_id);
    if (own_id != 0) g_bus_unown_name(own_id);
    if (object_id != 0) g_dbus_connection_unregister_object(connection, object_id);
    for (auto& [item, id] : menu_items) {
        g_signal_handlers_disconnect_matched(item, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                             this);
    }
    if (menu_server != nullptr) g_object_unref(menu_server);
    for (auto& [item, id] : menu_items) g_object_unref(item);
    if (menu_root != nullptr) g_object_unref(menu_root);
    if (node_info != nullptr) g_dbus_node_info_unref(node_info);
    if (connection != nullptr) g_object_unref(connection);
}

// Tells the watcher about the item once both the item's name and the watcher exist; called
// again for every watcher that appears, since a new watcher knows no items.
void Tray::Impl::register_with_watcher() {
    if (!name_owned || !watcher_present) return;
    g_dbus_connection_call(
        connection, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer) {
            // A refusal leaves the item on the bus; the next watcher gets another request.
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            if (reply != nullptr) g_variant_unref(reply);
        },
        nullptr);
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;
const std::string& Tray::bus_name() const {
    return impl_->bus_name;
}

void Tray::set_tooltip(std::string tooltip) {
    if (impl_->options.tooltip == tooltip) return;
    impl_->options.tooltip = std::move(tooltip);
    if (impl_->connection == nullptr || impl_->object_id == 0) return;
    g_dbus_connection_emit_signal(impl_->connection, nullptr, kItemPath, kItemInterface,
                                  "NewToolTip", nullptr, nullptr);
}

namespace {

void handle_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant*, GDBusMethodInvocation* invocation, gpointer user_data) {
    auto* impl = static_cast<Tray::Impl*>(user_data);
    // Answer first: the handler may block the UI thread for long (or end the process), and the
    // host must not wait on it.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (g_strcmp0(method, "Activate") == 0 && impl->options.on_activate) {
        impl->options.on_activate();
    }
    // ContextMenu, SecondaryActivate and Scroll: the host opens the exported menu itself.
}

GVariant* handle_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* property, GError** error, gpointer user_data) {
    auto* impl = static_cast<Tray::Impl*>(user_data);
    const auto& o = impl->options;
    const std::string_view name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(o.id.c_str());
    if (name == "Title") return g_variant_new_string(o.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName" || name == "IconThemePath" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName") {
        return g_variant_new_string("");
    }
    if (name == "IconPixmap") {
        return pixmap_array(impl->icon_argb, o.icon_width, o.icon_height);
    }
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
        return pixmap_array({}, 0, 0);
    }
    if (name == "ToolTip") {
        return g_variant_new("(s@a(iiay)ss)", "", pixmap_array({}, 0, 0), o.tooltip.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property %s",
                property);
    return nullptr;
}

const GDBusInterfaceVTable kItemVTable = {handle_method, handle_get_property, nullptr, {}};

void on_menu_item_activated(DbusmenuMenuitem* item, guint, gpointer user_data) {
    auto* impl = static_cast<Tray::Impl*>(user_data);
    for (const auto& [menu_item, id] : impl->menu_items) {
        if (menu_item == item) {
            // Copy: the handler may destroy the tray.
            const std::string item_id = id;
            if (impl->options.on_menu) impl->options.on_menu(item_id);
            return;
        }
    }
}

}  // namespace

Result<std::unique_ptr<Tray>> create_tray(TrayOptions options) {
    const auto pixel_bytes = static_cast<std::size_t>(std::max(options.icon_width, 0)) *
                             static_cast<std::size_t>(std::max(options.icon_height, 0)) * 4;
    if (!options.icon_rgba.empty() && (options.icon_width <= 0 || options.icon_height <= 0 ||
                                       options.icon_rgba.size() != pixel_bytes)) {
        return std::unexpected("Tray icon of " + std::to_string(options.icon_width) + "x" +
                               std::to_string(options.icon_height) + " pixels needs " +
                               std::to_string(pixel_bytes) + " bytes, got " +
                               std::to_string(options.icon_rgba.size()));
    }

    auto impl = std::make_unique<Tray::Impl>();
    GError* error = nullptr;
    // The menu server below reaches the bus through g_bus_get(), which hands out this same
    // shared session connection, so item and menu live under one unique name.
    impl->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (impl->connection == nullptr) {
        std::string text = std::string("Could not connect to the session bus: ") + error->message;
        g_error_free(error);
        return std::unexpected(std::move(text));
    }
    impl->options = std::move(options);
    impl->icon_argb = rgba_to_argb(impl->options.icon_rgba);
    impl->options.icon_rgba = {};  // the caller's bytes need not outlive this call
    impl->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                     std::to_string(next_item_number.fetch_add(1));
    impl->cancellable = g_cancellable_new();

    // The menu, with the integer ids libdbusmenu uses on the bus mapped to the text ids.
    impl->menu_root = dbusmenu_menuitem_new_with_id(0);
    int next_id = 1;
    for (const auto& entry : impl->options.items) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(next_id++);
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
        dbusmenu_menuitem_child_append(impl->menu_root, item);
        impl->menu_items.emplace_back(item, entry.id);
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(on_menu_item_activated), impl.get());
    }
    impl->menu_server = dbusmenu_server_new(kMenuPath);
    dbusmenu_server_set_root(impl->menu_server, impl->menu_root);

    impl->node_info = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (impl->node_info == nullptr) {
        std::string text = std::string("Could not describe the tray item: ") + error->message;
        g_error_free(error);
        return std::unexpected(std::move(text));
    }
    impl->object_id = g_dbus_connection_register_object(
        impl->connection, kItemPath,
        g_dbus_node_info_lookup_interface(impl->node_info, kItemInterface), &kItemVTable,
        impl.get(), nullptr, &error);
    if (impl->object_id == 0) {
        std::string text = std::string("Could not export the tray item: ") + error->message;
        g_error_free(error);
        return std::unexpected(std::move(text));
    }

    impl->own_id = g_bus_own_name_on_connection(
        impl->connection, impl->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer user_data) {
            auto* self = static_cast<Tray::Impl*>(user_data);
            self->name_owned = true;
            self->register_with_watcher();
        },
        [](GDBusConnection*, const gchar*, gpointer user_data) {
            static_cast<Tray::Impl*>(user_data)->name_owned = false;
        },
        impl.get(), nullptr);
    impl->watch_id = g_bus_watch_name_on_connection(
        impl->connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer user_data) {
            auto* self = static_cast<Tray::Impl*>(user_data);
            self->watcher_present = true;
            self->register_with_watcher();
        },
        [](GDBusConnection*, const gchar*, gpointer user_data) {
            static_cast<Tray::Impl*>(user_data)->watcher_present = false;
        },
        impl.get(), nullptr);

    return std::make_unique<Tray>(std::move(impl));
}

}  // namespace norvanta::framework
