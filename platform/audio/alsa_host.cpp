// The ALSA host: every playback PCM the ALSA configuration offers ("default", plug-in PCMs such as
// pulse, pipewire, file or null, and the hardware PCMs hw: and plughw: of each card), with
// streams run by a thread of our own that writes period after period.

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "platform/audio/alsa_pcm.hpp"
#include "platform/audio/host.hpp"
#include "platform/audio/stream_request.hpp"
#include "platform/thread_priority.hpp"

namespace kestu::platform::audio {

namespace {

using alsa::HwParams;
using alsa::Pcm;

constexpr std::string_view kLogTarget = "kestu_platform::audio::alsa";

// A drain gives up on a device that has taken no sample for this long.
constexpr int kDrainStallMs = 2000;
// A drain that follows the device's delay reads it again after at most this long (sooner when
// less is left, so the drain still ends as the delay runs out).
constexpr int kDrainStepMs = 50;
// Recoveries from underruns in a row, without a write taking frames between them, after which
// the device counts as gone.
constexpr int kMaxRecoveries = 8;
// A stream thread that has waited this long for room asks the device whether it still works.
constexpr int kStallCheckMs = 100;
// A device not yet started is given no silence ahead of the music: while the data callback has
// none to give, the thread asks again after this long.
constexpr int kNothingYetWaitMs = 2;

// Channel counts above this are not listed one by one: plug-in PCMs accept any count.
constexpr unsigned kMaxListedChannels = 32;

// The rates tested when a device reports a range, to tell a continuous range from a few rates.
constexpr unsigned kProbeRates[] = {5512,  8000,  11025, 16000,  22050,  32000,  44100, 48000,
                                    64000, 88200, 96000, 176400, 192000, 352800, 384000};

std::uint32_t clamp_u32(unsigned long value) {
    return static_cast<std::uint32_t>(
        std::min<unsigned long>(value, std::numeric_limits<std::uint32_t>::max()));
}

std::uint16_t clamp_u16(unsigned value) {
    return static_cast<std::uint16_t>(std::min<unsigned>(value, 0xFFFF));
}

// ---- Device names ------------------------------------------------------------------------------

// The PCM names that the configuration offers, without duplicates: first those that carry a
// hint (cards and plug-ins that announce themselves), then every other PCM definition that needs
// no arguments.
std::vector<std::string> candidate_names() {
    alsa::quiet_library_errors();
    std::vector<std::string> names;
    auto add = [&](std::string name) {
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(std::move(name));
        }
    };

    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) == 0) {
        for (void** hint = hints; *hint != nullptr; ++hint) {
            char* name = snd_device_name_get_hint(*hint, "NAME");
            char* direction = snd_device_name_get_hint(*hint, "IOID");
            // No IOID means both directions.
            if (name != nullptr &&
                (direction == nullptr || std::strcmp(direction, "Output") == 0)) {
                add(name);
            }
            std::free(name);
            std::free(direction);
        }
        snd_device_name_free_hint(hints);
    }

    snd_config_t* top = nullptr;
    if (snd_config_update_ref(&top) >= 0) {
        snd_config_t* pcms = nullptr;
        if (snd_config_search(top, "pcm", &pcms) >= 0) {
            snd_config_iterator_t it;
            snd_config_iterator_t next;
            snd_config_for_each(it, next, pcms) {
                snd_config_t* entry = snd_config_iterator_entry(it);
                const char* id = nullptr;
                snd_config_t* args = nullptr;
                if (snd_config_get_id(entry, &id) < 0 || id == nullptr) {
                    continue;
                }
                if (snd_config_search(entry, "@args", &args) >= 0) {
                    continue;
                }
                add(id);
            }
        }
        snd_config_unref(top);
    }
    return names;
}

// Whether `name` can be opened for playback right now.
bool opens(const std::string& name) {
    return alsa::open_playback(name, SND_PCM_NONBLOCK).has_value();
}

// ---- Capabilities ------------------------------------------------------------------------------

struct Probe {
    Pcm owned;  // opened for the probe alone
    snd_pcm_t* pcm = nullptr;
    HwParams any;
};

