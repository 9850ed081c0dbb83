// The tray item as a StatusNotifierItem: the item object at /StatusNotifierItem under a name
// of its own, registered with org.kde.StatusNotifierWatcher whenever a watcher is on the bus,
// and its menu served by libdbusmenu-glib.
#include "framework/tray.h"

#include "framework/icon_badge.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace norvanta::framework {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// How often, and how far apart, the item asks whether its menu is on the bus yet.
constexpr int kMenuChecks = 100;
constexpr guint kMenuCheckGapMs = 10;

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

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

// Besides the full image, a badged icon comes at the sizes panels show, each drawn at its size.
constexpr int kPanelSizes[] = {64, 48, 32, 24, 22, 16};

struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;  // the item protocol's ARGB32 in network byte order
};

GVariant* pixmap_array(const std::vector<Pixmap>& pixmaps) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& pixmap : pixmaps) {
        if (pixmap.argb.empty()) continue;
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(),
                                                    pixmap.argb.size(), sizeof(std::uint8_t));
        g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height, bytes);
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
    std::vector<std::uint8_t> icon_rgba;  // the plain image, straight RGBA
    std::vector<Pixmap> pixmaps;          // the image as shown now, with its badge
    TrayBadge badge = TrayBadge::None;
    bool needs_attention = false;
    guint notification_signal = 0;
    std::uint32_t last_notification = 0;  // the service's id of the latest; 0: none
    std::string bus_name;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node_info = nullptr;
    guint object_id = 0;
    guint own_id = 0;
    guint watch_id = 0;
    bool name_owned = false;
    bool watcher_present = false;
    bool menu_exported = false;
    int menu_checks = 0;
    guint menu_check_source = 0;
    GCancellable* cancellable = nullptr;
    DbusmenuServer* menu_server = nullptr;
    DbusmenuMenuitem* menu_root = nullptr;
    std::vector<std::pair<DbusmenuMenuitem*, std::string>> menu_items;

    ~Impl();
    void register_with_watcher();
    void check_menu_exported();
    void draw_pixmaps();
    void emit(const char* signal, GVariant* parameters = nullptr) const;
};

// The plain image as given; a badged one at its own size and at each smaller panel size.
void Tray::Impl::draw_pixmaps() {
    pixmaps.clear();
    const int width = options.icon_width;
    const int height = options.icon_height;
    if (icon_rgba.empty()) return;
    auto add = [this](std::vector<std::uint8_t> rgba, int w, int h) {
        pixmaps.push_back({w, h, rgba_to_argb(rgba)});
    };
    if (badge == TrayBadge::None || width != height) {
        add(icon_rgba, width, height);
        return;
    }
    add(badged_icon(icon_rgba, width, height, width, badge), width, height);
    for (const int size : kPanelSizes) {
        if (size < width) add(badged_icon(icon_rgba, width, height, size, badge), size, size);
    }
}

void Tray::Impl::emit(const char* signal, GVariant* parameters) const {
    if (connection == nullptr || object_id == 0) {
        if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
        return;
    }
    g_dbus_connection_emit_signal(connection, nullptr, kItemPath, kItemInterface, signal,
                                  parameters, nullptr);
}

Tray::Impl::~Impl() {
    if (cancellable != nullptr) {
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
    }
    if (notification_signal != 0) {
        g_dbus_connection_signal_unsubscribe(connection, notification_signal);
    }
    if (menu_check_source != 0) g_source_remove(menu_check_source);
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
    if (!name_owned || !watcher_present || !menu_exported) return;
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

// libdbusmenu puts the menu on the bus once its own request for the connection has come back, a
// few turns of the main loop after the server is made, and a host asks for the menu as soon as
// the item registers. So the item registers once the menu answers on the bus, as a host would
// ask it; after about a second without an answer it registers all the same.
void Tray::Impl::check_menu_exported() {
    g_dbus_connection_call(
        connection, g_dbus_connection_get_unique_name(connection), kMenuPath,
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 1000, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer user_data) {
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply != nullptr) g_variant_unref(reply);
            const bool cancelled =
                error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            const bool failed = error != nullptr;
            if (error != nullptr) g_error_free(error);
            if (cancelled) return;  // the item is gone
            auto* self = static_cast<Tray::Impl*>(user_data);
            if (failed && ++self->menu_checks < kMenuChecks) {
                self->menu_check_source = g_timeout_add(
                    kMenuCheckGapMs,
                    [](gpointer data) {
                        auto* impl = static_cast<Tray::Impl*>(data);
                        impl->menu_check_source = 0;
                        impl->check_menu_exported();
                        return G_SOURCE_REMOVE;
                    },
                    self);
                return;
            }
            self->menu_exported = true;
            self->register_with_watcher();
        },
        this);
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;
const std::string& Tray::bus_name() const {
    return impl_->bus_name;
}

