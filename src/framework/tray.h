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
// reads. Every item is enabled and has no accelerator.
struct TrayMenuItem {
    std::string id;
    std::string label;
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

  private:
    std::unique_ptr<Impl> impl_;
};

// Exports the item and its menu on the session bus and registers it with the tray watcher.
// No watcher on the bus is no failure: the item registers as soon as one appears. Fails only
// when the session bus cannot be reached, the icon size does not match its bytes, or the item
// cannot be exported. UI thread; blocks only for the connection to the session bus.
[[nodiscard]] Result<std::unique_ptr<Tray>> create_tray(TrayOptions options);

}  // namespace norvanta::framework