// The PCM's whole configuration space, on `kept` when the device holds its PCM open (a sound
// server's plug-in connects to its server at each open), else on a PCM opened for it.
Result<Probe> probe(const std::string& name, snd_pcm_t* kept) {
    Probe probe;
    probe.pcm = kept;
    if (kept == nullptr) {
        auto pcm = alsa::open_playback(name, SND_PCM_NONBLOCK);
        if (!pcm) {
            return std::unexpected(alsa::to_error("Failed to open the PCM", pcm.error()));
        }
        probe.owned = std::move(*pcm);
        probe.pcm = probe.owned.get();
    }
    probe.any = alsa::new_hw_params();
    if (!probe.any) {
        return std::unexpected(Error{ErrorKind::BackendSpecific, "out of memory"});
    }
    if (const int rc = snd_pcm_hw_params_any(probe.pcm, probe.any.get()); rc < 0) {
        return std::unexpected(alsa::to_error("Failed to read the hardware parameters", rc));
    }
    return probe;
}

HwParams copy_of(const snd_pcm_hw_params_t* params) {
    HwParams copy = alsa::new_hw_params();
    if (copy) {
        snd_pcm_hw_params_copy(copy.get(), params);
    }
    return copy;
}

std::optional<BufferSizeRange> buffer_range(const snd_pcm_hw_params_t* params) {
    snd_pcm_uframes_t min = 0;
    snd_pcm_uframes_t max = 0;
    if (snd_pcm_hw_params_get_buffer_size_min(params, &min) < 0 ||
        snd_pcm_hw_params_get_buffer_size_max(params, &max) < 0) {
        return std::nullopt;
    }
    return BufferSizeRange{clamp_u32(min), clamp_u32(max)};
}

Result<std::vector<SupportedConfig>> supported_configs(const std::string& name,
                                                       snd_pcm_t* kept) {
    auto device = probe(name, kept);
    if (!device) {
        return std::unexpected(device.error());
    }
    snd_pcm_t* pcm = device->pcm;
    std::vector<SupportedConfig> configs;
    for (SampleFormat format : kAllSampleFormats) {
        const auto alsa_format = alsa::to_alsa(format);
        if (!alsa_format ||
            snd_pcm_hw_params_test_format(pcm, device->any.get(), *alsa_format) != 0) {
            continue;
        }
        HwParams with_format = copy_of(device->any.get());
        if (!with_format ||
            snd_pcm_hw_params_set_format(pcm, with_format.get(), *alsa_format) < 0) {
            continue;
        }
        unsigned min_channels = 0;
        unsigned max_channels = 0;
        snd_pcm_hw_params_get_channels_min(with_format.get(), &min_channels);
        snd_pcm_hw_params_get_channels_max(with_format.get(), &max_channels);
        max_channels = std::min(max_channels, kMaxListedChannels);
        for (unsigned channels = std::max(min_channels, 1u); channels <= max_channels; ++channels) {
            HwParams params = copy_of(with_format.get());
            if (!params || snd_pcm_hw_params_set_channels(pcm, params.get(), channels) < 0) {
                continue;
            }
            unsigned min_rate = 0;
            unsigned max_rate = 0;
            int dir = 0;
            snd_pcm_hw_params_get_rate_min(params.get(), &min_rate, &dir);
            snd_pcm_hw_params_get_rate_max(params.get(), &max_rate, &dir);
            const auto buffers = buffer_range(params.get());
            auto add = [&](unsigned low, unsigned high) {
                configs.push_back(SupportedConfig{clamp_u16(channels), low, high, buffers, format});
            };
            if (min_rate == max_rate) {
                add(min_rate, max_rate);
                continue;
            }
            std::vector<unsigned> passing;
            std::size_t in_range = 0;
            for (unsigned rate : kProbeRates) {
                if (rate < min_rate || rate > max_rate) {
                    continue;
                }
                ++in_range;
                if (snd_pcm_hw_params_test_rate(pcm, params.get(), rate, 0) == 0) {
                    passing.push_back(rate);
                }
            }
            if (passing.size() == in_range) {
                add(min_rate, max_rate);  // continuous, as far as the probe can tell
            } else {
                for (unsigned rate : passing) {
                    add(rate, rate);
                }
            }
        }
    }
    return configs;
}

