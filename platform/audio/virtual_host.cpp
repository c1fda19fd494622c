/*
 * Simulates an audio host in memory, with devices and callback-driven output streams that a test
 * can script and inspect. The test's handles share their State with the client's objects: open()
 * gives a Host, the Host gives Devices, and build_output_stream() adds a stream to its device's
 * list. run_callback() pulls blocks from the client's data callback, driven by advance(),
 * callback() or an optional clock thread, and does so only while the stream is playing. Where a
 * stream needs both of its locks, callback_mutex is taken before mutex.
 */
#include "platform/audio/virtual.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/audio/stream_request.hpp"
#include "platform/audio/virtual_samples.hpp"

namespace kestu::platform::audio {

using detail::kFillPattern;
using detail::sample_to_double;

// ================================================================================================
// Virtual host
// ================================================================================================

struct VirtualDevice::State {
    mutable std::mutex mutex;
    std::string name;
    std::vector<SupportedConfig> configs;
    std::optional<DefaultConfig> default_config;
    std::uint32_t default_buffer_frames = 512;
    // Looked up at each call, so streams already built also see a change to their play and pause
    // failures.
    VirtualDeviceFailures failures;
    // Holds closed streams too, so a test can read a recording after the client has dropped the
    // stream.
    std::vector<std::shared_ptr<VirtualStream::State>> streams;
    std::size_t build_calls = 0;
};

struct VirtualStream::State {
    // The clock thread works on a plain pointer to this State, so it has to be joined before the
    // members go. Destroying a std::thread that is still joinable would also end the program.
    ~State() { stop_clock(); }

    // Moves the thread out under the lock but joins it without, because clock_loop() needs the
    // mutex to see the request. With no clock running there is nothing to join.
    void stop_clock() {
        std::thread thread;
        {
            std::lock_guard lock(mutex);
            stop_requested = true;
            thread = std::move(clock);
        }
        cv.notify_all();
        if (thread.joinable()) {
            thread.join();
        }
        std::lock_guard lock(mutex);
        // Cleared so that a clock started later does not stop at once.
        stop_requested = false;
    }

    bool runnable() const { return playing && !closed; }

    // One data callback of `frames` frames; the caller holds callback_mutex.
    bool run_callback(std::size_t frames) {
        {
            // The answer holds for the rest of the call although this lock is dropped: pause() and
            // closing need callback_mutex, which the caller holds.
            std::lock_guard lock(mutex);
            if (!runnable()) {
                return false;
            }
        }
        // For 512 stereo F32 frames this is 512 * 2 * 4 = 4096 bytes. Samples the callback leaves
        // unwritten keep the fill pattern and can be spotted in the recording.
        const std::size_t bytes = frames * config.channels * sample_format_bytes(format);
        scratch.assign(bytes, kFillPattern);
        // Called without `mutex`, so the callback may use play() or the handle's queries. It must
        // not pause, advance or destroy its own stream: these take callback_mutex, which is
        // already held.
        data(OutputBuffer{scratch.data(), frames, config.channels, format});
        {
            std::lock_guard lock(mutex);
            if (recording) {
                recorded.insert(recorded.end(), scratch.begin(), scratch.end());
            }
            // Counted with recording off as well, so wait_for_frames() does not depend on it.
            frames_delivered += frames;
            ++callbacks;
        }
        cv.notify_all();
        return true;
    }

    // Runs one period at a time while the stream is runnable and sleeps on `cv` while it is paused
    // or closed, until stop_clock() ends the loop.
    void clock_loop(std::chrono::microseconds period) {
        for (;;) {
            {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return stop_requested || runnable(); });
                if (stop_requested) {
                    return;
                }
            }
            {
                std::lock_guard callback_lock(callback_mutex);
                // The stream may have been paused since the wait above, as no lock was held in
                // between. run_callback() checks again, so its result can be ignored.
                run_callback(period_frames);
            }
            if (period.count() > 0) {
                // The clock's own pacing: this thread stands in for a device's timer.
                std::unique_lock lock(mutex);
                // The wait comes on top of the callback's own time: a period of 10 ms with a
                // callback of 2 ms gives a block about every 12 ms. A stop request cuts it short.
                cv.wait_for(lock, period, [&] { return stop_requested; });
            } else {
                std::this_thread::yield();
            }
        }
    }

    // Set at build, never changed.
    StreamConfig config;
    SampleFormat format = SampleFormat::F32;
    std::uint32_t period_frames = 512;
    // Weak, since the device's list already owns the stream; a strong pointer back would keep both
    // alive for good.
    std::weak_ptr<VirtualDevice::State> device;

    // Held while a data or error callback runs, and by pause and close, so that neither returns
    // while a callback is still running.
    std::mutex callback_mutex;
    DataCallback data;
    ErrorCallback error;
    std::vector<std::byte> scratch;

    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    bool playing = false;
    // Set by the destructor of the client's object and never cleared, so a closed stream cannot
    // run again.
    bool closed = false;
    std::size_t play_calls = 0;
    std::size_t pause_calls = 0;
    bool recording = true;
    std::vector<std::byte> recorded;
    std::size_t frames_delivered = 0;
    std::size_t callbacks = 0;
    std::thread clock;
    bool stop_requested = false;
};

