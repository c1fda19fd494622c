// The JACK host against a real JACK server: the test starts its own server on the dummy driver,
// under a name of its own, plays through the host into a listening client of its own, and stops
// the server again.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/spawn.hpp"
#include "platform/audio/host.hpp"

namespace kestu::platform::audio {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kPeriod = 1024;

std::string find_jackd() {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::filesystem::path candidate =
            std::filesystem::path(folders.substr(start, end - start)) / "jackd";
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        start = end + 1;
    }
    return {};
}

// The value of the second channel for frame n: an exact marker from which a listener can tell
// which frame it hears (n mod 48000, scaled by a power of two).
float marker(std::size_t frame) {
    return static_cast<float>(frame % kRate) / 65536.0f;
}
float tone(std::size_t frame) {
    return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 *
                                             static_cast<double>(frame % kRate) / kRate));
}

class JackServer : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string jackd = find_jackd();
        if (jackd.empty()) {
            GTEST_SKIP() << "jackd is not installed";
        }
        // Two dummy servers starting at once on one machine can fail each other's start-up
        // (CTest runs the tests of this fixture in parallel), so one test at a time holds one.
        lock_fd_ = ::open("/tmp/kestu-jack-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock_fd_, 0) << "could not open the test lock";
        ASSERT_EQ(::flock(lock_fd_, LOCK_EX), 0) << "could not take the test lock";
        name_ = "kestu-test-" + std::to_string(::getpid());
        ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        ::setenv("JACK_NO_START_SERVER", "1", 1);
        std::vector<std::string> args = {jackd, "-n",
                                         name_, "--no-realtime",
                                         "-d",  "dummy",
                                         "-r",  std::to_string(kRate),
                                         "-p",  std::to_string(kPeriod)};
        pid_ = base::testing::spawn(std::move(args), base::testing::Output::Discarded);
        ASSERT_GT(pid_, 0) << "could not start jackd";

        // The server is another process: poll for it, with a deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!reachable()) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid_, &status, WNOHANG), 0) << "jackd ended early";
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "jackd did not come up";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    void TearDown() override {
        stop_server();
        if (lock_fd_ >= 0) {
            ::close(lock_fd_);
        }
    }

    void stop_server() {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    static bool reachable() {
        const auto hosts = available_hosts();
        return std::find(hosts.begin(), hosts.end(), HostId::Jack) != hosts.end();
    }

    std::string name_;
    pid_t pid_ = -1;
    int lock_fd_ = -1;
};

// A client of the test's own that hears two input ports and keeps what it heard.
class Listener {
  public:
    explicit Listener(std::size_t frames) : wanted_(frames) {
        left_.resize(frames);
        right_.resize(frames);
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

    bool wait() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; });
    }
    // After wait(): the frames heard from the first frame that carried sound.
    const std::vector<float>& left() const { return left_; }
    const std::vector<float>& right() const { return right_; }

  private:
    // Port buffers are shared with the server, which orders the clients' cycles in a way the
    // thread sanitizer cannot see.
    __attribute__((no_sanitize("thread"))) static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<Listener*>(arg);
        const auto* l = static_cast<const float*>(jack_port_get_buffer(self->in_[0], frames));
        const auto* r = static_cast<const float*>(jack_port_get_buffer(self->in_[1], frames));
        for (jack_nframes_t i = 0; i < frames && self->heard_ < self->wanted_; ++i) {
            // Not connected yet: the test connects the two ports one after the other, so a
            // cycle can carry the left channel while the right one is still silent.
            if (self->heard_ == 0 && (l[i] == 0.0f || r[i] == 0.0f)) {
                continue;
            }
            self->left_[self->heard_] = l[i];
            self->right_[self->heard_] = r[i];
            ++self->heard_;
        }
        if (self->heard_ == self->wanted_) {
            std::lock_guard lock(self->mutex_);
            if (!self->done_) {
                self->done_ = true;
                self->cv_.notify_all();
            }
        }
        return 0;
    }

    const std::size_t wanted_;
    jack_client_t* client_ = nullptr;
    jack_port_t* in_[2] = {nullptr, nullptr};
    std::vector<float> left_;
    std::vector<float> right_;
    std::atomic<std::size_t> heard_{0};  // written by the process thread only
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

