// The notification-area icon with its menu. Part of the backend interface: the GTK backend
// makes it a StatusNotifierItem on the session bus with its menu exported over
// com.canonical.dbusmenu (gtk/status_notifier_item.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/error.h"

namespace norvanta::framework {

// One entry of the tray menu: `id` is what the menu handler receives, `label` what the user
// reads. No item has an accelerator.
struct TrayMenuItem {
    std::string id;
    std::string label;
    // A disabled item is shown greyed and cannot be clicked (a line to read, such as the version).
    bool enabled = true;
    // A hidden item is left out of the menu until Tray::set_item_visible shows it.
    bool visible = true;
};

// The mark drawn in the icon's bottom-right corner.
enum class TrayBadge {
    None,     // the plain icon
    Stopped,  // amber: the program's service is not running
    Alert,    // red: something needs the user
};

struct TrayOptions {
    std::string id;                   // stable item id that hosts may use to remember the item
    std::string title;                // name of the item as hosts list it
    std::string tooltip;              // tooltip title
    std::vector<TrayMenuItem> items;  // in menu order, no separators
    // Icon image: icon_width * icon_height * 4 bytes of straight RGBA, row by row.
    // Empty: the item has no image.
    std::span<const std::uint8_t> icon_rgba;
    int icon_width = 0;
    int icon_height = 0;
    // Called on the UI thread with the clicked item's id.
    std::function<void(std::string_view item_id)> on_menu;
    // Called on the UI thread for a primary activation (left-button release on the icon).
    std::function<void()> on_activate;
    // Called on the UI thread when the menu is about to be shown: the user may pick an entry of
    // it in a moment. Hosts may report one opening more than once.
    std::function<void()> on_menu_opening;
    // Called on the UI thread when the user clicks a notification this item showed.
    std::function<void()> on_notification_click;
};

// A live tray item. It stays on the bus, and registers again with every new tray watcher,
// until it is destroyed. UI thread only.
class Tray {
  public:
    struct Impl;
    explicit Tray(std::unique_ptr<Impl> impl);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // The bus name the item owns, e.g. "org.kde.StatusNotifierItem-1234-1".
    [[nodiscard]] const std::string& bus_name() const;
    // Replaces the tooltip; hosts showing the item pick it up at once.
    void set_tooltip(std::string tooltip);
    // Draws the icon with `badge`, and marks the item as needing the user's attention or not
    // (hosts may make such an item stand out).
    void set_state(TrayBadge badge, bool needs_attention);
    // Shows or hides the menu item `id`; an unknown id does nothing.
    void set_item_visible(std::string_view id, bool visible);
    // Shows a desktop notification with `title` and `text`: the session's notification service
    // on Linux, a balloon of the icon on Windows. Nothing when the desktop offers none; never
    // waits for the service.
    void notify(std::string title, std::string text);

  private:
    std::unique_ptr<Impl> impl_;
};

// Exports the item and its menu on the session bus and registers it with the tray watcher.
// No watcher on the bus is no failure: the item registers as soon as one appears. Fails only
// when the session bus cannot be reached, the icon size does not match its bytes, or the item
// cannot be exported. UI thread; blocks only for the connection to the session bus.
[[nodiscard]] Result<std::unique_ptr<Tray>> create_tray(TrayOptions options);

}  // namespace norvanta::framework
