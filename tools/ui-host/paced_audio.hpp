/*
 * Slows virtual playback to real time by sleeping on the thread that feeds it, along two routes.
 * In shared mode, audio_system() installs tick() as the sleep hook, so a back end that sleeps to
 * wait for room makes the virtual device consume a period instead. In exclusive mode, the opened
 * enumerator is wrapped so that its endpoints sleep before they answer a buffer wait. Tests then
 * call report() to read both devices back as JSON. The hooks for the host and for sleeping hold a
 * pointer to the PacedAudio, so it must outlive the AudioSystem built from it.
 */
#pragma once

// Virtual audio devices for the test programs that run the whole back end (the front end's test
// host, the window tests' player): nothing needs a sound card, and what was played can be read.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "output/output.hpp"
#include "platform/audio/virtual.hpp"

namespace kestu::testing {

namespace audio = kestu::platform::audio;

// An exclusive endpoint that plays at its format's pace: each buffer event comes once the
// previous buffer would have played. The virtual endpoint itself answers every wait at once, so
// without this a track in exclusive mode ends as fast as it decodes.
class PacedEndpoint final : public audio::Endpoint {
  public:
    // Takes ownership of the wrapped endpoint, which must not be null because the forwarding
    // methods dereference it unchecked.
    explicit PacedEndpoint(std::unique_ptr<audio::Endpoint> inner) : inner_(std::move(inner)) {}

    audio::EndpointResult<std::string> friendly_name() const override {
        return inner_->friendly_name();
    }
    std::string description() const override { return inner_->description(); }
    bool answers_to(std::string_view name) const override { return inner_->answers_to(name); }
    audio::EndpointResult<audio::EndpointCapabilities> capabilities(
        std::span<const std::uint32_t> rates) const override {
        return inner_->capabilities(rates);
    }
    audio::EndpointResult<void> is_format_supported(const audio::WaveFormat& f) const override {
        return inner_->is_format_supported(f);
    }
    audio::EndpointResult<audio::DevicePeriod> device_period() const override {
        return inner_->device_period();
    }
    audio::EndpointResult<void> initialize(const audio::WaveFormat& format,
                                           std::int64_t buffer_duration,
                                           std::int64_t periodicity) override {
        // Stored before the inner call, so the rate is kept even when that call fails;
        // wait_for_buffer() turns buffer sizes into time with it.
        rate_ = format.samples_per_sec;
        return inner_->initialize(format, buffer_duration, periodicity);
    }
    audio::EndpointResult<std::uint32_t> buffer_size() const override {
        return inner_->buffer_size();
    }
    audio::EndpointResult<std::uint32_t> padding() const override { return inner_->padding(); }
    audio::WaitResult wait_for_buffer(std::chrono::milliseconds timeout) override {
        // A buffer of 480 frames at 48000 Hz sleeps 480 * 1,000,000 / 48000 = 10,000 microseconds.
        // The product is 64-bit because 4,800 frames would already overflow 32 bits. If the size
        // is unavailable or zero, or no rate has been set yet, the sleep is skipped, which also
        // avoids dividing by zero.
        if (auto frames = inner_->buffer_size(); frames && *frames > 0 && rate_ > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(
                std::uint64_t(*frames) * 1'000'000ull / rate_));
        // The full timeout is still passed on, so the pacing sleep comes on top of it.
        return inner_->wait_for_buffer(timeout);
    }
    audio::EndpointResult<std::span<std::byte>> get_buffer(std::uint32_t frames) override {
        return inner_->get_buffer(frames);
    }
    audio::EndpointResult<void> release_buffer(std::uint32_t frames) override {
        return inner_->release_buffer(frames);
    }
    audio::EndpointResult<void> start() override { return inner_->start(); }
    audio::EndpointResult<void> stop() override { return inner_->stop(); }
    audio::EndpointResult<void> reset() override { return inner_->reset(); }

  private:
    std::unique_ptr<audio::Endpoint> inner_;
    // Zero until initialize() is called, which means no pacing.
    std::uint32_t rate_ = 0;
};

// Wraps the endpoints it hands out in PacedEndpoint, so a caller gets paced waits whether it lists
// devices or asks for the default. Errors from the inner enumerator pass through unchanged.
class PacedEndpoints final : public audio::EndpointEnumerator {
  public:
    explicit PacedEndpoints(std::unique_ptr<audio::EndpointEnumerator> inner)
        : inner_(std::move(inner)) {}

    audio::EndpointResult<std::vector<std::unique_ptr<audio::Endpoint>>> endpoints() override {
        auto listed = inner_->endpoints();
        if (!listed)
            return std::unexpected(listed.error());
        // Each slot is replaced in place, so the order and number of endpoints stay as the inner
        // enumerator gave them.
        for (auto& endpoint : *listed)
            endpoint = std::make_unique<PacedEndpoint>(std::move(endpoint));
        return listed;
    }
    audio::EndpointResult<std::unique_ptr<audio::Endpoint>> default_endpoint() override {
        auto found = inner_->default_endpoint();
        if (!found)
            return std::unexpected(found.error());
        return std::unique_ptr<audio::Endpoint>(std::make_unique<PacedEndpoint>(std::move(*found)));
    }