Result<DefaultConfig> default_config(const std::string& name, snd_pcm_t* kept) {
    auto device = probe(name, kept);
    if (!device) {
        return std::unexpected(device.error());
    }
    snd_pcm_t* pcm = device->pcm;
    snd_pcm_hw_params_t* params = device->any.get();

    std::optional<SampleFormat> chosen;
    const SampleFormat preferred[] = {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32};
    for (SampleFormat format : preferred) {
        if (snd_pcm_hw_params_test_format(pcm, params, *alsa::to_alsa(format)) == 0) {
            chosen = format;
            break;
        }
    }
    for (SampleFormat format : kAllSampleFormats) {
        if (chosen) {
            break;
        }
        const auto alsa_format = alsa::to_alsa(format);
        if (alsa_format && snd_pcm_hw_params_test_format(pcm, params, *alsa_format) == 0) {
            chosen = format;
        }
    }
    if (!chosen) {
        return std::unexpected(
            Error{ErrorKind::ConfigNotSupported, "the device offers no known sample format"});
    }
    snd_pcm_hw_params_set_format(pcm, params, *alsa::to_alsa(*chosen));

    unsigned channels = 2;
    if (snd_pcm_hw_params_test_channels(pcm, params, channels) != 0) {
        snd_pcm_hw_params_get_channels_min(params, &channels);
    }
    if (snd_pcm_hw_params_set_channels(pcm, params, channels) < 0) {
        return std::unexpected(
            Error{ErrorKind::ConfigNotSupported, "the device offers no channel count"});
    }
    unsigned rate = 48000;
    if (snd_pcm_hw_params_test_rate(pcm, params, 48000, 0) != 0) {
        rate = 44100;
        if (snd_pcm_hw_params_test_rate(pcm, params, 44100, 0) != 0) {
            rate = 48000;
            int dir = 0;
            if (const int rc = snd_pcm_hw_params_set_rate_near(pcm, params, &rate, &dir); rc < 0) {
                return std::unexpected(alsa::to_error("Failed to choose a sample rate", rc));
            }
        }
    }
    return DefaultConfig{clamp_u16(channels), rate, *chosen, buffer_range(params)};
}

// ---- Streams -----------------------------------------------------------------------------------

// A stream: one PCM and the thread that feeds it. Control calls (play, pause, destruction) are
// handed to the thread, which alone touches the PCM, and wait for its answer.
class AlsaStream final : public Stream {
  public:
    enum class Command { None, Play, Pause, Drain, Flush, Quit };

    AlsaStream(Pcm pcm, std::uint32_t block_frames, std::uint16_t channels, SampleFormat format,
               std::uint32_t rate, DataCallback data, ErrorCallback error, int wake_fd,
               bool drain_by_delay)
        : pcm_(std::move(pcm)),
          block_frames_(block_frames),
          rate_(rate),
          channels_(channels),
          format_(format),
          frame_bytes_(channels * sample_format_bytes(format)),
          data_(std::move(data)),
          error_(std::move(error)),
          wake_fd_(wake_fd),
          drain_by_delay_(drain_by_delay) {
        if (HwParams current = alsa::new_hw_params();
            current && snd_pcm_hw_params_current(pcm_.get(), current.get()) >= 0) {
            can_pause_ = snd_pcm_hw_params_can_pause(current.get()) != 0;
            snd_pcm_uframes_t buffer = 0;
            if (snd_pcm_hw_params_get_buffer_size(current.get(), &buffer) >= 0) {
                buffer_frames_ = snd_pcm_sframes_t(buffer);
            }
        }
        block_.assign(std::size_t{block_frames_} * frame_bytes_, std::byte{0});
        thread_ = std::thread([this] { run(); });
    }

    ~AlsaStream() override {
        send(Command::Quit);
        thread_.join();
        snd_pcm_drop(pcm_.get());
        ::close(wake_fd_);
    }

    Result<void> play() override { return send(Command::Play); }
    Result<void> pause() override { return send(Command::Pause); }
    Result<void> drain() override { return send(Command::Drain); }
    Result<void> flush() override { return send(Command::Flush); }

    std::uint64_t delay_frames() const override {
        // Published by the stream thread after each write; while the device runs it has played
        // on since.
        for (;;) {
            const std::int64_t stamp = delay_stamp_ns_.load(std::memory_order_acquire);
            const std::int64_t frames = delay_.load(std::memory_order_acquire);
            if (delay_stamp_ns_.load(std::memory_order_acquire) != stamp) {
                continue;
            }
            if (stamp <= 0) {  // standing still: paused, or not started
                return std::uint64_t(std::max<std::int64_t>(frames, 0));
            }
            const std::int64_t since = std::max<std::int64_t>(now_ns() - stamp, 0);
            const std::int64_t played = since * std::int64_t(rate_) / 1'000'000'000;
            return std::uint64_t(std::max<std::int64_t>(frames - played, 0));
        }
    }

