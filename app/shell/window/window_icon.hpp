#pragma once

// The main window's default icon, kept in the program itself: the tray shows a copy of it, so
// a desktop without an icon theme still draws both.

#include <cstdint>
#include <span>

namespace kestu::app::shell {

inline constexpr int kWindowIconSize = 16;

// 16 x 16 pixels, RGBA rows with 8 bits a channel (1,024 bytes).
std::span<const std::uint8_t> default_window_icon();

}  // namespace kestu::app::shell