struct VirtualHost::State {
    mutable std::mutex mutex;
    std::string name;
    std::vector<std::shared_ptr<VirtualDevice::State>> devices;
    bool default_chosen = false;  // false: the first device is the default
    std::optional<std::string> default_name;
    std::optional<Error> open_failure;
    std::optional<Error> listing_failure;
    std::size_t open_calls = 0;
};

namespace {

// Copies the failure that `member` selects, under the device's lock. Once the device's State is
// gone there is no failure to give, and the call goes ahead.
std::optional<Error> device_failure(const std::weak_ptr<VirtualDevice::State>& weak,
                                    std::optional<Error> VirtualDeviceFailures::*member) {
    auto device = weak.lock();
    if (!device) {
        return std::nullopt;
    }
    std::lock_guard lock(device->mutex);
    return device->failures.*member;
}

class VirtualStreamImpl final : public Stream {
  public:
    explicit VirtualStreamImpl(std::shared_ptr<VirtualStream::State> state)
        : state_(std::move(state)) {}

    // Waits for a running callback to end before it closes the stream. The State itself lives on
    // for the device's list and the test's handles.
    ~VirtualStreamImpl() override {
        DataCallback data;
        ErrorCallback error;
        {
            std::lock_guard callback_lock(state_->callback_mutex);
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
            state_->playing = false;
            data = std::move(state_->data);
            error = std::move(state_->error);
        }
        state_->cv.notify_all();
        // The callbacks, and what they own, go here, outside the locks.
    }

    // A failed call is counted but leaves the stream as it was. callback_mutex is not needed, so
    // this does not wait for a running callback.
    Result<void> play() override {
        if (auto failure =
                called(&VirtualStream::State::play_calls, &VirtualDeviceFailures::play)) {
            return std::unexpected(*failure);
        }
        {
            std::lock_guard lock(state_->mutex);
            state_->playing = true;
        }
        // A clock thread may be asleep until the stream becomes runnable.
        state_->cv.notify_all();
        return {};
    }

    Result<void> pause() override {
        if (auto failure =
                called(&VirtualStream::State::pause_calls, &VirtualDeviceFailures::pause)) {
            return std::unexpected(*failure);
        }
        // Taken first to wait for a callback in progress; once this returns, none runs until the
        // next play().
        std::lock_guard callback_lock(state_->callback_mutex);
        std::lock_guard lock(state_->mutex);
        state_->playing = false;
        return {};
    }

  private:
    // Counts a call in `calls` and answers the failure the test set for it on the device.
    std::optional<Error> called(std::size_t VirtualStream::State::*calls,
                                std::optional<Error> VirtualDeviceFailures::*failure) {
        {
            std::lock_guard lock(state_->mutex);
            // get() is needed because std::shared_ptr has no ->* operator. This lock ends before
            // the device's is taken, so the two are not nested.
            ++(state_.get()->*calls);
        }
        return device_failure(state_->device, failure);
    }

    std::shared_ptr<VirtualStream::State> state_;
};

class VirtualDeviceImpl final : public Device {
  public:
    explicit VirtualDeviceImpl(std::shared_ptr<VirtualDevice::State> state)
        : state_(std::move(state)) {}

    Result<std::string> name() const override {
        std::lock_guard lock(state_->mutex);
        if (state_->failures.name) {
            return std::unexpected(*state_->failures.name);
        }
        return state_->name;
    }

    Result<std::vector<SupportedConfig>> supported_output_configs() const override {
        std::lock_guard lock(state_->mutex);
        if (state_->failures.supported_configs) {
            return std::unexpected(*state_->failures.supported_configs);
        }
        return state_->configs;
    }

    Result<DefaultConfig> default_output_config() const override {
        std::lock_guard lock(state_->mutex);
        if (state_->failures.default_config) {
            return std::unexpected(*state_->failures.default_config);
        }
        if (!state_->default_config) {
            return std::unexpected(
                Error{ErrorKind::BackendSpecific, "no default output configuration"});
        }
        return *state_->default_config;
    }

