#pragma once

// HE-AAC files in MP4 for the decoder's and the scan's tests. Debian has no encoder that writes
// SBR, so they are made from what ffmpeg writes for a 22,050 Hz mono AAC-LC stream: its
// AudioSpecificConfig already carries the backward-compatible SBR extension (sync word 0x2b7),
// with the flag off. Turning the flag on and naming the 44,100 Hz output rate, or writing the
// hierarchical form that names SBR (object type 5) or parametric stereo (29) before the LC core,
// gives the shapes HE-AAC and HE-AAC v2 files have; faad2 then decodes them at 44,100 Hz. The
// sample entry keeps what ffmpeg wrote: 22,050 Hz and 2 channels, as many encoders leave it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/testing/file_bytes.hpp"
#include "base/testing/spawn.hpp"

namespace kestu::decoder::testing {

enum class AacShape : std::uint8_t {
    Lc,            // ffmpeg's file as it is
    SbrExtension,  // LC core, SBR named by the backward-compatible extension
    Sbr,           // object type 5 (HE-AAC)
    Ps,            // object type 29 (HE-AAC v2)
};

// The five bytes of ffmpeg's AudioSpecificConfig for each shape (the hierarchical ones padded
// with zero bits, which faad2 and ffmpeg read as no further extension).
inline std::array<std::uint8_t, 5> audio_specific_config(AacShape shape) {
    switch (shape) {
        case AacShape::Lc:
            return {0x13, 0x88, 0x56, 0xE5, 0x00};
        case AacShape::SbrExtension:
            // LC, 22,050 Hz, mono; 0x2b7, object type 5, SBR present, 44,100 Hz.
            return {0x13, 0x88, 0x56, 0xE5, 0xA0};
        case AacShape::Sbr:
            // Object type 5, 22,050 Hz, mono, 44,100 Hz output, LC core.
            return {0x2B, 0x8A, 0x08, 0x00, 0x00};
        case AacShape::Ps:
            return {0xEB, 0x8A, 0x08, 0x00, 0x00};
    }
    return {};
}

// Writes a one-second 440 Hz mono AAC file of the given shape to `out`; false (with the reason
// in `why`) when ffmpeg cannot make it or wrote a configuration of another form.
inline bool make_aac_mp4(const std::filesystem::path& out, AacShape shape, std::string& why) {
    if (!base::testing::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=22050:duration=1", "-ac", "1",
                             "-c:a", "aac", "-f", "mp4", out.string()},
                            base::testing::Output::Discarded)) {
        why = "ffmpeg could not write the AAC file";
        return false;
    }
    auto bytes = base::testing::file_bytes<std::uint8_t>(out);
    // The DecoderSpecificInfo descriptor (tag 5, four-byte length 5) and the LC configuration.
    const auto lc = audio_specific_config(AacShape::Lc);
    std::vector<std::uint8_t> wanted = {0x05, 0x80, 0x80, 0x80, 0x05};
    wanted.insert(wanted.end(), lc.begin(), lc.end());
    const auto at = std::search(bytes.begin(), bytes.end(), wanted.begin(), wanted.end());
    if (at == bytes.end()) {
        why = "ffmpeg wrote an AudioSpecificConfig of another form";
        return false;
    }
    const auto config = audio_specific_config(shape);
    std::copy(config.begin(), config.end(), at + 5);
    std::ofstream(out, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return true;
}

// Each shape, with the rate and channels faad2 puts out for it (and ffprobe reports).
struct AacFile {
    AacShape shape;
    const char* name;
    std::uint32_t rate;
    std::uint32_t channels;
};
inline constexpr AacFile kAacFiles[] = {
    {AacShape::Lc, "lc", 22050, 1},
    {AacShape::SbrExtension, "sbr-extension", 44100, 2},
    {AacShape::Sbr, "sbr", 44100, 2},
    {AacShape::Ps, "ps", 44100, 2},
};

// Makes the file of each shape in `dir` and hands it to `check`; skips the test when ffmpeg
// cannot make them.
inline void with_aac_files(const std::filesystem::path& dir,
                           const std::function<void(const std::filesystem::path&,
                                                    const AacFile&)>& check) {
    for (const AacFile& file : kAacFiles) {
        SCOPED_TRACE(file.name);
        const std::filesystem::path path = dir / (std::string(file.name) + ".m4a");
        std::string why;
        if (!make_aac_mp4(path, file.shape, why)) {
            GTEST_SKIP() << why;
        }
        check(path, file);
    }
}

}  // namespace kestu::decoder::testing
