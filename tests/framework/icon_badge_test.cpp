// The tray icon's badges, drawn on straight RGBA at the shown size.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "framework/icon_badge.h"

namespace norvanta::framework {
namespace {

// Builds rows of four bytes per pixel in the order r, g, b, a; a size of 16 gives 1024 bytes.
std::vector<std::uint8_t> solid(int size, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                std::uint8_t a) {
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < size * size; ++i) pixels.insert(pixels.end(), {r, g, b, a});
    return pixels;
}

// Points at the first of the pixel's four bytes: at size 24, pixel (19, 19) starts at (19 * 24 +
// 19) * 4 = 1900. There is no range check, and the pointer holds only while the vector is
// unchanged.
const std::uint8_t* pixel(const std::vector<std::uint8_t>& rgba, int size, int x, int y) {
    return rgba.data() + (static_cast<std::size_t>(y) * size + x) * 4;
}

TEST(IconBadge, CornerTakesTheBadgeColourAndTheRestStays) {
    struct Row {
        TrayBadge badge;
        int size;
        bool red;  // else amber
    };
    for (const Row row : {Row{TrayBadge::Alert, 16, true}, Row{TrayBadge::Alert, 256, true},
                          Row{TrayBadge::Stopped, 16, false}, Row{TrayBadge::Stopped, 32, false}}) {
        // A mostly blue base with little red, so the red value tested below can only come from the
        // badge.
        const std::vector<std::uint8_t> plain = solid(row.size, 10, 20, 200, 255);
        const std::vector<std::uint8_t> icon =
            badged_icon(plain, row.size, row.size, row.size, row.badge);
        ASSERT_EQ(icon.size(), plain.size());
        // The disc's centre, a little inside the bottom-right corner.
        const int centre = row.size - std::max(row.size * 21 / 100, 4);
        const std::uint8_t* mark = pixel(icon, row.size, centre, centre);
        // Both badges are strong in red, so the green value tells them apart: below 80 for red,
        // above 120 for amber.
        EXPECT_GT(mark[0], 200) << row.size;
        EXPECT_EQ(mark[3], 255);
        if (row.red) {
            EXPECT_LT(mark[1], 80) << row.size;
        } else {
            EXPECT_GT(mark[1], 120) << row.size;
        }
        // The top-left quarter is the icon as it was.
        for (int y = 0; y < row.size / 2; ++y) {
            for (int x = 0; x < row.size / 2; ++x) {
                const std::uint8_t* p = pixel(icon, row.size, x, y);
                // An exact comparison, so not even a smoothed edge of the disc may reach this
                // quarter.
                ASSERT_EQ(std::vector<std::uint8_t>(p, p + 4),
                          std::vector<std::uint8_t>(pixel(plain, row.size, x, y),
                                                    pixel(plain, row.size, x, y) + 4));
            }
        }
    }
}

TEST(IconBadge, TransparentCornerBecomesOpaqueAndNoneChangesNothing) {
    const std::vector<std::uint8_t> clear = solid(24, 0, 0, 0, 0);
    const std::vector<std::uint8_t> icon = badged_icon(clear, 24, 24, 24, TrayBadge::Alert);
    // The disc's centre by the same rule as above: 24 * 21 / 100 = 5, and 24 - 5 = 19.
    const std::uint8_t* mark = pixel(icon, 24, 19, 19);
    EXPECT_EQ(mark[3], 255) << "the disc shows on a transparent corner";
    EXPECT_GT(mark[0], 200);
    EXPECT_EQ(badged_icon(clear, 24, 24, 24, TrayBadge::None), clear);
}

TEST(ScaleRgba, AveragesByAreaAndRefusesWrongSizes) {
    // A 2x2 source: opaque red beside transparent (whose colour must not leak in).
    const std::vector<std::uint8_t> source = {255, 0, 0, 255, 0, 255, 0, 0,
                                              255, 0, 0, 255, 0, 255, 0, 0};
    const std::vector<std::uint8_t> one = scale_rgba(source, 2, 2, 1);
    // Alpha is the mean of 255, 0, 255 and 0, or 127.5, rounded up to 128. Colour is weighted by
    // alpha, so the transparent green adds nothing; a plain mean would give half red, half green.
    EXPECT_EQ(one, (std::vector<std::uint8_t>{255, 0, 0, 128}));
    // 3 x 2 pixels need 24 bytes and the source has 16. A wrong length or a target size of 0 gives
    // an empty result.
    EXPECT_TRUE(scale_rgba(source, 3, 2, 1).empty());
    EXPECT_TRUE(scale_rgba(source, 2, 2, 0).empty());
    // At equal size the bytes come back unchanged, including the green of the transparent pixels,
    // which weighting by alpha would lose.
    EXPECT_EQ(scale_rgba(source, 2, 2, 2), source);
}

}  // namespace
}  // namespace norvanta::framework