TEST_F(JackServer, TheServerIsTheOneDeviceWithItsRatePeriodAndPorts) {
    auto host = open_host(HostId::Jack);
    ASSERT_TRUE(host.has_value()) << host.error().text();
    EXPECT_EQ((*host)->name(), "JACK");
    auto devices = (*host)->output_devices();
    ASSERT_TRUE(devices.has_value());
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0]->name().value(), name_);
    EXPECT_EQ((*host)->default_output_device()->name().value(), name_);

    const SupportedConfig expected{2, kRate, kRate, BufferSizeRange{kPeriod, kPeriod},
                                   SampleFormat::F32};
    EXPECT_THAT((*devices)[0]->supported_output_configs().value(),
                ::testing::ElementsAre(expected));
    EXPECT_EQ((*devices)[0]->default_output_config().value(),
              (DefaultConfig{2, kRate, SampleFormat::F32, BufferSizeRange{kPeriod, kPeriod}}));

    // What the server cannot play is refused at build time.
    auto device = (*host)->default_output_device();
    auto silent = [](const OutputBuffer&) {};
    auto ignore = [](const Error&) {};
    EXPECT_EQ(
        device->build_output_stream({2, kRate, std::nullopt}, SampleFormat::I32, silent, ignore)
            .error()
            .kind,
        ErrorKind::ConfigNotSupported);
    EXPECT_EQ(
        device->build_output_stream({2, 44100, std::nullopt}, SampleFormat::F32, silent, ignore)
            .error()
            .kind,
        ErrorKind::ConfigNotSupported);
    EXPECT_EQ(device->build_output_stream({2, kRate, 512u}, SampleFormat::F32, silent, ignore)
                  .error()
                  .kind,
              ErrorKind::ConfigNotSupported);
}

TEST_F(JackServer, PlaysThroughTheServerAndStopsWithIt) {
    auto host = open_host(HostId::Jack);
    ASSERT_TRUE(host.has_value());
    auto device = (*host)->default_output_device();

    std::size_t next = 0;  // process thread only
    std::atomic<std::size_t> period_seen{0};
    std::atomic<bool> gone{false};
    auto stream = device->build_output_stream(
        {2, kRate, std::nullopt}, SampleFormat::F32,
        [&](const OutputBuffer& buffer) {
            period_seen.store(buffer.frames);
            auto samples = buffer.as<float>();
            for (std::size_t frame = 0; frame < buffer.frames; ++frame, ++next) {
                samples[frame * 2] = tone(next);
                samples[frame * 2 + 1] = marker(next);
            }
        },
        [&](const Error& error) {
            EXPECT_EQ(error.kind, ErrorKind::DeviceNotAvailable);
            gone.store(true);
        });
    ASSERT_TRUE(stream.has_value()) << stream.error().text();

    const std::size_t wanted = kRate;
    Listener listener(wanted);
    ASSERT_NE(listener.client(), nullptr);
    ASSERT_TRUE((*stream)->play().has_value());

    // The stream's ports went to the server's playback ports; the listener taps them as well.
    jack_port_t* playback = jack_port_by_name(listener.client(), "system:playback_1");
    ASSERT_NE(playback, nullptr);
    const char** feeding = jack_port_get_all_connections(listener.client(), playback);
    ASSERT_NE(feeding, nullptr);
    const std::string ours = feeding[0];
    jack_free(feeding);
    EXPECT_THAT(ours, ::testing::EndsWith(":out_1"));
    const std::string ours_right = ours.substr(0, ours.size() - 1) + "2";
    ASSERT_EQ(jack_connect(listener.client(), ours.c_str(), listener.port_name(0)), 0);
    ASSERT_EQ(jack_connect(listener.client(), ours_right.c_str(), listener.port_name(1)), 0);

    ASSERT_TRUE(listener.wait()) << "stream periods seen: " << period_seen.load()
                                 << ", frames heard: " << listener.heard();
    EXPECT_EQ(period_seen.load(), kPeriod);
    // Every frame heard is the stream's own frame, in order. A server without real-time
    // scheduling on a loaded machine may miss a cycle and play silence for it; such gaps are
    // whole periods of zeros, so frames are compared wherever the marker is present.
    std::size_t matched = 0;
    std::size_t previous = 0;
    for (std::size_t i = 0; i < wanted; ++i) {
        if (listener.right()[i] == 0.0f && listener.left()[i] == 0.0f) {
            continue;
        }
        const auto frame = static_cast<std::size_t>(std::lround(listener.right()[i] * 65536.0f));
        ASSERT_EQ(listener.right()[i], marker(frame)) << "frame " << i;
        ASSERT_EQ(listener.left()[i], tone(frame)) << "frame " << i;
        if (matched > 0) {
            // Markers wrap every second of audio.
            const std::size_t step = (frame + kRate - previous) % kRate;
            ASSERT_TRUE(step >= 1 && step < kRate / 2) << "frame " << i << " repeats or goes back";
        }
        previous = frame;
        ++matched;
    }
    EXPECT_GT(matched, wanted / 2);

    ASSERT_TRUE((*stream)->pause().has_value());
    ASSERT_TRUE((*stream)->play().has_value());

    // When the server goes, the stream reports it and refuses to play on. The host's own client
    // is closed first: libjack crashes when a client is closed after its server died but before
    // the client's shutdown notice arrived, and the stream needs neither host nor device.
    device.reset();
    host->reset();
    listener.close();
    stop_server();
    // The client learns of it from the server's socket: poll, with a deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!gone.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone.load());
    EXPECT_FALSE(reachable());
    EXPECT_EQ(open_host(HostId::Jack).error().kind, ErrorKind::DeviceNotAvailable);
    ASSERT_TRUE((*stream)->pause().has_value());
    EXPECT_EQ((*stream)->play().error().kind, ErrorKind::DeviceNotAvailable);
}

}  // namespace
}  // namespace kestu::platform::audio