    // Counts the attempt, then lets a failure set by the test win over the check of the request.
    // The new stream stays silent until play().
    Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                        SampleFormat format, DataCallback data,
                                                        ErrorCallback error) override {
        std::lock_guard lock(state_->mutex);
        ++state_->build_calls;
        if (state_->failures.build) {
            return std::unexpected(*state_->failures.build);
        }
        if (auto refused = stream_request_error(config, data, error)) {
            return std::unexpected(std::move(*refused));
        }
        auto stream = std::make_shared<VirtualStream::State>();
        stream->config = config;
        stream->format = format;
        // A request for 256 frames gets blocks of 256; one that names no size gets the device's
        // default.
        stream->period_frames = config.buffer_frames.value_or(state_->default_buffer_frames);
        stream->device = state_;
        stream->data = std::move(data);
        stream->error = std::move(error);
        // The fields that are later read without a lock are complete by now, before a handle can
        // reach the stream.
        state_->streams.push_back(stream);
        return std::make_unique<VirtualStreamImpl>(std::move(stream));
    }

  private:
    std::shared_ptr<VirtualDevice::State> state_;
};

class VirtualHostImpl final : public Host {
  public:
    // Runs inside open(), which holds the host's mutex, so it must not lock it again.
    explicit VirtualHostImpl(std::shared_ptr<VirtualHost::State> state)
        : state_(std::move(state)), name_(state_->name) {}

    std::string_view name() const override { return name_; }

    Result<std::vector<std::unique_ptr<Device>>> output_devices() override {
        std::lock_guard lock(state_->mutex);
        if (state_->listing_failure) {
            return std::unexpected(*state_->listing_failure);
        }
        std::vector<std::unique_ptr<Device>> devices;
        for (const auto& device : state_->devices) {
            devices.push_back(std::make_unique<VirtualDeviceImpl>(device));
        }
        return devices;
    }

    // Answers nullptr, not an error, when there is no default: no devices, a default set to no
    // name, or a name that no device has. A listing failure does not affect it.
    std::unique_ptr<Device> default_output_device() override {
        std::lock_guard lock(state_->mutex);
        if (!state_->default_chosen) {
            if (state_->devices.empty()) {
                return nullptr;
            }
            return std::make_unique<VirtualDeviceImpl>(state_->devices.front());
        }
        if (!state_->default_name) {
            return nullptr;
        }
        for (const auto& device : state_->devices) {
            // The first device added wins if two share a name. The name is fixed before the device
            // joins the list, so the device's own mutex is not needed.
            if (device->name == *state_->default_name) {
                return std::make_unique<VirtualDeviceImpl>(device);
            }
        }
        return nullptr;
    }

  private:
    std::shared_ptr<VirtualHost::State> state_;
    // Has to be declared after state_, from which the constructor copies it. The copy lets name()
    // return a view that stays valid while this object lives.
    std::string name_;
};

}  // namespace

// ---- VirtualStream -----------------------------------------------------------------------------

VirtualStream::VirtualStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

StreamConfig VirtualStream::config() const {
    return state_->config;
}
SampleFormat VirtualStream::format() const {
    return state_->format;
}
std::uint32_t VirtualStream::period_frames() const {
    return state_->period_frames;
}

bool VirtualStream::is_playing() const {
    std::lock_guard lock(state_->mutex);
    return state_->playing;
}

bool VirtualStream::is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

std::size_t VirtualStream::play_calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->play_calls;
}

std::size_t VirtualStream::pause_calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->pause_calls;
}

// With a period of 512, 1200 frames run as blocks of 512, 512 and 176. The lock is held across the
// blocks, so neither the clock nor a pause can come in between, and the result is `frames`, or 0
// if the stream is not running.
std::size_t VirtualStream::advance(std::size_t frames) {
    std::lock_guard callback_lock(state_->callback_mutex);
    // A period of 0 would give blocks of 0 frames and a loop without end.
    const std::size_t period = std::max<std::size_t>(state_->period_frames, 1);
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t block = std::min(period, frames - done);
        if (!state_->run_callback(block)) {
            break;
        }
        done += block;
    }
    return done;
}

// Runs one block of exactly `frames` frames, whatever the period. False means that the stream is
// paused or closed and nothing was called.
bool VirtualStream::callback(std::size_t frames) {
    std::lock_guard callback_lock(state_->callback_mutex);
    return state_->run_callback(frames);
}

// Runs on the caller's thread, whether the stream is playing or paused. Closing the stream waits
// until the handler has returned.
void VirtualStream::fire_error(const Error& error) {
    std::lock_guard callback_lock(state_->callback_mutex);
    if (state_->error) {
        state_->error(error);
    }
}

void VirtualStream::start_clock_thread(std::chrono::microseconds period) {
    std::lock_guard lock(state_->mutex);
    // A clock already running keeps its period; a new period needs stop_clock_thread() first.
    if (state_->clock.joinable()) {
        return;
    }
    // A shared pointer held by the thread would keep the State alive, and its destructor, which
    // ends the thread, would not run.
    State* state = state_.get();
    state_->clock = std::thread([state, period] { state->clock_loop(period); });
}

