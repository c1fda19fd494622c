// The JACK host against a real JACK server: the test starts its own server on the dummy driver,
// under a name of its own, plays through the host into a listening client of its own, and stops
// the server again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/host.hpp"
#include "platform/testing/jack_server.hpp"

namespace kestu::platform::audio {
namespace {

constexpr std::uint32_t kRate = 48000;

// The value of the second channel for frame n: an exact marker from which a listener can tell
// which frame it hears (n mod 48000, scaled by a power of two).
float marker(std::size_t frame) {
    return static_cast<float>(frame % kRate) / 65536.0f;
}
float tone(std::size_t frame) {
    return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 *
                                             static_cast<double>(frame % kRate) / kRate));
}

using platform::testing::JackServer;
using platform::testing::Listener;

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
    EXPECT_FALSE(platform::testing::jack_host_reachable());
    EXPECT_EQ(open_host(HostId::Jack).error().kind, ErrorKind::DeviceNotAvailable);
    ASSERT_TRUE((*stream)->pause().has_value());
    EXPECT_EQ((*stream)->play().error().kind, ErrorKind::DeviceNotAvailable);
}

}  // namespace
}  // namespace kestu::platform::audio
