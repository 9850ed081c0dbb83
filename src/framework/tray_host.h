// Whether the desktop shows tray items at all: some sessions (GNOME without a tray extension)
// run no StatusNotifier host, and then a hidden window could never be brought back. Part of the
// backend interface (gtk/status_notifier_host.cpp).
#pragma once

#include <functional>

namespace norvanta::framework {

// Starts following the session bus's org.kde.StatusNotifierWatcher: its owner, its
// IsStatusNotifierHostRegistered property and its StatusNotifierHostRegistered/Unregistered
// signals. The first state is read at once with a bounded wait. `on_change`, when given, is
// called on the UI thread each time presence flips. Safe to call again: each call adds its
// listener to the one watch. UI thread.
void watch_tray_host(std::function<void(bool present)> on_change = {});

// True when the watcher name has an owner and it reports a registered host. Starts the watch
// when nothing started it yet. No session bus: false. UI thread.
[[nodiscard]] bool tray_host_present();

}  // namespace norvanta::framework
