#include "app/shell/window/window_icon.hpp"

#include <array>

namespace kestu::app::shell {

namespace {

constexpr int kSize = kWindowIconSize;

struct Rgba {
    std::uint8_t r, g, b, a;
};

// A gold disc with a darker groove and a dark centre on a clear ground: the logo's record in
// the theme's gold, readable on light and dark panels alike.
constexpr Rgba pixel(int x, int y) {
    // Squared distance from the centre, in quarter pixels, of the pixel's middle.
    const int dx = 2 * x + 1 - kSize;
    const int dy = 2 * y + 1 - kSize;
    const int d = dx * dx + dy * dy;
    if (d > 15 * 15)
        return {0, 0, 0, 0};
    if (d > 14 * 14)
        return {0x5a, 0x48, 0x10, 0xff};  // rim
    if (d > 10 * 10 && d <= 11 * 11)
        return {0x8a, 0x6e, 0x1a, 0xff};  // groove
    if (d > 5 * 5)
        return {0xc9, 0xa2, 0x27, 0xff};  // gold
    if (d > 2 * 2)
        return {0x1a, 0x1a, 0x1e, 0xff};  // label
    return {0xd4, 0xb2, 0x3a, 0xff};      // spindle
}

constexpr std::array<std::uint8_t, kSize * kSize * 4> make_icon() {
    std::array<std::uint8_t, kSize * kSize * 4> rgba{};
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const Rgba p = pixel(x, y);
            const auto at = static_cast<std::size_t>((y * kSize + x) * 4);
            rgba[at] = p.r;
            rgba[at + 1] = p.g;
            rgba[at + 2] = p.b;
            rgba[at + 3] = p.a;
        }
    }
    return rgba;
}

constexpr auto kIcon = make_icon();
static_assert(kIcon.size() == 1024);

}  // namespace

std::span<const std::uint8_t> default_window_icon() {
    return kIcon;
}

}  // namespace kestu::app::shell
