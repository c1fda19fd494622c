#pragma once

// The snapshot the player status answers' tests start from: a 24-bit, 44.1 kHz stereo FLAC at
// `path`, playing 61.5009 s into its 180.999999999 s (whole milliseconds: 61500 and 180999),
// at half volume, through the shared output at 48 kHz and 32 bits (resampled), repeating all,
// shuffled, the equaliser on and the left level at 0.25. Each test adds what its answer shows of
// the track.

#include <string>
#include <utility>

#include "engine/status.hpp"

namespace kestu::engine::testing {

inline EngineStatus playing_flac(std::string path) {
    EngineStatus playing;
    playing.state = PlaybackState::Playing;
    playing.position = core::Duration(61, 500'900'000);  // whole milliseconds, the rest dropped
    playing.duration = core::Duration(180, 999'999'999);
    playing.volume = 0.5;
    playing.current_path = std::move(path);
    playing.level_left = 0.25;
    playing.codec = "FLAC";
    playing.sample_rate = 44100;
    playing.bit_depth = 24;
    playing.channels = 2;
    playing.show_output({"Shared", 48000, true, false, 32});
    playing.repeat_mode = RepeatMode::All;
    playing.shuffle = true;
    playing.eq_enabled = true;
    return playing;
}

}  // namespace kestu::engine::testing
