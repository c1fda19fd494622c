#pragma once

// The audio thread: one per track. It decodes: it owns the track's decoder and the output, takes
// each buffer through the DSP stages and the volume and writes it to the output until the track's
// end, the stop flag or the first failure. It never feeds the device itself in shared and JACK
// modes: the device layer's own thread ("kestu-alsa-out", or JACK's process callback) drains the
// output's ring; only in exclusive mode does it wait on the device inside each write. It
// shares with the engine only what PlaybackShared holds. It never touches the engine's playback
// state: when it ends by itself it raises the finished flag or stores its failure and wakes the
// engine thread.

#include <functional>
#include <memory>

#include "core/decoder.hpp"
#include "engine/state.hpp"
#include "output/output.hpp"
#include "platform/thread_priority.hpp"

namespace kestu::engine {

// Everything one audio thread owns or shares; it moves into the thread.
struct AudioTrack {
    std::unique_ptr<core::AudioDecoder> decoder;
    core::AudioSpec spec;
    output::OutputConfig config;
    std::shared_ptr<PlaybackShared> shared;
    output::AudioSystem audio;
    platform::ThreadScheduler* scheduler = nullptr;
    std::function<void()> pause_wait;
    std::function<void()> wake;
};

// The thread's body. The decoder and the output are released before the engine is woken, so the
// engine's join of this thread takes no time.
void audio_thread_entry(AudioTrack track);

}  // namespace kestu::engine