  private:
    // Hands `command` to the stream thread and waits until it has carried it out.
    Result<void> send(Command command) {
        std::unique_lock lock(mutex_);
        if (failure_ && command != Command::Quit) {
            return std::unexpected(*failure_);
        }
        command_ = command;
        const std::uint64_t ticket = ++sent_;
        command_pending_.store(true, std::memory_order_release);
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
        cv_.notify_all();
        cv_.wait(lock, [&] { return done_ >= ticket; });
        if (result_) {
            return std::unexpected(*result_);
        }
        return {};
    }

    // Carries out the pending command; answers false when the thread is to end.
    bool take_command(std::unique_lock<std::mutex>& lock) {
        cv_.wait(lock, [&] { return command_ != Command::None || playing_; });
        if (command_ == Command::None) {
            return true;
        }
        const Command command = std::exchange(command_, Command::None);
        command_pending_.store(false, std::memory_order_relaxed);
        std::uint64_t drained = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &drained, sizeof drained);
        result_.reset();
        if (command == Command::Play) {
            if (failure_) {
                result_ = failure_;
            } else if (auto rc = start_device(); !rc) {
                result_ = rc.error();
            } else {
                playing_ = true;
            }
        } else if (command == Command::Pause) {
            if (auto rc = stop_device(); !rc) {
                result_ = rc.error();
            }
            playing_ = false;
            publish_delay();
        } else if (command == Command::Drain) {
            if (failure_) {
                result_ = failure_;
            } else if (playing_) {
                // Answered by run() once the device has played out; the rest of the current
                // block goes to it first.
                draining_ = true;
                return true;
            }
        } else if (command == Command::Flush) {
            if (failure_) {
                result_ = failure_;
            } else if (const int rc = alsa::drop_and_prepare(pcm_.get()); rc < 0) {
                result_ = alsa::to_error("Failed to flush the stream", rc);
            }
            // The rest of the block is dropped too; a playing stream asks for the next one and
            // starts the device again once it is given music.
            offset_ = block_frames_;
            publish_delay();
        } else if (command == Command::Quit) {
            playing_ = false;
        }
        done_ = sent_;
        cv_.notify_all();
        return command != Command::Quit;
    }

    Result<void> start_device() {
        snd_pcm_t* pcm = pcm_.get();
        const snd_pcm_state_t state = snd_pcm_state(pcm);
        const int rc =
            state == SND_PCM_STATE_PAUSED ? snd_pcm_pause(pcm, 0) : alsa::make_ready(pcm, state);
        if (rc < 0) {
            return std::unexpected(alsa::to_error("Failed to start the stream", rc));
        }
        return {};
    }

    Result<void> stop_device() {
        snd_pcm_t* pcm = pcm_.get();
        const snd_pcm_state_t state = snd_pcm_state(pcm);
        if (state == SND_PCM_STATE_DISCONNECTED) {
            return std::unexpected(alsa::to_error("Failed to pause the stream", -ENODEV));
        }
        if (state == SND_PCM_STATE_RUNNING && can_pause_ && snd_pcm_pause(pcm, 1) == 0) {
            return {};
        }
        if (state == SND_PCM_STATE_RUNNING || state == SND_PCM_STATE_PREPARED ||
            state == SND_PCM_STATE_XRUN) {
            // Without hardware pause, stopping discards what the device still holds.
            if (const int rc = snd_pcm_drop(pcm); rc < 0) {
                return std::unexpected(alsa::to_error("Failed to pause the stream", rc));
            }
        }
        return {};
    }

    void fail(int code) {
        const Error error = alsa::to_error("Failed to write to the device", code);
        error_(error);
        std::lock_guard lock(mutex_);
        failure_ = error;
        playing_ = false;
        if (draining_) {
            draining_ = false;
            result_ = error;
            done_ = sent_;
            cv_.notify_all();
        }
    }

    // The drain asked for, now that every sample given to the stream is in the device: blocks
    // until the device has played it all, then leaves the stream stopped (play() prepares it
    // again).
    void finish_drain() {
        snd_pcm_t* pcm = pcm_.get();
        int rc = 0;
        if (drain_by_delay_) {
            rc = play_out_by_delay();
        } else {
            snd_pcm_nonblock(pcm, 0);
            rc = snd_pcm_drain(pcm);
            snd_pcm_nonblock(pcm, 1);
        }
        std::lock_guard lock(mutex_);
        draining_ = false;
        playing_ = false;
        if (rc < 0 && rc != -EPIPE) {  // an underrun at the very end has played everything too
            result_ = alsa::to_error("Failed to drain the stream", rc);
        }
        done_ = sent_;
        cv_.notify_all();
    }

    // PulseAudio's plug-in answers a drain only once its server has seen the stream run dry and
    // told it so: 280 ms after the last sample reached the sink with 100 ms periods, all of it
    // silence between two tracks. Its delay counts down what the server and the sink still hold,
    // so the stream waits for that to reach nothing and then drops what is left, which is no
    // more than silence. Just after a start the delay reads 0 until the server's first timing
    // report: what the server has not yet taken from the buffer is waited for too. A delay that
    // stops counting down fails the drain, as a stalled device does.
    int play_out_by_delay() {
        snd_pcm_t* pcm = pcm_.get();
        snd_pcm_sframes_t last = -1;
        int still_ms = 0;
        for (;;) {
            snd_pcm_sframes_t delay = 0;
            const int rc = snd_pcm_delay(pcm, &delay);
            const snd_pcm_sframes_t avail = rc < 0 ? rc : snd_pcm_avail(pcm);
            if (rc < 0 || avail < 0) {
                if ((rc < 0 ? rc : avail) != -EPIPE) {  // an underrun: everything has played
                    return rc < 0 ? rc : int(avail);
                }
                break;
            }
            delay = std::max(delay, buffer_frames_ - avail);
            const snd_pcm_state_t state = snd_pcm_state(pcm);
            if (delay > 0 && state == SND_PCM_STATE_PREPARED) {
                // A track shorter than the device buffer never reached the start threshold.
                if (const int rc = snd_pcm_start(pcm); rc < 0) {
                    return rc;
                }
                continue;
            }
            if (delay <= 0 || state != SND_PCM_STATE_RUNNING) {
                break;
            }
            const auto left_ms = std::int64_t(delay) * 1000 / std::int64_t(rate_) + 1;
            const auto step_ms = int(std::min<std::int64_t>(left_ms, kDrainStepMs));
            // Time the delay has stood still, counted in what was slept: a short step near the
            // end must not run out the bound early.
            still_ms = delay == last ? still_ms + step_ms : 0;
            if (still_ms >= kDrainStallMs) {
                return -ETIMEDOUT;
            }
            last = delay;
            std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
        }
        return snd_pcm_drop(pcm);
    }

    void run() {
        pthread_setname_np(pthread_self(), "kestu-alsa-out");
        // The thread that feeds the device runs at the decoding audio thread's real-time priority where
        // the system allows it: at normal priority a busy machine starved it past what the
        // device buffer holds (a gap in the music). Refused, it plays on as it is.
        auto priority = raise_to_realtime();
        if (!priority) {
            KLOG_DEBUG(kLogTarget, "ALSA stream thread keeps normal priority: {}", priority.error());
        }
        for (;;) {
            if (!draining_ && (command_pending_.load(std::memory_order_acquire) || !playing_)) {
                std::unique_lock lock(mutex_);
                if (!take_command(lock)) {
                    return;
                }
                continue;
            }
            if (offset_ == block_frames_) {
                if (draining_) {
                    finish_drain();
                    continue;
                }
                const bool prepared = snd_pcm_state(pcm_.get()) == SND_PCM_STATE_PREPARED;
                const OutputBuffer buffer{block_.data(), block_frames_, channels_, format_,
                                          prepared};
                data_(buffer);
                if (buffer.nothing_yet && prepared) {
                    // Not started yet: the device starts with the first music, not with silence
                    // played ahead of it.
                    wait_for_command(kNothingYetWaitMs);
                    continue;
                }
                offset_ = 0;
            }
            const snd_pcm_sframes_t written = snd_pcm_writei(
                pcm_.get(), block_.data() + offset_ * frame_bytes_, block_frames_ - offset_);
            int code = written < 0 ? static_cast<int>(written) : 0;
            if (written >= 0) {
                offset_ += static_cast<std::size_t>(written);
                recoveries_ = written > 0 ? 0 : recoveries_;
                if (written > 0) {
                    publish_delay();
                }
                continue;
            }
            if (code == -EAGAIN) {
                code = wait_for_room();
                if (code == 0) {
                    continue;
                }
            }
            // An underrun is recovered from; but PipeWire's plug-in, once its server has gone,
            // answers every write with an underrun and every recovery with success, which
            // would "play" the rest of the track into nothing.
            if ((code == -EPIPE || code == -ESTRPIPE || code == -EINTR) &&
                ++recoveries_ <= kMaxRecoveries && snd_pcm_recover(pcm_.get(), code, 1) == 0) {
                continue;
            }
            fail(code);
        }
    }

    static std::int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // What the device holds and has not played, and the rest of the block not yet written to
    // it, for delay_frames(); stamped with the time while the device runs.
    void publish_delay() {
        snd_pcm_t* pcm = pcm_.get();
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(pcm, &delay) < 0 || delay < 0) {
            delay = 0;
        }
        const bool running = snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING;
        // Marked as changing while the pair is written, so that a reader never pairs them wrong.
        delay_stamp_ns_.store(-1, std::memory_order_release);
        delay_.store(std::int64_t(delay) + std::int64_t(block_frames_ - offset_),
                     std::memory_order_release);
        delay_stamp_ns_.store(running ? now_ns() : 0, std::memory_order_release);
    }

    // Sleeps up to `ms` or until a command arrives.
    void wait_for_command(int ms) {
        pollfd fd{wake_fd_, POLLIN, 0};
        ::poll(&fd, 1, ms);
    }

    // Sleeps until the device has room or a command arrives: 0, or the device's failure code.
    // The descriptors are fetched again before every wait, and their events read through the
    // PCM, as snd_pcm_wait does: plug-ins such as PipeWire's re-arm their event descriptor only
    // inside snd_pcm_poll_descriptors(), and a descriptor fetched once stays readable while the
    // device has no room, so poll() would return at once thousands of times a second.
    int wait_for_room() {
        snd_pcm_t* pcm = pcm_.get();
        const int count = snd_pcm_poll_descriptors_count(pcm);
        if (count <= 0) {
            return count < 0 ? count : -EBADFD;
        }
        fds_.resize(static_cast<std::size_t>(count) + 1);
        const int filled = snd_pcm_poll_descriptors(pcm, fds_.data(), static_cast<unsigned>(count));
        if (filled < 0) {
            return filled;
        }
        fds_[static_cast<std::size_t>(filled)] = pollfd{wake_fd_, POLLIN, 0};
        const int ready = ::poll(fds_.data(), static_cast<nfds_t>(filled) + 1, kStallCheckMs);
        if (ready < 0) {
            return errno == EINTR ? 0 : -errno;
        }
        if (ready == 0) {
            // No event for a while: PipeWire's plug-in, whose server has gone, never signals its
            // descriptor again, and says so only when asked.
            if (const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm); avail < 0) {
                return static_cast<int>(avail);
            }
            if (snd_pcm_state(pcm) == SND_PCM_STATE_DISCONNECTED) {
                return -ENODEV;
            }
            // While a drain waits for the device, a device that takes no more samples must not
            // hold its caller for ever.
            stalled_ms_ += kStallCheckMs;
            return draining_ && stalled_ms_ >= kDrainStallMs ? -ETIMEDOUT : 0;
        }
        stalled_ms_ = 0;
        if (fds_[static_cast<std::size_t>(filled)].revents != 0) {
            return 0;  // a command; run() takes it
        }
        unsigned short revents = 0;
        if (const int rc = snd_pcm_poll_descriptors_revents(pcm, fds_.data(),
                                                            static_cast<unsigned>(filled), &revents);
            rc < 0) {
            return rc;
        }
        if ((revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) {
            return 0;
        }
        // An underrun the next write recovers from, or a device that is gone.
        switch (snd_pcm_state(pcm)) {
            case SND_PCM_STATE_XRUN:
                return -EPIPE;
            case SND_PCM_STATE_SUSPENDED:
                return -ESTRPIPE;
            case SND_PCM_STATE_DISCONNECTED:
                return -ENODEV;
            default:
                return (revents & POLLOUT) != 0 ? 0 : -EIO;
        }
    }

    Pcm pcm_;
    const std::uint32_t block_frames_;
    const std::uint32_t rate_;
    const std::uint16_t channels_;
    const SampleFormat format_;
    const std::size_t frame_bytes_;
    DataCallback data_;
    ErrorCallback error_;
    int wake_fd_;
    const bool drain_by_delay_;
    bool can_pause_ = false;
    snd_pcm_sframes_t buffer_frames_ = 0;
    std::vector<std::byte> block_;
    std::size_t offset_ = block_frames_;  // frames of block_ already written; all: refill
    std::vector<pollfd> fds_;
    // delay_frames(): the frames, and the time they were counted at (0 while standing still,
    // -1 while being written).
    std::atomic<std::int64_t> delay_{0};
    std::atomic<std::int64_t> delay_stamp_ns_{0};

    std::mutex mutex_;
    std::condition_variable cv_;
    Command command_ = Command::None;
    std::atomic<bool> command_pending_{false};
    std::uint64_t sent_ = 0;
    std::uint64_t done_ = 0;
    std::optional<Error> result_;
    std::optional<Error> failure_;  // set once the stream has failed for good
    bool playing_ = false;          // written by the stream thread only
    bool draining_ = false;         // a drain waits for the rest of the block to be written
    int stalled_ms_ = 0;            // waited for room without an event
    int recoveries_ = 0;            // recoveries since a write last took frames
    std::thread thread_;
};

