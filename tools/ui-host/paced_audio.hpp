#pragma once

// Virtual audio devices for the test programs that run the whole back end (the front end's test
// host, the window tests' player): nothing needs a sound card, and what was played can be read.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json.hpp"
#include "output/output.hpp"
#include "platform/audio/virtual.hpp"

namespace kestu::testing {

namespace audio = kestu::platform::audio;

// One shared-mode device and one exclusive endpoint. A shared-mode write that finds the ring
// full plays one period of the newest stream and waits that period's length, so playback runs at
// the file's pace.
struct PacedAudio {
    audio::VirtualHost host{"Virtual"};
    audio::VirtualDevice speakers = host.add_device(
        {"Virtual Speakers",
         {{2, 8000, 384000, audio::BufferSizeRange{32, 8192}, audio::SampleFormat::F32}},
         audio::DefaultConfig{2, 48000, audio::SampleFormat::F32, std::nullopt},
         1024});
    audio::VirtualEndpoints endpoints;
    audio::VirtualEndpoint endpoint =
        endpoints.add_endpoint({"Virtual Exclusive", {}, {100'000, 30'000}, false});

    std::mutex mutex;
    double peak = 0.0;  // the loudest sample played, over recordings already cleared

    void tick() {
        std::optional<audio::VirtualStream> newest;
        for (auto& stream : speakers.streams())
            if (!stream.is_closed())
                newest = stream;
        if (!newest) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return;
        }
        const std::size_t frames = newest->period_frames();
        newest->advance(frames);
        if (newest->callback_count() % 64 == 0)
            fold_recording(*newest);
        const auto rate = std::max<std::uint32_t>(newest->config().sample_rate, 1);
        std::this_thread::sleep_for(std::chrono::microseconds(frames * 1'000'000ull / rate));
    }

    // Keeps the recording short: remembers its peak and drops the samples.
    void fold_recording(audio::VirtualStream& stream) {
        const double p = peak_of(stream);
        std::lock_guard lock(mutex);
        peak = std::max(peak, p);
        stream.clear_recording();
    }

    static double peak_of(const audio::VirtualStream& stream) {
        double p = 0.0;
        for (double v : stream.recorded())
            p = std::max(p, std::abs(v));
        return p;
    }

    kestu::output::AudioSystem audio_system() {
        kestu::output::AudioSystem system;
        system.open_host = [this](kestu::output::OutputBackend) { return host.open(); };
        system.open_endpoints = [e = endpoints] { return e.open(); };
        system.sleep = [this](std::chrono::nanoseconds) { tick(); };
        return system;
    }

    json::Json report() {
        json::Json streams = json::Json::array();
        for (auto& stream : speakers.streams()) {
            const auto config = stream.config();
            streams.push_back({{"device", speakers.name()},
                               {"sample_rate", config.sample_rate},
                               {"channels", config.channels},
                               {"frames", stream.frames_delivered()},
                               {"playing", stream.is_playing()},
                               {"closed", stream.is_closed()}});
        }
        double p = 0.0;
        if (auto last = speakers.last_stream())
            p = peak_of(*last);
        {
            std::lock_guard lock(mutex);
            p = std::max(p, peak);
        }
        json::Json calls = json::Json::array();
        for (const auto& call : endpoint.initialize_calls())
            calls.push_back({{"sample_rate", call.format.samples_per_sec},
                             {"channels", call.format.channels},
                             {"succeeded", call.succeeded}});
        return {{"streams", streams},
                {"peak", p},
                {"exclusive", {{"initialize_calls", calls}, {"started", endpoint.is_started()}}}};
    }
};


}  // namespace kestu::testing
