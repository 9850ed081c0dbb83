/*
 * Turns a straight-alpha RGBA image into a square icon with a coloured state disc in its corner.
 * badged_icon scales first and draws second, so the disc is computed at the final resolution and
 * is never resampled. For each pixel of the corner, disc_cover gives the fraction that the disc
 * fills and blend mixes in that much colour. The functions share no state; a buffer whose byte
 * count does not fit its dimensions gives an empty result or is left untouched.
 */
#include "framework/icon_badge.h"

#include <algorithm>
#include <cmath>

namespace norvanta::framework {

std::vector<std::uint8_t> scale_rgba(std::span<const std::uint8_t> rgba, int width, int height,
                                     int size) {
    if (width <= 0 || height <= 0 || size <= 0 ||
        rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
        return {};
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) *
                                  4);
    // Averaging would give the same visible pixels, but it would zero the colour of fully
    // transparent ones; the copy keeps every byte.
    if (width == size && height == size) {
        std::copy(rgba.begin(), rgba.end(), out.begin());
        return out;
    }
    // Source pixels per target pixel, possibly fractional. From 24 to 16 the step is 1.5: target
    // column 1 spans 1.5 to 3, so it takes half of source column 1 and all of column 2.
    const double step_x = static_cast<double>(width) / size;
    const double step_y = static_cast<double>(height) / size;
    for (int ty = 0; ty < size; ++ty) {
        const double y0 = ty * step_y;
        const double y1 = y0 + step_y;
        for (int tx = 0; tx < size; ++tx) {
            const double x0 = tx * step_x;
            const double x1 = x0 + step_x;
            double area = 0;
            double alpha = 0;
            double colour[3] = {0, 0, 0};
            // The check against height keeps the index inside the source should rounding push y1
            // slightly past the last row; the inner loop does the same for columns.
            for (int sy = static_cast<int>(y0); sy < height && sy < y1; ++sy) {
                const double cover_y = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
                for (int sx = static_cast<int>(x0); sx < width && sx < x1; ++sx) {
                    const double cover =
                        cover_y * (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0));
                    if (cover <= 0) continue;
                    const std::size_t at = (static_cast<std::size_t>(sy) * width + sx) * 4;
                    // Colours are summed with alpha times area as their weight, while area is
                    // summed alone: the two totals are the separate divisors used below.
                    const double a = rgba[at + 3] * cover;
                    area += cover;
                    alpha += a;
                    for (int c = 0; c < 3; ++c) colour[c] += rgba[at + c] * a;
                }
            }
            const std::size_t at = (static_cast<std::size_t>(ty) * size + tx) * 4;
            if (area <= 0 || alpha <= 0) continue;  // stays fully transparent
            auto channel = [](double value) {
                return static_cast<std::uint8_t>(std::clamp(value + 0.5, 0.0, 255.0));
            };
            // One opaque pixel of red 200 beside a transparent one, equally covered, gives red 200
            // with alpha 128: the edge gets fainter, not darker.
            for (int c = 0; c < 3; ++c) out[at + c] = channel(colour[c] / alpha);
            out[at + 3] = channel(alpha / area);
        }
    }
    return out;
}

namespace {

struct Colour {
    double r, g, b;
};

// Straight-alpha "over": `colour` with coverage `cover` laid on the pixel at `px`.
void blend(std::uint8_t* px, Colour colour, double cover) {
    if (cover <= 0) return;
    const double below = px[3] / 255.0;
    // The icon shows through only where the new colour does not cover. Over an empty pixel the
    // result is the plain colour with alpha equal to cover; over an opaque one alpha stays 255 and
    // the colours mix.
    const double out_alpha = cover + below * (1 - cover);
    if (out_alpha <= 0) return;
    const double src[3] = {colour.r, colour.g, colour.b};
    for (int c = 0; c < 3; ++c) {
        const double value = (src[c] * cover + px[c] * below * (1 - cover)) / out_alpha;
        px[c] = static_cast<std::uint8_t>(std::clamp(value + 0.5, 0.0, 255.0));
    }
    px[3] = static_cast<std::uint8_t>(std::clamp(out_alpha * 255 + 0.5, 0.0, 255.0));
}

// How much of the pixel (x, y) lies within `radius` of the centre, by 4×4 samples.
double disc_cover(int x, int y, double centre, double radius) {
    int inside = 0;
    for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
            // Samples sit at the centres of a 4×4 grid within the pixel, at 0.125, 0.375, 0.625
            // and 0.875, so the result moves in steps of one sixteenth.
            const double dx = x + (sx + 0.5) / 4 - centre;
            const double dy = y + (sy + 0.5) / 4 - centre;
            if (dx * dx + dy * dy <= radius * radius) ++inside;
        }
    }
    return inside / 16.0;
}

}  // namespace

void draw_badge(std::span<std::uint8_t> rgba, int size, TrayBadge badge) {
    if (badge == TrayBadge::None || size <= 0 ||
        rgba.size() != static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4) {
        return;
    }
    const Colour fill = badge == TrayBadge::Alert ? Colour{220, 38, 38} : Colour{245, 158, 11};
    const Colour rim{255, 255, 255};
    // At least 7 pixels across, so that a 16-pixel icon still shows a disc and not a smudge.
    const double outer = std::max(size * 0.42, 7.0) / 2;
    // One pixel up to size 32, then growing with the icon: 2 pixels at 64.
    const double rim_width = std::max(size / 32.0, 1.0);
    const double centre_offset = size - outer;  // the disc touches the right and bottom edges
    // Pixels before this row and column cannot touch the disc. At size 16 the radius is 3.5 and
    // the centre 12.5, so drawing starts at 9; the max guards icons smaller than the disc.
    const int first = std::max(0, static_cast<int>(std::floor(centre_offset - outer)));
    for (int y = first; y < size; ++y) {
        for (int x = first; x < size; ++x) {
            std::uint8_t* px = rgba.data() + (static_cast<std::size_t>(y) * size + x) * 4;
            // The full disc goes down in the rim colour first, and the smaller fill disc then
            // covers all but a ring of it. The order matters: reversed, the rim would hide the
            // fill.
            blend(px, rim, disc_cover(x, y, centre_offset, outer));
            blend(px, fill, disc_cover(x, y, centre_offset, outer - rim_width));
        }
    }
}

std::vector<std::uint8_t> badged_icon(std::span<const std::uint8_t> rgba, int width, int height,
                                      int size, TrayBadge badge) {
    std::vector<std::uint8_t> pixels = scale_rgba(rgba, width, height, size);
    // If scaling failed, pixels is empty and fails draw_badge's size check, so the empty vector is
    // returned as it is.
    draw_badge(pixels, size, badge);
    return pixels;
}

}  // namespace norvanta::framework