void Tray::set_tooltip(std::string tooltip) {
    if (impl_->options.tooltip == tooltip) return;
    impl_->options.tooltip = std::move(tooltip);
    impl_->emit("NewToolTip");
}

void Tray::set_state(TrayBadge badge, bool needs_attention) {
    if (impl_->badge != badge) {
        impl_->badge = badge;
        impl_->draw_pixmaps();
        impl_->emit("NewIcon");
        impl_->emit("NewAttentionIcon");
    }
    if (impl_->needs_attention != needs_attention) {
        impl_->needs_attention = needs_attention;
        impl_->emit("NewStatus",
                    g_variant_new("(s)", needs_attention ? "NeedsAttention" : "Active"));
    }
}

void Tray::set_item_visible(std::string_view id, bool visible) {
    for (auto& [item, item_id] : impl_->menu_items) {
        if (item_id == id) {
            dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE, visible);
        }
    }
}

void Tray::notify(std::string title, std::string text) {
    Impl* impl = impl_.get();
    if (impl->connection == nullptr) return;
    if (impl->notification_signal == 0) {
        // A click on the notification's body is its "default" action.
        impl->notification_signal = g_dbus_connection_signal_subscribe(
            impl->connection, nullptr, kNotificationsName, "ActionInvoked", kNotificationsPath,
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, gpointer user_data) {
                auto* self = static_cast<Tray::Impl*>(user_data);
                guint32 id = 0;
                const gchar* action = nullptr;
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
                g_variant_get(parameters, "(u&s)", &id, &action);
                if (id != 0 && id == self->last_notification && g_strcmp0(action, "default") == 0 &&
                    self->options.on_notification_click) {
                    self->options.on_notification_click();
                }
            },
            impl, nullptr);
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(impl->options.id.c_str()));
    // Answered later: a session without the service (or a slow one) never holds up the caller.
    g_dbus_connection_call(
        impl->connection, kNotificationsName, kNotificationsPath, kNotificationsName, "Notify",
        g_variant_new("(susssasa{sv}i)", impl->options.title.c_str(), 0u, "", title.c_str(),
                      text.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, impl->cancellable,
        [](GObject* source, GAsyncResult* result, gpointer user_data) {
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            if (reply == nullptr) return;  // no service, or cancelled with the item
            guint32 id = 0;
            g_variant_get(reply, "(u)", &id);
            g_variant_unref(reply);
            static_cast<Tray::Impl*>(user_data)->last_notification = id;
        },
        impl);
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
    if (name == "Status") {
        return g_variant_new_string(impl->needs_attention ? "NeedsAttention" : "Active");
    }
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName" || name == "IconThemePath" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName") {
        return g_variant_new_string("");
    }
    // Hosts show the attention image while the status is NeedsAttention: the same badged one.
    if (name == "IconPixmap" || name == "AttentionIconPixmap") return pixmap_array(impl->pixmaps);
    if (name == "OverlayIconPixmap") return pixmap_array({});
    if (name == "ToolTip") {
        return g_variant_new("(s@a(iiay)ss)", "", pixmap_array({}), o.tooltip.c_str(), "");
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

// Hosts say that the menu opens with AboutToShow on its root, with an "opened" event of the
// root, or both.
gboolean on_menu_about_to_show(DbusmenuMenuitem*, gpointer user_data) {
    auto* impl = static_cast<Tray::Impl*>(user_data);
    if (impl->options.on_menu_opening) impl->options.on_menu_opening();
    return FALSE;
}

gboolean on_menu_opened(DbusmenuMenuitem*, gchar*, GVariant*, guint, gpointer user_data) {
    on_menu_about_to_show(nullptr, user_data);
    return FALSE;  // not handled here: libdbusmenu goes on as for any event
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
    impl->icon_rgba.assign(impl->options.icon_rgba.begin(), impl->options.icon_rgba.end());
    impl->options.icon_rgba = {};  // the caller's bytes need not outlive this call
    impl->draw_pixmaps();
    impl->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                     std::to_string(next_item_number.fetch_add(1));
    impl->cancellable = g_cancellable_new();

    // The menu, with the integer ids libdbusmenu uses on the bus mapped to the text ids.
    impl->menu_root = dbusmenu_menuitem_new_with_id(0);
    int next_id = 1;
    for (const auto& entry : impl->options.items) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(next_id++);
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE, entry.visible);
        dbusmenu_menuitem_child_append(impl->menu_root, item);
        impl->menu_items.emplace_back(item, entry.id);
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(on_menu_item_activated), impl.get());
    }
    g_signal_connect(impl->menu_root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                     G_CALLBACK(on_menu_about_to_show), impl.get());
    g_signal_connect(impl->menu_root, DBUSMENU_MENUITEM_SIGNAL_EVENT "::opened",
                     G_CALLBACK(on_menu_opened), impl.get());
    impl->menu_server = dbusmenu_server_new(kMenuPath);
    dbusmenu_server_set_root(impl->menu_server, impl->menu_root);
    impl->check_menu_exported();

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