void VirtualStream::stop_clock_thread() {
    state_->stop_clock();
}

// Counts from the building of the stream, not from this call: with blocks of 512, a wait for 1000
// frames ends at the second block, at 1024. False means the timeout came first.
bool VirtualStream::wait_for_frames(std::size_t frames, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->frames_delivered >= frames; });
}

std::size_t VirtualStream::callback_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->callbacks;
}

std::size_t VirtualStream::frames_delivered() const {
    std::lock_guard lock(state_->mutex);
    return state_->frames_delivered;
}

std::vector<std::byte> VirtualStream::recorded_bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->recorded;
}

// Locks only through recorded_bytes() and decodes the copy, so a running stream is not held up.
std::vector<double> VirtualStream::recorded() const {
    const std::vector<std::byte> bytes = recorded_bytes();
    const std::size_t width = sample_format_bytes(state_->format);
    std::vector<double> out;
    out.reserve(bytes.size() / width);
    for (std::size_t at = 0; at + width <= bytes.size(); at += width) {
        out.push_back(sample_to_double(bytes.data() + at, state_->format));
    }
    return out;
}

// Blocks run while this is off are left out without a gap; what was recorded before stays.
void VirtualStream::set_recording(bool on) {
    std::lock_guard lock(state_->mutex);
    state_->recording = on;
}

// Leaves the frame and callback counts alone, so wait_for_frames() still works with the running
// total.
void VirtualStream::clear_recording() {
    std::lock_guard lock(state_->mutex);
    state_->recorded.clear();
}

// ---- VirtualDevice -----------------------------------------------------------------------------

VirtualDevice::VirtualDevice(std::shared_ptr<State> state) : state_(std::move(state)) {}

const std::string& VirtualDevice::name() const {
    return state_->name;
}

// Replaces the whole set, so a failure left empty in `failures` is switched off.
void VirtualDevice::set_failures(VirtualDeviceFailures failures) {
    std::lock_guard lock(state_->mutex);
    state_->failures = std::move(failures);
}

// Affects later queries and not streams already built, which hold their own configuration.
void VirtualDevice::set_configs(std::vector<SupportedConfig> configs,
                                std::optional<DefaultConfig> default_config) {
    std::lock_guard lock(state_->mutex);
    state_->configs = std::move(configs);
    state_->default_config = default_config;
}

// In the order built, closed streams included. Refused builds are missing here, though
// build_calls() counts them.
std::vector<VirtualStream> VirtualDevice::streams() const {
    std::lock_guard lock(state_->mutex);
    std::vector<VirtualStream> out;
    for (const auto& stream : state_->streams) {
        out.emplace_back(stream);
    }
    return out;
}

std::optional<VirtualStream> VirtualDevice::last_stream() const {
    std::lock_guard lock(state_->mutex);
    if (state_->streams.empty()) {
        return std::nullopt;
    }
    return VirtualStream(state_->streams.back());
}

std::size_t VirtualDevice::build_calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->build_calls;
}

// ---- VirtualHost -------------------------------------------------------------------------------

VirtualHost::VirtualHost(std::string name) : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
}

// The State is filled in before it joins the list, so its own mutex is not needed. The first
// device added is the default until set_default_device() is called.
VirtualDevice VirtualHost::add_device(VirtualDeviceSpec spec) {
    auto device = std::make_shared<VirtualDevice::State>();
    device->name = std::move(spec.name);
    device->configs = std::move(spec.configs);
    device->default_config = spec.default_config;
    device->default_buffer_frames = spec.default_buffer_frames;
    std::lock_guard lock(state_->mutex);
    state_->devices.push_back(device);
    return VirtualDevice(device);
}

// The name is not checked here; one that matches no device gives no default, the same as passing
// no name.
void VirtualHost::set_default_device(std::optional<std::string> name) {
    std::lock_guard lock(state_->mutex);
    state_->default_chosen = true;
    state_->default_name = std::move(name);
}

void VirtualHost::set_open_failure(std::optional<Error> error) {
    std::lock_guard lock(state_->mutex);
    state_->open_failure = std::move(error);
}

void VirtualHost::set_listing_failure(std::optional<Error> error) {
    std::lock_guard lock(state_->mutex);
    state_->listing_failure = std::move(error);
}

// Counts the attempt even if it then fails. The hosts it opens share this State, so devices added
// later appear in their next listing.
Result<std::unique_ptr<Host>> VirtualHost::open() const {
    std::lock_guard lock(state_->mutex);
    ++state_->open_calls;
    if (state_->open_failure) {
        return std::unexpected(*state_->open_failure);
    }
    return std::make_unique<VirtualHostImpl>(state_);
}

std::size_t VirtualHost::open_calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->open_calls;
}

}  // namespace kestu::platform::audio
