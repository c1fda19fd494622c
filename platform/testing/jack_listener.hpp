#pragma once

// A JACK client of a test's or a benchmark's own with two input ports, which keeps what it hears
// from the first cycle in which both carry sound.

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestu::platform::testing {

// A client of the test's own with two input ports. From the first cycle in which both carry
// sound it keeps every frame, silence included, until it holds `frames` of them.
class Listener {
  public:
    explicit Listener(std::size_t frames) : wanted_(frames) {
        left_.resize(frames);
        right_.resize(frames);
        skips_.resize(kMaxSkips);
        client_ = jack_client_open("kestu-listener", JackNoStartServer, nullptr);
        if (client_ == nullptr) {
            return;
        }
        in_[0] = jack_port_register(client_, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        in_[1] = jack_port_register(client_, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &Listener::process, this);
        jack_activate(client_);
    }

    ~Listener() { close(); }

    // Leaves the server; to be called while the server still runs.
    void close() {
        if (client_ != nullptr) {
            jack_deactivate(client_);
            jack_client_close(client_);
            client_ = nullptr;
        }
    }

    jack_client_t* client() const { return client_; }
    const char* port_name(int i) const { return jack_port_name(in_[i]); }
    std::size_t heard() const { return heard_.load(); }

    // Connects the two ports to whatever feeds the server's first two physical playback ports;
    // what went wrong, or an empty text.
    std::string tap_playback() {
        std::vector<std::string> physical;
        if (const char** names = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                                JackPortIsPhysical | JackPortIsInput)) {
            for (const char** name = names; *name != nullptr; ++name) {
                physical.emplace_back(*name);
            }
            jack_free(names);
        }
        if (physical.size() < 2) {
            return "the server has fewer than two playback ports";
        }
        for (int i = 0; i < 2; ++i) {
            jack_port_t* playback = jack_port_by_name(client_, physical[i].c_str());
            // pipewire-jack makes a connection in its graph a moment after jack_connect
            // returned to the client that asked for it, and shows it to other clients later
            // still on a busy machine; jackd's are there at once.
            const char** feeding = nullptr;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while ((feeding = jack_port_get_all_connections(client_, playback)) == nullptr &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (feeding == nullptr) {
                return "nothing feeds " + physical[i];
            }
            const std::string source = feeding[0];
            jack_free(feeding);
            if (jack_connect(client_, source.c_str(), port_name(i)) != 0) {
                return "could not connect " + source;
            }
        }
        return {};
    }

    // Waits (bounded) until `frames` frames are heard, or all that were wanted.
    bool wait_for(std::size_t frames) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30),
                            [&] { return heard_.load() >= std::min(frames, wanted_); });
    }
    bool wait() { return wait_for(wanted_); }

    // After a wait: the frames heard from the first frame that carried sound.
    const std::vector<float>& left() const { return left_; }
    const std::vector<float>& right() const { return right_; }

    // A stretch of the server's time in which this client was not run (a busy machine's
    // PipeWire skips a late client's cycles): `frames` frames went by before the frame heard at
    // `at`. What played then was lost to the listener, not to the player.
    struct Skip {
        std::size_t at = 0;
        std::size_t frames = 0;
    };
    // After a wait: every skip since the first frame that carried sound.
    std::vector<Skip> skips() const {
        return {skips_.begin(), skips_.begin() + std::ptrdiff_t(skip_count_.load())};
    }

  private:
    // Port buffers are shared with the server, which orders the clients' cycles in a way the
    // thread sanitizer cannot see.
    __attribute__((no_sanitize("thread"))) static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<Listener*>(arg);
        const auto* l = static_cast<const float*>(jack_port_get_buffer(self->in_[0], frames));
        const auto* r = static_cast<const float*>(jack_port_get_buffer(self->in_[1], frames));
        std::size_t heard = self->heard_.load();
        const jack_nframes_t cycle = jack_last_frame_time(self->client_);
        if (self->cycles_ > 0 && heard > 0 && cycle - self->last_cycle_ > frames) {
            const std::size_t count = self->skip_count_.load();
            if (count < kMaxSkips) {
                self->skips_[count] = Skip{heard, cycle - self->last_cycle_ - frames};
                self->skip_count_.store(count + 1);
            }
        }
        self->last_cycle_ = cycle;
        ++self->cycles_;
        for (jack_nframes_t i = 0; i < frames && heard < self->wanted_; ++i) {
            // Not connected yet: the ports are connected one after the other, so a cycle can
            // carry the left channel while the right one is still silent.
            if (heard == 0 && (l[i] == 0.0f || r[i] == 0.0f)) {
                continue;
            }
            self->left_[heard] = l[i];
            self->right_[heard] = r[i];
            ++heard;
        }
        {
            std::lock_guard lock(self->mutex_);
            self->heard_.store(heard);
        }
        self->cv_.notify_all();
        return 0;
    }

    static constexpr std::size_t kMaxSkips = 256;

    const std::size_t wanted_;
    std::vector<Skip> skips_;  // written by the process thread only, before skip_count_
    std::atomic<std::size_t> skip_count_{0};
    jack_nframes_t last_cycle_ = 0;  // the process thread's own
    std::uint64_t cycles_ = 0;
    jack_client_t* client_ = nullptr;
    jack_port_t* in_[2] = {nullptr, nullptr};
    std::vector<float> left_;
    std::vector<float> right_;
    std::atomic<std::size_t> heard_{0};  // written by the process thread only
    std::mutex mutex_;
    std::condition_variable cv_;
};

}  // namespace kestu::platform::testing
