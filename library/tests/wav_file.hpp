#pragma once

// Small WAV files written by the tests themselves: silent, with tags when asked.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace kestu::library::testing {

// The tags of a RIFF INFO list by their ids: "INAM" title, "IART" artist, "IPRD" album, "ICRD"
// date, "IGNR" genre.
using InfoTags = std::vector<std::pair<std::string, std::string>>;

// A mono 16-bit 8 kHz WAV of `frames` silent frames, with the tags in a RIFF INFO list.
inline void write_wav(const std::filesystem::path& path, std::uint32_t frames,
                      const InfoTags& tags = {}) {
    std::filesystem::create_directories(path.parent_path());
    const std::uint32_t data_bytes = frames * 2;
    std::string info;
    if (!tags.empty()) {
        info = "INFO";
        for (const auto& [id, text] : tags) {
            std::string value(text);
            value.resize(value.size() + 2 - value.size() % 2, '\0');  // NUL-ended, even
            const auto size = static_cast<std::uint32_t>(value.size());
            info += id;
            info.append(reinterpret_cast<const char*>(&size), 4);
            info += value;
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + data_bytes + (info.empty() ? 0 : 8 + static_cast<std::uint32_t>(info.size())));
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);      // PCM
    u16(1);      // mono
    u32(8000);   // rate
    u32(16000);  // bytes per second
    u16(2);      // block align
    u16(16);     // bits
    if (!info.empty()) {
        out.write("LIST", 4);
        u32(static_cast<std::uint32_t>(info.size()));
        out.write(info.data(), static_cast<std::streamsize>(info.size()));
    }
    out.write("data", 4);
    u32(data_bytes);
    const std::string silence(data_bytes, '\0');
    out.write(silence.data(), static_cast<std::streamsize>(silence.size()));
}

}  // namespace kestu::library::testing
