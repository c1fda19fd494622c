/*
 * Checks how a backend choice turns into texts, an output request, a device list and a buffer
 * range, with virtual hosts and endpoints in place of sound hardware. The device tests fill a
 * virtual object, put a copy of it into the open function of an AudioSystem and then query that
 * system. Copies share their state with the original, so a failure set on the original afterwards
 * still reaches the system. Refused or unreadable sources show up as fallbacks, an empty list or
 * an empty optional.
 */
#include "output/output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/audio/virtual.hpp"

namespace kestu::output {
namespace {

namespace audio = platform::audio;

TEST(OutputBackendTest, TextsAndStoredForms) {
    struct Case {
        OutputBackend backend;
        std::string_view display, stored, variant;
    };
    for (const auto& c : {Case{OutputBackend::Shared, "Shared Mode", "shared", "Shared"},
                          Case{OutputBackend::WasapiExclusive, "WASAPI Exclusive",
                               "wasapi_exclusive", "WasapiExclusive"},
                          Case{OutputBackend::Asio, "ASIO", "asio", "Asio"}}) {
        EXPECT_EQ(display_text(c.backend), c.display);
        EXPECT_EQ(stored_text(c.backend), c.stored);
        EXPECT_EQ(variant_name(c.backend), c.variant);
        EXPECT_EQ(backend_from_stored(c.stored), c.backend);
    }
    // Stored text must match exactly, in case and spacing. Anything else, even the display text
    // "ASIO" or an empty string, falls back to Shared.
    for (const std::string_view other : {"ASIO", "", "exclusive", "Wasapi_Exclusive", "shared "}) {
        EXPECT_EQ(backend_from_stored(other), OutputBackend::Shared) << '"' << other << '"';
    }
    // The number is pinned too, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(OutputBackend::Asio), 2);
    EXPECT_EQ(available_backends(),
              (std::vector<OutputBackend>{OutputBackend::Shared, OutputBackend::WasapiExclusive,
                                          OutputBackend::Asio}));
}

TEST(OutputRequestTest, BufferFramesAndExclusiveFlag) {
    const core::AudioSpec cd{44100, core::ChannelLayout::kStereo, 2, 0};
    const core::AudioSpec dat{48000, core::ChannelLayout::kStereo, 2, 0};
    // Frames are rate times milliseconds over 1000: 44100 * 20 / 1000 = 882.
    EXPECT_EQ(OutputRequest::for_track(cd, {std::nullopt, 20, false, OutputBackend::Shared}),
              (OutputRequest{cd, 882, false}));
    // Asio makes the request exclusive although the flag in the settings is false; 48000 * 10 /
    // 1000 = 480 frames.
    EXPECT_EQ(OutputRequest::for_track(dat, {std::nullopt, 10, false, OutputBackend::Asio}),
              (OutputRequest{dat, 480, true}));
    EXPECT_TRUE(
        OutputRequest::for_track(dat, {"x", 10, true, OutputBackend::WasapiExclusive}).exclusive);
    const OutputRequest custom{{48000, core::ChannelLayout::kOther, 10, 0}, 0, false};
    EXPECT_EQ(custom.channel_count(), 10u);
}

audio::SupportedConfig range(std::uint16_t channels, std::uint32_t min, std::uint32_t max) {
    return {channels, min, max, std::nullopt, audio::SampleFormat::F32};
}

TEST(DeviceListTest, ListsNamesRatesAndChannelsOfTheBackendsHost) {
    audio::VirtualHost shared("ALSA"), jack("JACK");
    // Rates are gathered over both ranges and the larger channel count wins, which gives 44100,
    // 48000 and 96000 with 2 channels.
    shared.add_device({"Speakers", {range(2, 44100, 48000), range(1, 96000, 96000)}});
    // No expected rate lies within 8000 to 32000, so the rate list is empty, yet 2 channels are
    // reported for this mono device.
    shared.add_device({"Low", {range(1, 8000, 32000)}});
    auto unreadable = shared.add_device({"Broken", {range(8, 44100, 44100)}});
    // Without readable configs the device stays listed with 44100, 48000 and 2 channels; its 8
    // channels never show.
    unreadable.set_failures({.supported_configs = audio::Error{}});
    auto nameless = shared.add_device({"Nameless", {}});
    // A device whose name can't be read is left out of the list.
    nameless.set_failures({.name = audio::Error{}});
    // A repeated name is kept as its own entry, and since the default is matched by name, both
    // entries are marked as default.
    shared.add_device({"Speakers", {range(10, 192000, 192000)}});
    shared.set_default_device("Speakers");
    jack.add_device({"JACK server", {range(2, 48000, 48000)}});

    AudioSystem system;
    system.open_host = [shared, jack](OutputBackend backend) {
        return backend == OutputBackend::Asio ? jack.open() : shared.open();
    };
    const std::vector<OutputDeviceInfo> expected = {
        {"Speakers", true, {44100, 48000, 96000}, 2},
        {"Low", false, {}, 2},
        {"Broken", false, {44100, 48000}, 2},
        {"Speakers", true, {192000}, 10},
    };
    EXPECT_EQ(list_output_devices(system, OutputBackend::Shared), expected);
    EXPECT_EQ(list_output_devices(system, OutputBackend::WasapiExclusive), expected);
    EXPECT_EQ(list_output_devices(system, OutputBackend::Asio),
              (std::vector<OutputDeviceInfo>{{"JACK server", true, {48000}, 2}}));

    shared.set_listing_failure(audio::Error{});
    EXPECT_TRUE(list_output_devices(system, OutputBackend::Shared).empty());
    jack.set_open_failure(audio::Error{audio::ErrorKind::DeviceNotAvailable, "no server"});
    EXPECT_TRUE(list_output_devices(system, OutputBackend::Asio).empty());
}

TEST(BufferRangeTest, PeriodsOfTheNamedOrDefaultEndpoint) {
    audio::VirtualEndpoints endpoints;
    // Periods count 100 ns units, the default one first, and the range is in milliseconds from
    // minimum to default: 30'000 becomes 3 and 100'000 becomes 10.
    endpoints.add_endpoint({"Card", {}, {100'000, 30'000}});
    endpoints.add_endpoint({"USB", {}, {200'000, 25'000}});
    AudioSystem system;
    system.open_endpoints = [endpoints] { return endpoints.open(); };

    const auto exclusive = OutputBackend::WasapiExclusive;
    EXPECT_EQ(exclusive_buffer_range(system, exclusive, std::nullopt), (BufferRange{3, 10}));
    EXPECT_EQ(exclusive_buffer_range(system, exclusive, "USB"), (BufferRange{2.5, 20}));
    // A name that matches no endpoint exactly falls back to the default one, here Card.
    EXPECT_EQ(exclusive_buffer_range(system, exclusive, "usb"), (BufferRange{3, 10}));
    EXPECT_EQ(exclusive_buffer_range(system, exclusive, ""), (BufferRange{3, 10}));
    EXPECT_FALSE(exclusive_buffer_range(system, OutputBackend::Shared, "USB"));
    EXPECT_FALSE(exclusive_buffer_range(system, OutputBackend::Asio, std::nullopt));

    endpoints.set_default_failure(audio::EndpointError{"none", -19});
    EXPECT_FALSE(exclusive_buffer_range(system, exclusive, std::nullopt));
    // The default endpoint is still failing at this point, so the named lookup has nothing to fall
    // back on.
    endpoints.set_listing_failure(audio::EndpointError{"none", -19});
    EXPECT_FALSE(exclusive_buffer_range(system, exclusive, "USB"));
}

}  // namespace
}  // namespace kestu::output
