// The tray icon's state marks, drawn on straight RGBA pixels at the size the icon is shown, so
// that the mark stays sharp at 16 pixels as at 256. Portable; the backends call it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "framework/tray.h"

namespace norvanta::framework {

// The straight RGBA source scaled to `size`×`size` by area: each target pixel averages the source
// pixels it covers, their colours weighted by their alpha, so that transparent pixels (whose
// colour means nothing) never darken an edge. Straight RGBA out; empty when the bytes do not
// match the dimensions.
[[nodiscard]] std::vector<std::uint8_t> scale_rgba(std::span<const std::uint8_t> rgba, int width,
                                                   int height, int size);

// Draws `badge` on `rgba` (`size`×`size`, straight alpha): a filled disc with a white rim in the
// bottom-right corner, anti-aliased, about two fifths of the icon across. None draws nothing.
void draw_badge(std::span<std::uint8_t> rgba, int size, TrayBadge badge);

// scale_rgba, then draw_badge.
[[nodiscard]] std::vector<std::uint8_t> badged_icon(std::span<const std::uint8_t> rgba, int width,
                                                    int height, int size, TrayBadge badge);

}  // namespace norvanta::framework
