// Exclusive endpoints over ALSA PCMs, meant for the hardware PCMs (hw:CARD=X,DEV=N): the PCM is
// opened with resampling off, in exactly the format asked for, so nothing converts the samples.
// The device buffer is two periods; the buffer event is the PCM becoming able to take one whole
// period (snd_pcm_wait), and one buffer is one period.

#include <alsa/asoundlib.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio/alsa_pcm.hpp"
#include "platform/audio/endpoint.hpp"

namespace kestu::platform::audio {

namespace {

using alsa::HwParams;
using alsa::Pcm;

// Durations in this interface count 100 ns units, so ten million make a second and kDefaultPeriod
// is 100,000 / 10,000,000 = 0.01 s.
constexpr std::int64_t kUnitsPerSecond = 10'000'000;
constexpr std::int64_t kDefaultPeriod = 100'000;  // 10 ms, the usual default of an endpoint

// `code` is the negative errno value an ALSA call returned. It goes into the text through
// snd_strerror() and is kept as a number too, so callers can tell -EBUSY from -ENODEV without
// parsing the message.
EndpointError error_of(const char* what, int code) {
    return EndpointError{fmt::format("{}: {}", what, snd_strerror(code)), code};
}

EndpointError invalid(std::string what) {
    return EndpointError{std::move(what), -EINVAL};
}

// The ALSA sample format that holds `format` byte for byte, or why there is none.
EndpointResult<snd_pcm_format_t> alsa_format_of(const WaveFormat& format) {
    if (format.channels == 0 || format.samples_per_sec == 0) {
        return std::unexpected(invalid("channel count and rate must not be 0"));
    }
    const unsigned bits = format.bits_per_sample;
    // The derived fields must agree with the basic ones, because block_align later turns frame
    // counts into byte offsets in the staging buffer. For 2 channels of 16 bits at 48000 Hz,
    // block_align has to be 2 * 2 = 4 and the byte rate 48000 * 4 = 192000.
    if (bits == 0 || bits % 8 != 0 || format.block_align != format.channels * (bits / 8) ||
        format.avg_bytes_per_sec != format.samples_per_sec * format.block_align) {
        return std::unexpected(invalid("inconsistent block alignment or byte rate"));
    }
    bool is_float = false;
    // Plain tags have no separate count of valid bits, so the whole container counts as valid
    // unless the extensible case narrows it.
    unsigned valid = bits;
    switch (format.format_tag) {
        case kWaveFormatPcm:
            break;
        case kWaveFormatIeeeFloat:
            is_float = true;
            break;
        case kWaveFormatExtensible:
            // The valid bits, channel mask and sub-format of an extensible header take 2 + 4 + 16
            // = 22 bytes, so with a shorter extension those fields cannot be relied on.
            if (format.extension_size < 22) {
                return std::unexpected(invalid("extension too short"));
            }
            if (format.sub_format == SubFormat::None) {
                return std::unexpected(invalid("unknown sub-format"));
            }
            is_float = format.sub_format == SubFormat::IeeeFloat;
            valid = format.valid_bits_per_sample;
            if (valid == 0 || valid > bits) {
                return std::unexpected(invalid("invalid valid bits"));
            }
            // A mask names one speaker per channel, or none at all.
            if (format.channel_mask != 0 &&
                static_cast<unsigned>(std::popcount(format.channel_mask)) != format.channels) {
                return std::unexpected(invalid("channel mask does not match the channel count"));
            }
            break;
        default:
            return std::unexpected(invalid("unknown format tag"));
    }
    if (is_float) {
        if (valid != bits) {
            return std::unexpected(invalid("float samples use the whole container"));
        }
        if (bits == 32) {
            return SND_PCM_FORMAT_FLOAT_LE;
        }
        if (bits == 64) {
            return SND_PCM_FORMAT_FLOAT64_LE;
        }
        return std::unexpected(invalid("float samples are 32 or 64 bits"));
    }
    // Only the container size picks the integer format; `valid` has been range-checked but plays
    // no further part. 24 valid bits in a 32-bit container therefore give S32_LE, while a 24-bit
    // container gives the packed three-byte S24_3LE and not ALSA's four-byte S24_LE.
    switch (bits) {
        case 8:
            return SND_PCM_FORMAT_U8;
        case 16:
            return SND_PCM_FORMAT_S16_LE;
        case 24:
            return SND_PCM_FORMAT_S24_3LE;
        // Fewer valid bits sit in the high bits: the bytes are those of a 32-bit sample.
        case 32:
            return SND_PCM_FORMAT_S32_LE;
        default:
            return std::unexpected(invalid("integer samples are 8, 16, 24 or 32 bits"));
    }
}

// Restricts `params` to exactly `format`, with no resampling; the first refusal is the error.
EndpointResult<void> restrict_to(snd_pcm_t* pcm, snd_pcm_hw_params_t* params,
                                 const WaveFormat& format) {
    // The format is translated before `params` is touched, so a malformed one is refused without
    // any ALSA call on the configuration.
    const auto sample = alsa_format_of(format);
    if (!sample) {
        return std::unexpected(sample.error());
    }
    // This comes before the other restrictions so that the rate check below is made against what
    // the device itself can run at, not against rates a conversion layer could offer.
    int rc = snd_pcm_hw_params_set_rate_resample(pcm, params, 0);
    if (rc < 0) {
        return std::unexpected(error_of("Failed to switch resampling off", rc));
    }
    rc = snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (rc < 0) {
        return std::unexpected(error_of("Interleaved access is not supported", rc));
    }
    rc = snd_pcm_hw_params_set_format(pcm, params, *sample);
    if (rc < 0) {
        return std::unexpected(error_of("The sample format is not supported", rc));
    }
    rc = snd_pcm_hw_params_set_channels(pcm, params, format.channels);
    if (rc < 0) {
        return std::unexpected(error_of("The channel count is not supported", rc));
    }
    // The last argument, 0, asks for exactly this rate. The call fails where the "near" variant
    // would settle for a neighbouring rate and play at the wrong speed.
    rc = snd_pcm_hw_params_set_rate(pcm, params, format.samples_per_sec, 0);
    if (rc < 0) {
        return std::unexpected(error_of("The sample rate is not supported", rc));
    }
    return {};
}

// An opened PCM together with its configuration space. The query methods let it go out of scope
// when they return, while initialize() moves `pcm` out and keeps it.
struct Probe {
    Pcm pcm;
    HwParams params;
};

// Opens the PCM and fills `params` with every configuration it supports, which callers then narrow
// or query. Each call is a fresh open, which is why is_format_supported() and device_period()
// answer from stored state once the endpoint holds its own PCM.
EndpointResult<Probe> probe(const std::string& name) {
    // Non-blocking mode lets the open fail instead of waiting for a device somebody else holds. It
    // is also why release_buffer() must expect -EAGAIN, the answer to a non-blocking write when
    // the device buffer is full.
    auto pcm = alsa::open_playback(name, SND_PCM_NONBLOCK);
    if (!pcm) {
        return std::unexpected(error_of("Failed to open the device", pcm.error()));
    }
    HwParams params = alsa::new_hw_params();
    if (!params) {
        return std::unexpected(EndpointError{"out of memory", -ENOMEM});
    }
    if (const int rc = snd_pcm_hw_params_any(pcm->get(), params.get()); rc < 0) {
        return std::unexpected(error_of("Failed to read the hardware parameters", rc));
    }
    return Probe{std::move(*pcm), std::move(params)};
}

// The card and device a hardware name gives, before they are compared with a card's.
struct HardwareName {
    std::string card;  // an index or an id
    int device = 0;
};

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads an unsigned decimal of at most six digits; the largest result, 999999, fits an int, so the
// loop needs no overflow check. Empty text, signs and longer numbers give nullopt, and leading
// zeros are accepted, so "01" is 1.
std::optional<int> small_number(std::string_view text) {
    if (!all_digits(text) || text.size() > 6) {
        return std::nullopt;
    }
    int value = 0;
    for (const char c : text) {
        value = value * 10 + (c - '0');
    }
    return value;
}

// "hw:" followed by the card and the optional device, positional ("0,1") or by key
// ("CARD=PCH,DEV=1"); a value may stand in double quotes, as ALSA allows.
std::optional<HardwareName> parse_hardware_name(std::string_view name) {
    constexpr std::string_view kPrefix = "hw:";
    if (!name.starts_with(kPrefix)) {
        return std::nullopt;
    }
    name.remove_prefix(kPrefix.size());
    std::optional<std::string> card;
    std::optional<int> device;
    std::size_t position = 0;
    while (true) {
        // Without a further comma this is npos; substr() then takes the whole rest, and the same
        // value ends the loop below.
        const std::size_t comma = name.find(',');
        std::string_view argument = name.substr(0, comma);
        std::string_view key;
        if (const std::size_t equals = argument.find('='); equals != std::string_view::npos) {
            key = argument.substr(0, equals);
            argument.remove_prefix(equals + 1);
        } else if (position < 2) {
            key = position == 0 ? "CARD" : "DEV";
        } else {
            return std::nullopt;
        }
        // Arguments with a key count as positions too, so in "CARD=PCH,1" the bare 1 is the second
        // argument and becomes the device.
        ++position;
        // The length check keeps a lone quote character from being taken as both the opening and
        // the closing quote.
        if (argument.size() >= 2 && argument.front() == '"' && argument.back() == '"') {
            argument = argument.substr(1, argument.size() - 2);
        }
        if (key == "CARD" && !card && !argument.empty()) {
            card = std::string(argument);
        } else if (key == "DEV" && !device) {
            // An empty argument fails here as well, so a trailing comma as in "hw:0," makes the
            // whole name invalid.
            device = small_number(argument);
            if (!device) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        name.remove_prefix(comma + 1);
    }
    if (!card) {
        return std::nullopt;
    }
    return HardwareName{std::move(*card), device.value_or(0)};
}

// Builds the name from the card id, not the index. parse_hardware_name() reads this form back, so
// an endpoint made from a HardwareDevice can be found again by its own name.
std::string hardware_pcm_name(const HardwareDevice& device) {
    return fmt::format("hw:CARD={},DEV={}", device.card_id, device.device);
}

// One playback endpoint, in one of two states told apart by `pcm_`. Until initialize() succeeds,
// queries open the PCM briefly through probe() and the streaming methods fail; afterwards the
// endpoint holds the PCM until it is destroyed. While streaming, the caller waits with
// wait_for_buffer(), fills the span from get_buffer() and passes it on with release_buffer(),
// which copies it to the device.
class AlsaEndpoint final : public Endpoint {
  public:
    explicit AlsaEndpoint(std::string name) : name_(std::move(name)) {}
    explicit AlsaEndpoint(HardwareDevice hardware)
        : name_(hardware_pcm_name(hardware)), hardware_(std::move(hardware)) {}

    std::string description() const override {
        return hardware_ && !hardware_->description.empty() ? hardware_->description : name_;
    }

    // An endpoint opened by a plain PCM name has no `hardware_` and answers to nothing here, not
    // even to that name.
    bool answers_to(std::string_view name) const override {
        return hardware_ && names_hardware_device(name, *hardware_);
    }

    EndpointResult<EndpointCapabilities> capabilities(
        std::span<const std::uint32_t> rates) const override {
        auto device = probe(name_);
        if (!device) {
            return std::unexpected(device.error());
        }
        snd_pcm_t* pcm = device->pcm.get();
        snd_pcm_hw_params_t* params = device->params.get();
        // Rates the device converts to are not rates it plays.
        snd_pcm_hw_params_set_rate_resample(pcm, params, 0);
        EndpointCapabilities found;
        for (const std::uint32_t rate : rates) {
            // Testing leaves `params` unchanged, so each rate is judged on its own and the order
            // of `rates` does not matter. Setting a rate would narrow the space and rule out the
            // ones after it.
            if (snd_pcm_hw_params_test_rate(pcm, params, rate, 0) == 0) {
                found.rates.push_back(rate);
            }
        }
        unsigned channels = 0;
        if (snd_pcm_hw_params_get_channels_max(params, &channels) >= 0) {
            // Clamped first, because a PCM without a real channel limit may report a number that
            // would wrap when cut to 16 bits.
            found.max_channels = static_cast<std::uint16_t>(std::min(channels, 0xFFFFu));
        }
        return found;
    }

    ~AlsaEndpoint() override {
        // Discards what is still queued instead of playing it out. This runs before the member
        // `pcm_` is destroyed, so the handle is still valid.
        if (pcm_) {
            snd_pcm_drop(pcm_.get());
        }
    }

    EndpointResult<std::string> friendly_name() const override { return name_; }

    // Before initialize() this tries the format on a fresh probe and commits nothing. Afterwards
    // the only supported format is the one in use, and the device is not opened a second time.
    EndpointResult<void> is_format_supported(const WaveFormat& format) const override {
        if (pcm_) {
            if (format == format_) {
                return {};
            }
            return std::unexpected(
                EndpointError{"the endpoint is in use with another format", -EBUSY});
        }
        auto device = probe(name_);
        if (!device) {
            return std::unexpected(device.error());
        }
        return restrict_to(device->pcm.get(), device->params.get(), format);
    }

    EndpointResult<DevicePeriod> device_period() const override {
        if (pcm_) {
            return period_;
        }
        auto device = probe(name_);
        if (!device) {
            return std::unexpected(device.error());
        }
        return period_of(device->params.get());
    }

    // Opens the PCM, narrows it to the format, then to the period and the period count, installs
    // that and sets the software parameters. `periodicity` alone determines the buffer size. An
    // endpoint can be initialised only once.
    EndpointResult<void> initialize(const WaveFormat& format, std::int64_t buffer_duration,
                                    std::int64_t periodicity) override {
        if (pcm_) {
            return std::unexpected(EndpointError{"the endpoint is already initialised", -EBUSY});
        }
        if (periodicity <= 0 || buffer_duration <= 0) {
            return std::unexpected(invalid("buffer duration and period must be positive"));
        }
        auto device = probe(name_);
        if (!device) {
            return std::unexpected(device.error());
        }
        snd_pcm_t* pcm = device->pcm.get();
        snd_pcm_hw_params_t* params = device->params.get();
        // Read before restrict_to() narrows `params`, so the stored limits are those
        // device_period() reports for the unopened device, whatever the format.
        const DevicePeriod period = period_of(params);
        if (auto rc = restrict_to(pcm, params, format); !rc) {
            return std::unexpected(rc.error());
        }

        // The device buffer holds two periods: one playing while the other is filled.
        snd_pcm_uframes_t frames = static_cast<snd_pcm_uframes_t>(std::llround(
            static_cast<double>(periodicity) * format.samples_per_sec / kUnitsPerSecond));
        // A very short period can round to 0 frames, which is no valid period.
        frames = std::max<snd_pcm_uframes_t>(frames, 1);
        // Hardware rounds periods to its own granularity; buffer_size() tells the result.
        int dir = 0;
        int rc = snd_pcm_hw_params_set_period_size_near(pcm, params, &frames, &dir);
        if (rc < 0) {
            return std::unexpected(error_of("The period is not supported", rc));
        }
        unsigned periods = 2;
        rc = snd_pcm_hw_params_set_periods_near(pcm, params, &periods, &dir);
        if (rc < 0) {
            return std::unexpected(error_of("Two periods are not supported", rc));
        }
        // Installs the configuration and leaves the PCM prepared. The software parameters below
        // can only be set after this.
        rc = snd_pcm_hw_params(pcm, params);
        if (rc < 0) {
            return std::unexpected(error_of("Failed to set the hardware parameters", rc));
        }
        snd_pcm_uframes_t buffer = 0;
        // The sizes are read back from the installed configuration because the "near" calls may
        // have settled on others than those asked for; everything below counts with these.
        snd_pcm_hw_params_get_period_size(params, &frames, &dir);
        snd_pcm_hw_params_get_buffer_size(params, &buffer);

        alsa::SwParams sw = alsa::new_sw_params();
        if (!sw) {
            return std::unexpected(EndpointError{"out of memory", -ENOMEM});
        }
        rc = snd_pcm_sw_params_current(pcm, sw.get());
        if (rc >= 0) {
            // Makes snd_pcm_wait() report room only once a whole period is free, which
            // wait_for_buffer() relies on. From here `rc` carries the first failure past the
            // remaining steps to the one check below.
            rc = snd_pcm_sw_params_set_avail_min(pcm, sw.get(), frames);
        }
        // The device starts with the first period, so that short tails are played too.
        if (rc >= 0) {
            rc = snd_pcm_sw_params_set_start_threshold(pcm, sw.get(), frames);
        }
        if (rc >= 0) {
            rc = snd_pcm_sw_params(pcm, sw.get());
        }
        if (rc < 0) {
            return std::unexpected(error_of("Failed to set the software parameters", rc));
        }

        // Members are set only after the last ALSA call has succeeded. An initialize() that
        // returned an error leaves `pcm_` empty, so the endpoint still counts as uninitialised and
        // another format can be tried.
        pcm_ = std::move(device->pcm);
        format_ = format;
        period_ = period;
        period_frames_ = static_cast<std::uint32_t>(frames);
        device_frames_ = static_cast<std::uint32_t>(buffer);
        // Room for one period: 480 frames of 4 bytes take 1920 bytes.
        staging_.assign(std::size_t{period_frames_} * format.block_align, std::byte{0});
        started_ = false;
        return {};
    }

    // Reports one period, not the two the device buffer is meant to hold, since get_buffer() and
    // release_buffer() accept at most one period at a time.
    EndpointResult<std::uint32_t> buffer_size() const override {
        if (!pcm_) {
            return std::unexpected(not_initialized());
        }
        return period_frames_;
    }

    // Tells how much of one period cannot be written yet. Although const, it changes the device's
    // state after an underrun, because the PCM has to be recovered before it accepts data again.
    EndpointResult<std::uint32_t> padding() const override {
        if (!pcm_) {
            return std::unexpected(not_initialized());
        }
        snd_pcm_sframes_t avail = snd_pcm_avail(pcm_.get());
        if (avail == -EPIPE || avail == -ESTRPIPE) {
            // An underrun: the device has played everything it held.
            if (const int rc = snd_pcm_recover(pcm_.get(), static_cast<int>(avail), 1); rc < 0) {
                return std::unexpected(error_of("Failed to recover from an underrun", rc));
            }
            return 0u;
        }
        if (avail < 0) {
            return std::unexpected(
                error_of("Failed to read the device position", static_cast<int>(avail)));
        }
        // The room for one more period is what a buffer event promises.
        const auto room =
            std::min<snd_pcm_uframes_t>(static_cast<snd_pcm_uframes_t>(avail), period_frames_);
        return period_frames_ - static_cast<std::uint32_t>(room);
    }

    WaitResult wait_for_buffer(std::chrono::milliseconds timeout) override {
        if (!pcm_) {
            return WaitResult::Failed;
        }
        // snd_pcm_wait() could return at once for a prepared PCM with free room, so without this
        // check a stopped endpoint would seem to signal.
        if (!started_) {
            // A stopped endpoint never signals; the caller's wait runs its course.
            std::this_thread::sleep_for(timeout);
            return WaitResult::Timeout;
        }
        const int rc = snd_pcm_wait(pcm_.get(), static_cast<int>(timeout.count()));
        if (rc > 0) {
            return WaitResult::Signalled;
        }
        if (rc == 0) {
            return WaitResult::Timeout;
        }
        // Recovery leaves the PCM ready to take data, so the caller is told to write. Reporting a
        // failure here would end a stream that merely ran late.
        if ((rc == -EPIPE || rc == -ESTRPIPE) && snd_pcm_recover(pcm_.get(), rc, 1) == 0) {
            return WaitResult::Signalled;  // after an underrun the whole buffer is free
        }
        return WaitResult::Failed;
    }

    // Hands out the start of the staging buffer; nothing reaches the device until
    // release_buffer(). Every call returns the same memory, still holding the previous contents,
    // so the caller must fill all the frames it releases. The buffer is never resized after
    // initialize(), so the pointer stays valid while the endpoint lives.
    EndpointResult<std::span<std::byte>> get_buffer(std::uint32_t frames) override {
        if (!pcm_) {
            return std::unexpected(not_initialized());
        }
        if (frames > period_frames_) {
            return std::unexpected(invalid("buffer too large"));
        }
        return std::span<std::byte>(staging_.data(), std::size_t{frames} * format_.block_align);
    }

    // Writes the first `frames` frames of the staging buffer and returns once the device has taken
    // them all or an error cannot be recovered. Zero frames write nothing and succeed.
    EndpointResult<void> release_buffer(std::uint32_t frames) override {
        if (!pcm_) {
            return std::unexpected(not_initialized());
        }
        if (frames > period_frames_) {
            return std::unexpected(invalid("buffer too large"));
        }
        std::uint32_t done = 0;
        while (done < frames) {
            // A write may take only part of the data. If 200 of 480 frames were accepted and a
            // frame has 4 bytes, the next write starts at byte 800 with 280 frames left.
            const snd_pcm_sframes_t written = snd_pcm_writei(
                pcm_.get(), staging_.data() + std::size_t{done} * format_.block_align,
                frames - done);
            if (written >= 0) {
                done += static_cast<std::uint32_t>(written);
                continue;
            }
            const int code = static_cast<int>(written);
            if (code == -EAGAIN) {
                // The device buffer is full; waiting up to 100 ms for room keeps the loop from
                // spinning.
                snd_pcm_wait(pcm_.get(), 100);
                continue;
            }
            if ((code == -EPIPE || code == -ESTRPIPE || code == -EINTR) &&
                snd_pcm_recover(pcm_.get(), code, 1) == 0) {
                // `done` is unchanged, so the retry continues with the first frame the device has
                // not accepted.
                continue;
            }
            return std::unexpected(error_of("Failed to write to the device", code));
        }
        return {};
    }

    EndpointResult<void> start() override {
        if (!pcm_) {
            return std::unexpected(not_initialized());
        }
        snd_pcm_t* pcm = pcm_.get();
        // Taken before make_ready(), so the test below sees the state the caller left the PCM in.
        const snd_pcm_state_t state = snd_pcm_state(pcm);
        int rc = alsa::make_ready(pcm, state);
        // Frames written while stopped play at once; otherwise the first period starts it.
        if (state == SND_PCM_STATE_PREPARED &&
            snd_pcm_avail(pcm) < static_cast<snd_pcm_sframes_t>(device_frames_)) {
            rc = snd_pcm_start(pcm);
        }
        if (rc < 0) {
            return std::unexpected(error_of("Failed to start the device", rc));
        }
        started_ = true;
        return {};
    }

    EndpointResult<void> stop() override {
        if (!pcm_) {
            return std::unexpected(not_initialized());
        }
        // Cleared before the ALSA call, so even if that fails wait_for_buffer() no longer waits on
        // the device and reset() is allowed.
        started_ = false;
        // ALSA has no stop that keeps the buffer without hardware pause; what the device held is
        // dropped here rather than at reset().
        if (const int rc = alsa::drop_and_prepare(pcm_.get()); rc < 0) {
            return std::unexpected(error_of("Failed to stop the device", rc));
        }
        return {};
    }

    // Discards frames written since stop(). A running stream is refused, since dropping would cut
    // off what is playing.
    EndpointResult<void> reset() override {
        if (!pcm_) {
            return std::unexpected(not_initialized());
        }
        if (started_) {
            return std::unexpected(EndpointError{"the stream is not stopped", -EBUSY});
        }
        if (const int rc = alsa::drop_and_prepare(pcm_.get()); rc < 0) {
            return std::unexpected(error_of("Failed to reset the device", rc));
        }
        return {};
    }

  private:
    static EndpointError not_initialized() {
        return EndpointError{"the endpoint is not initialised", -EBADFD};
    }

    // The shortest period the device allows, and 10 ms within its limits as the default.
    static DevicePeriod period_of(const snd_pcm_hw_params_t* params) {
        unsigned min_us = 0;
        unsigned max_us = 0;
        int dir = 0;
        snd_pcm_hw_params_get_period_time_min(params, &min_us, &dir);
        if (snd_pcm_hw_params_get_period_time_max(params, &max_us, &dir) < 0 || max_us == 0) {
            max_us = 1'000'000;
        }
        const std::int64_t minimum = std::int64_t{min_us} * 10;
        // std::clamp() requires the lower bound not to exceed the upper one, so the maximum is
        // raised to the minimum if need be.
        const std::int64_t maximum = std::max(std::int64_t{max_us} * 10, minimum);
        return DevicePeriod{std::clamp(kDefaultPeriod, minimum, maximum), minimum};
    }

    // Must stay declared before `hardware_`: members are initialised in this order, and one
    // constructor builds the name from its argument before moving that argument into `hardware_`.
    std::string name_;
    std::optional<HardwareDevice> hardware_;  // for a device of a sound card
    Pcm pcm_;  // set by initialize()
    // This and the sizes below mean something only while `pcm_` is set.
    WaveFormat format_;
    DevicePeriod period_;
    std::uint32_t period_frames_ = 0;
    std::uint32_t device_frames_ = 0;
    std::vector<std::byte> staging_;
    bool started_ = false;
};

// Turns the device list supplied by `devices_` into endpoints. The function is called anew for
// each request, so the result follows its current answer, and no PCM is opened here.
class AlsaEnumerator final : public EndpointEnumerator {
  public:
    explicit AlsaEnumerator(std::function<std::vector<HardwareDevice>()> devices)
        : devices_(std::move(devices)) {}

    EndpointResult<std::vector<std::unique_ptr<Endpoint>>> endpoints() override {
        std::vector<std::unique_ptr<Endpoint>> out;
        for (HardwareDevice& device : devices_()) {
            out.push_back(std::make_unique<AlsaEndpoint>(std::move(device)));
        }
        return out;
    }

    EndpointResult<std::unique_ptr<Endpoint>> default_endpoint() override {
        auto list = endpoints();
        if (!list) {
            return std::unexpected(list.error());
        }
        // The default is the first device in the list's order, so whoever supplies the list
        // decides it. An empty list is an error here but a valid result of endpoints().
        if (list->empty()) {
            return std::unexpected(EndpointError{"no sound card has a playback device", -ENODEV});
        }
        return std::move(list->front());
    }

  private:
    std::function<std::vector<HardwareDevice>()> devices_;
};

}  // namespace

// Walks all sound cards and the PCM devices of each through the control interface, so no PCM has
// to be opened and devices in use are listed too. Cards that cannot be opened or queried are left
// out without an error.
std::vector<HardwareDevice> alsa_hardware_devices() {
    alsa::quiet_library_errors();
    std::vector<HardwareDevice> out;
    // ALSA's iteration starts from -1 and yields -1 again after the last card; the device loop
    // below works the same way.
    int card = -1;
    while (snd_card_next(&card) >= 0 && card >= 0) {
        snd_ctl_t* ctl = nullptr;
        if (snd_ctl_open(&ctl, fmt::format("hw:{}", card).c_str(), 0) < 0) {
            continue;
        }
        snd_ctl_card_info_t* info = nullptr;
        snd_ctl_card_info_alloca(&info);
        if (snd_ctl_card_info(ctl, info) >= 0) {
            const std::string id = snd_ctl_card_info_get_id(info);
            const std::string card_name = snd_ctl_card_info_get_name(info);
            snd_pcm_info_t* pcm_info = nullptr;
            snd_pcm_info_alloca(&pcm_info);
            int device = -1;
            while (snd_ctl_pcm_next_device(ctl, &device) >= 0 && device >= 0) {
                // The device, subdevice and stream choose what snd_ctl_pcm_info() looks up. Asking
                // for the playback stream makes it fail for a device without one.
                snd_pcm_info_set_device(pcm_info, static_cast<unsigned>(device));
                snd_pcm_info_set_subdevice(pcm_info, 0);
                snd_pcm_info_set_stream(pcm_info, SND_PCM_STREAM_PLAYBACK);
                if (snd_ctl_pcm_info(ctl, pcm_info) < 0) {
                    continue;  // capture only
                }
                // As ALSA's own device hints describe a hw: device.
                const std::string pcm_name = snd_pcm_info_get_name(pcm_info);
                out.push_back(HardwareDevice{card, id, device,
                                             pcm_name.empty() ? card_name
                                                              : card_name + ", " + pcm_name});
            }
        }
        snd_ctl_close(ctl);
    }
    return out;
}

// A missing device in the name means 0, so "hw:1" matches card 1 only with device 0. The card may
// be given by index or by id, and the id comparison is case-sensitive.
bool names_hardware_device(std::string_view name, const HardwareDevice& device) {
    const std::optional<HardwareName> parsed = parse_hardware_name(name);
    if (!parsed || parsed->device != device.device) {
        return false;
    }
    // A card given as up to six digits is compared as an index only, never as an id.
    if (const std::optional<int> index = small_number(parsed->card)) {
        return *index == device.card;
    }
    return parsed->card == device.card_id;
}

std::unique_ptr<EndpointEnumerator> alsa_endpoints(
    std::function<std::vector<HardwareDevice>()> devices) {
    return std::make_unique<AlsaEnumerator>(std::move(devices));
}

// Only stores the name. The PCM is first opened by a query or by initialize(), so a name that does
// not exist shows up as an error there and not here.
std::unique_ptr<Endpoint> open_alsa_endpoint(std::string pcm_name) {
    return std::make_unique<AlsaEndpoint>(std::move(pcm_name));
}

}  // namespace kestu::platform::audio
