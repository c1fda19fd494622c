#pragma once

// 16-bit stereo PCM WAV files written by the tests themselves, with the samples they choose.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <utility>

namespace kestu::engine::testing {

// A 16-bit stereo WAV of `frames` frames at `rate`; `frame_at(i)` gives frame i's left and right
// samples as a std::pair of std::int16_t.
template <class FrameAt>
void write_stereo_wav(const std::filesystem::path& path, std::uint32_t rate, std::size_t frames,
                      FrameAt frame_at) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(frames * 4);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);  // PCM
    u16(2);  // stereo
    u32(rate);
    u32(rate * 4);  // bytes per second
    u16(4);         // block align
    u16(16);        // bits
    out.write("data", 4);
    u32(bytes);
    for (std::size_t f = 0; f < frames; ++f) {
        const auto [left, right] = frame_at(f);
        u16(static_cast<std::uint16_t>(left));
        u16(static_cast<std::uint16_t>(right));
    }
}

}  // namespace kestu::engine::testing