Result<std::unique_ptr<Stream>> build_stream(const std::string& name, Pcm kept,
                                             const StreamConfig& config, SampleFormat format,
                                             DataCallback data, ErrorCallback error) {
    if (auto refused = stream_request_error(config, data, error)) {
        return std::unexpected(std::move(*refused));
    }
    const auto alsa_format = alsa::to_alsa(format);
    if (!alsa_format) {
        return std::unexpected(Error{
            ErrorKind::ConfigNotSupported,
            std::string("ALSA has no native form of ") + std::string(sample_format_name(format))});
    }
    std::expected<Pcm, int> pcm = std::move(kept);
    if (!*pcm) {
        pcm = alsa::open_playback(name, SND_PCM_NONBLOCK);
    }
    if (!pcm) {
        return std::unexpected(alsa::to_error("Failed to open the PCM", pcm.error()));
    }
    snd_pcm_t* handle = pcm->get();
    HwParams hw = alsa::new_hw_params();
    if (!hw) {
        return std::unexpected(Error{ErrorKind::BackendSpecific, "out of memory"});
    }
    auto check = [](int rc, const char* what) -> Result<void> {
        if (rc < 0) {
            return std::unexpected(alsa::to_error(what, rc));
        }
        return {};
    };
    Result<void> step =
        check(snd_pcm_hw_params_any(handle, hw.get()), "Failed to read the hardware parameters");
    if (step) {
        step = check(snd_pcm_hw_params_set_access(handle, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED),
                     "Interleaved access is not supported");
    }
    if (step) {
        step = check(snd_pcm_hw_params_set_format(handle, hw.get(), *alsa_format),
                     "The sample format is not supported");
    }
    if (step) {
        step = check(snd_pcm_hw_params_set_channels(handle, hw.get(), config.channels),
                     "The channel count is not supported");
    }
    if (step) {
        step = check(snd_pcm_hw_params_set_rate(handle, hw.get(), config.sample_rate, 0),
                     "The sample rate is not supported");
    }
    if (!step) {
        return std::unexpected(step.error());
    }

    // A fixed size is one callback's worth; the device default is about 20 ms. The device
    // buffer holds at least four periods and a quarter of a second: a sound server's client
    // thread runs at normal priority, and on a busy machine 80 ms ran dry now and then (a gap in
    // the music). The ring in front of the stream holds half a second anyway.
    // PulseAudio's plug-in wakes its main loop twice and this thread once for every period (its
    // server's write request, then the write): there the period is 100 ms whatever the callback
    // size, with three of them in the buffer, and the thread writes a period's callbacks back to
    // back. The blocks stay one callback's worth: a start or a flush waits for one block, not
    // for a period of music (100 ms blocks made a seek heard 90 ms late instead of 13 ms).
    // PipeWire's plug-in makes the period its graph's cycle, which a seek and a start wait for:
    // there the period stays the callback size.
    const bool pulse = alsa::plays_through_pulseaudio(handle);
    snd_pcm_uframes_t period =
        config.buffer_frames.value_or(std::max(config.sample_rate / 50, 64u));
    if (pulse) {
        period = std::max<snd_pcm_uframes_t>(period, config.sample_rate / 10);
    }
    int dir = 0;
    step = check(snd_pcm_hw_params_set_period_size_near(handle, hw.get(), &period, &dir),
                 "The buffer size is not supported");
    snd_pcm_uframes_t buffer =
        std::max<snd_pcm_uframes_t>(period * (pulse ? 3 : 4), config.sample_rate / 4);
    if (step) {
        step = check(snd_pcm_hw_params_set_buffer_size_near(handle, hw.get(), &buffer),
                     "The buffer size is not supported");
    }
    if (step) {
        step = check(snd_pcm_hw_params(handle, hw.get()), "Failed to set the hardware parameters");
    }
    if (!step) {
        return std::unexpected(step.error());
    }
    snd_pcm_hw_params_get_period_size(hw.get(), &period, &dir);
    snd_pcm_hw_params_get_buffer_size(hw.get(), &buffer);

    alsa::SwParams sw = alsa::new_sw_params();
    if (!sw) {
        return std::unexpected(Error{ErrorKind::BackendSpecific, "out of memory"});
    }
    step = check(snd_pcm_sw_params_current(handle, sw.get()),
                 "Failed to read the software parameters");
    if (step) {
        step = check(snd_pcm_sw_params_set_avail_min(handle, sw.get(), period),
                     "Failed to set the software parameters");
    }
    if (step) {
        step = check(snd_pcm_sw_params_set_start_threshold(handle, sw.get(), buffer),
                     "Failed to set the software parameters");
    }
    if (step) {
        step = check(snd_pcm_sw_params(handle, sw.get()), "Failed to set the software parameters");
    }
    if (!step) {
        return std::unexpected(step.error());
    }

    const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) {
        return std::unexpected(Error{ErrorKind::BackendSpecific,
                                     std::string("eventfd failed: ") + std::strerror(errno)});
    }
    const std::uint32_t block = config.buffer_frames.value_or(clamp_u32(period));
    return std::make_unique<AlsaStream>(std::move(*pcm), block, config.channels, format,
                                        config.sample_rate, std::move(data), std::move(error),
                                        wake_fd, pulse);
}

