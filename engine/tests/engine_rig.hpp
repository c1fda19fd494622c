#pragma once

// What the engine tests share: the fixture files, a virtual device whose clock the test drives,
// an engine thread the test owns and joins, and bounded waits on conditions.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/oneshot.hpp"
#include "base/testing/eventually.hpp"
#include "decoder/decoder_factory.hpp"
#include "engine/engine.hpp"
#include "engine/handle.hpp"
#include "platform/audio/virtual.hpp"
#include "platform/thread_priority.hpp"

namespace kestu::engine::testing {

namespace audio = platform::audio;
namespace asio = base::asio;
using namespace std::chrono_literals;

inline std::string fixture(std::string_view relative) {
    const char* root = std::getenv("KESTU_FIXTURES");
    EXPECT_NE(root, nullptr) << "KESTU_FIXTURES is not set";
    return (std::filesystem::path(root ? root : ".") / relative).string();
}

// Every sample the file decodes to, interleaved, and its channel count.
struct Decoded {
    std::vector<double> samples;
    std::size_t channels = 0;
    std::uint32_t rate = 0;
};

inline Decoded decode_all(const std::string& path) {
    Decoded out;
    auto decoder = decoder::open_decoder(path);
    EXPECT_TRUE(decoder.has_value()) << path;
    if (!decoder) {
        return out;
    }
    out.rate = (*decoder)->format().sample_rate;
    for (;;) {
        auto buffer = (*decoder)->next_buffer();
        EXPECT_TRUE(buffer.has_value()) << path;
        if (!buffer || !*buffer) {
            break;
        }
        out.channels = (*buffer)->channels();
        const auto samples = (*buffer)->samples();
        out.samples.insert(out.samples.end(), samples.begin(), samples.end());
    }
    return out;
}

// Looks every millisecond, for up to 20 s.
inline constexpr base::testing::Poll eventually{};

// Refuses real-time scheduling, so test threads never run under SCHED_FIFO.
class RefusingScheduler final : public platform::ThreadScheduler {
  public:
    int get(platform::SchedulingPolicy& current) override {
        current = {};
        return 0;
    }
    int set(const platform::SchedulingPolicy&) override { return EPERM; }
};

// The virtual device's clock. A shared-mode write that finds the ring full calls the output's
// sleep, which here plays one period of the newest stream. Streams are let run one by one:
// a stream whose index is at or beyond `free_streams` blocks there until the test lets it go,
// so a track cannot end before the test has done what it wants.
class VirtualClock {
  public:
    explicit VirtualClock(audio::VirtualDevice device) : device_(std::move(device)) {}

    void tick() {
        auto stream = device_.last_stream();
        if (!stream) {
            return;
        }
        const std::size_t index = device_.streams().size() - 1;
        {
            std::unique_lock lock(mutex_);
            ++held_;
            // Bounded, so that a failed test ends rather than hangs.
            changed_.wait_for(lock, 30s, [&] { return index < free_streams_; });
            --held_;
        }
        stream->advance(stream->period_frames());
    }

    // Streams 0 to n - 1 run freely.
    void let_run(std::size_t n) {
        {
            std::lock_guard lock(mutex_);
            free_streams_ = n;
        }
        changed_.notify_all();
    }
    void let_all_run() { let_run(std::numeric_limits<std::size_t>::max()); }

    // Whether an audio thread waits here: its stream is full and its track cannot end.
    bool holding() {
        std::lock_guard lock(mutex_);
        return held_ > 0;
    }

  private:
    audio::VirtualDevice device_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t free_streams_ = std::numeric_limits<std::size_t>::max();
    std::size_t held_ = 0;
};

inline audio::VirtualDeviceSpec any_rate_device(std::string name = "Virtual Speakers") {
    return {std::move(name),
            {{2, 8000, 384000, std::nullopt, audio::SampleFormat::F32},
             {8, 8000, 384000, std::nullopt, audio::SampleFormat::F32}},
            audio::DefaultConfig{2, 48000, audio::SampleFormat::F32, std::nullopt},
            512};
}

// A virtual host with one device, virtual exclusive endpoints with one endpoint that takes every
// buffer at once, and the options that route the engine to them.
struct AudioRig {
    audio::VirtualHost host;
    audio::VirtualDevice device = host.add_device(any_rate_device());
    audio::VirtualEndpoints endpoints;
    audio::VirtualEndpoint endpoint =
        endpoints.add_endpoint({"Virtual Exclusive", {}, {100'000, 30'000}, true});
    VirtualClock clock{device};
    RefusingScheduler scheduler;
    bool asio_available = false;  // the low-latency host; absent like a JACK server that is not up

    EngineOptions options(std::optional<std::uint64_t> seed = 7) {
        EngineOptions options;
        options.audio.open_host =
            [this](output::OutputBackend backend) -> audio::Result<std::unique_ptr<audio::Host>> {
            if (backend == output::OutputBackend::Asio && !asio_available) {
                return std::unexpected(
                    audio::Error{audio::ErrorKind::DeviceNotAvailable, "no JACK server"});
            }
            return host.open();
        };
        options.audio.open_endpoints = [e = endpoints] { return e.open(); };
        options.audio.sleep = [this](std::chrono::nanoseconds) { clock.tick(); };
        options.scheduler = &scheduler;
        options.pause_wait = [] { std::this_thread::sleep_for(1ms); };
        options.shuffle_seed = seed;
        return options;
    }
};

// An engine thread the test owns: a handle, a sender of the test's own (for the kinds no handle
// operation sends) and the thread, joined when the engine is released.
class EngineRun {
  public:
    explicit EngineRun(EngineOptions options) {
        auto channel = base::make_unbounded_channel<EngineCommand>();
        raw_.emplace(channel.first);
        status_ = std::make_shared<StatusSlot>();
        handle_.emplace(std::move(channel.first), status_);
        thread_ = std::thread([receiver = std::move(channel.second), status = status_,
                               options = std::move(options)]() mutable {
            run_engine_thread(std::move(receiver), std::move(status), std::move(options));
        });
    }
    ~EngineRun() { shut_down(); }
    EngineRun(const EngineRun&) = delete;
    EngineRun& operator=(const EngineRun&) = delete;

    const EngineHandle& handle() const { return *handle_; }
    base::Sender<EngineCommand>& raw() { return *raw_; }
    // Drops the test's handle (the last one sends Shutdown) and sender, and joins the thread.
    void shut_down() {
        handle_.reset();
        raw_.reset();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool ended() const { return !thread_.joinable(); }

  private:
    std::optional<base::Sender<EngineCommand>> raw_;
    std::shared_ptr<StatusSlot> status_;
    std::optional<EngineHandle> handle_;
    std::thread thread_;
};

// A waiting operation sent from a coroutine: once constructed, its command is in the engine's
// channel; finish() waits for the answer. Lets a test act between the send and the reply.
template <class T>
class InFlight {
  public:
    template <class Start>
    explicit InFlight(Start start) {
        auto task = [this, start]() -> asio::awaitable<void> {
            auto awaited = start();
            result_ = co_await std::move(awaited);
        };
        asio::co_spawn(io_, std::move(task), asio::detached);
        io_.poll();  // runs the coroutine until it waits for its reply
    }
    T finish() {
        io_.run();
        return std::move(*result_);
    }

  private:
    asio::io_context io_{1};
    std::optional<T> result_;
};

// A one-file queue entry named after its file.
inline QueueTrack entry(std::string path, std::optional<std::string> title = std::nullopt) {
    QueueTrack track;
    track.path = std::move(path);
    track.title = std::move(title);
    return track;
}

}  // namespace kestu::engine::testing