  private:
    std::unique_ptr<audio::EndpointEnumerator> inner_;
};

// One shared-mode device and one exclusive endpoint. A shared-mode write that finds the ring
// full plays one period of the newest stream and waits that period's length, and the exclusive
// endpoint takes one buffer per buffer's length, so playback runs at the file's pace.
struct PacedAudio {
    audio::VirtualHost host{"Virtual"};
    // Built from host, so host must stay declared above it: members are initialised in declaration
    // order. The same holds for endpoints and endpoint below.
    audio::VirtualDevice speakers = host.add_device(
        {"Virtual Speakers",
         {{2, 8000, 384000, audio::BufferSizeRange{32, 8192}, audio::SampleFormat::F32}},
         audio::DefaultConfig{2, 48000, audio::SampleFormat::F32, std::nullopt},
         1024});
    audio::VirtualEndpoints endpoints;
    audio::VirtualEndpoint endpoint =
        endpoints.add_endpoint({"Virtual Exclusive", {}, {100'000, 30'000}, true});

    // Guards peak, which fold_recording() updates during playback while report() may read it from
    // another thread.
    std::mutex mutex;
    double peak = 0.0;  // the loudest sample played, over recordings already cleared

    // Stands in for a sleep: the requested duration is ignored, and the time spent depends on the
    // stream's own period and rate.
    void tick() {
        std::optional<audio::VirtualStream> newest;
        // The last stream in the list that is not closed wins, so one left open earlier does not
        // advance while a later one is open.
        for (auto& stream : speakers.streams())
            if (!stream.is_closed())
                newest = stream;
        if (!newest) {
            // With no open stream there is nothing to pace, and the short nap keeps a polling
            // caller from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return;
        }
        const std::size_t frames = newest->period_frames();
        newest->advance(frames);
        // Folding once in 64 callbacks bounds the samples held without scanning them on each tick.
        // With 480-frame periods at 48000 Hz that is 30,720 frames, or 0.64 seconds of sound.
        if (newest->callback_count() % 64 == 0)
            fold_recording(*newest);
        // The floor of 1 prevents a division by zero below. A period of 1024 frames at 48000 Hz
        // sleeps 21,333 microseconds, rounded down.
        const auto rate = std::max<std::uint32_t>(newest->config().sample_rate, 1);
        std::this_thread::sleep_for(std::chrono::microseconds(frames * 1'000'000ull / rate));
    }

    // Keeps the recording short: remembers its peak and drops the samples.
    void fold_recording(audio::VirtualStream& stream) {
        // Scanned before taking the lock, so report() is not held up by a long recording. The peak
        // has to be merged before the samples are cleared, or their loudness would be lost.
        const double p = peak_of(stream);
        std::lock_guard lock(mutex);
        peak = std::max(peak, p);
        stream.clear_recording();
    }

    // Uses magnitudes, so samples of -0.8 and 0.5 give 0.8. An empty recording gives 0.
    static double peak_of(const audio::VirtualStream& stream) {
        double p = 0.0;
        for (double v : stream.recorded())
            p = std::max(p, std::abs(v));
        return p;
    }

    kestu::output::AudioSystem audio_system() {
        kestu::output::AudioSystem system;
        // The requested backend is ignored: whichever one is asked for, the same virtual host is
        // opened.
        system.open_host = [this](kestu::output::OutputBackend) { return host.open(); };
        // Captures a copy of endpoints rather than this. Each call opens a new enumerator and
        // wraps it for pacing, or returns the open error as it is.
        system.open_endpoints =
            [e = endpoints]() -> audio::EndpointResult<std::unique_ptr<audio::EndpointEnumerator>> {
            auto opened = e.open();
            if (!opened)
                return std::unexpected(opened.error());
            return std::unique_ptr<audio::EndpointEnumerator>(
                std::make_unique<PacedEndpoints>(std::move(*opened)));
        };
        // This hook drives shared-mode playback: the virtual stream moves forward when the back
        // end sleeps through it.
        system.sleep = [this](std::chrono::nanoseconds) { tick(); };
        return system;
    }

    // Can be called during playback. Closed streams still in the device's list are included and
    // marked, so a test can see what earlier tracks used.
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
        // The recording is read before the stored peak. If a fold happens in between, its samples
        // have already been counted here; if it happened earlier, their peak is already in the
        // stored value.
        if (auto last = speakers.last_stream())
            p = peak_of(*last);
        {
            std::lock_guard lock(mutex);
            p = std::max(p, peak);
        }
        json::Json calls = json::Json::array();
        // The succeeded flag separates formats the endpoint accepted from attempts that failed.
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