// ---- Devices and the host ----------------------------------------------------------------------

// A device opened by its name keeps the PCM it opened then for its queries and its stream: a
// track start opens the PCM once, not three times (each open of a sound server's plug-in
// connects to the server and loads its modules). A listed device opens it for each query.
class AlsaDevice final : public Device {
  public:
    explicit AlsaDevice(std::string name, Pcm kept = nullptr)
        : name_(std::move(name)), kept_(std::move(kept)) {}

    Result<std::string> name() const override { return name_; }

    Result<std::vector<SupportedConfig>> supported_output_configs() const override {
        return supported_configs(name_, kept_.get());
    }

    Result<DefaultConfig> default_output_config() const override {
        return default_config(name_, kept_.get());
    }

    Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                        SampleFormat format, DataCallback data,
                                                        ErrorCallback error) override {
        return build_stream(name_, std::move(kept_), config, format, std::move(data),
                            std::move(error));
    }

  private:
    std::string name_;
    Pcm kept_;
};

class AlsaHost final : public Host {
  public:
    std::string_view name() const override { return "ALSA"; }

    Result<std::vector<std::unique_ptr<Device>>> output_devices() override {
        std::vector<std::unique_ptr<Device>> devices;
        for (std::string& name : candidate_names()) {
            if (opens(name)) {
                devices.push_back(std::make_unique<AlsaDevice>(std::move(name)));
            }
        }
        return devices;
    }

    std::unique_ptr<Device> default_output_device() override { return output_device("default"); }

    // Opened by its name, without listing every PCM of the configuration (which opens each of
    // them, the JACK and OSS plug-ins among them): any name ALSA knows, hw:1,0 as well as a
    // plug-in's.
    std::unique_ptr<Device> output_device(std::string_view name) override {
        std::string pcm(name);
        auto opened = alsa::open_playback(pcm, SND_PCM_NONBLOCK);
        if (!opened) {
            return nullptr;
        }
        return std::make_unique<AlsaDevice>(std::move(pcm), std::move(*opened));
    }
};

}  // namespace

std::unique_ptr<Host> make_alsa_host() {
    return std::make_unique<AlsaHost>();
}

}  // namespace kestu::platform::audio
