// The application icon as the window and the tray show it, made at build time from
// icons/icon.ico.
#pragma once

#include <cstdint>
#include <span>

namespace norvanta::config {

inline constexpr int APP_ICON_SIZE = 256;

// APP_ICON_SIZE * APP_ICON_SIZE pixels of straight RGBA, row by row (262,144 bytes).
[[nodiscard]] std::span<const std::uint8_t> app_icon_rgba();

}  // namespace norvanta::config
