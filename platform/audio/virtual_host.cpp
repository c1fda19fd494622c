#include "platform/audio/virtual.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace kestu::platform::audio {

namespace {

// Bytes a device buffer holds before the data callback runs, so that elements the callback leaves
// alone stand out in the recording.
constexpr std::byte kFillPattern{0x55};

template <class T>
T load(const std::byte* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

// One sample of `format` as a double, silence at 0.0 (see VirtualStream::recorded).
double sample_to_double(const std::byte* p, SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
            return load<std::int8_t>(p) / 128.0;
        case SampleFormat::I16:
            return load<std::int16_t>(p) / 32768.0;
        case SampleFormat::I32:
            return load<std::int32_t>(p) / 2147483648.0;
        case SampleFormat::I64:
            return static_cast<double>(load<std::int64_t>(p)) / 9223372036854775808.0;
        case SampleFormat::U8:
            return (load<std::uint8_t>(p) - 128.0) / 128.0;
        case SampleFormat::U16:
            return (load<std::uint16_t>(p) - 32768.0) / 32768.0;
        case SampleFormat::U32:
            return (load<std::uint32_t>(p) - 2147483648.0) / 2147483648.0;
        case SampleFormat::U64:
            return (static_cast<double>(load<std::uint64_t>(p)) - 9223372036854775808.0) /
                   9223372036854775808.0;
        case SampleFormat::F32:
            return load<float>(p);
        case SampleFormat::F64:
            return load<double>(p);
    }
    return 0.0;
}

}  // namespace

// ================================================================================================
// Virtual host
// ================================================================================================

struct VirtualDevice::State {
    mutable std::mutex mutex;
    std::string name;
    std::vector<SupportedConfig> configs;
    std::optional<DefaultConfig> default_config;
    std::uint32_t default_buffer_frames = 512;
    VirtualDeviceFailures failures;
    std::vector<std::shared_ptr<VirtualStream::State>> streams;
    std::size_t build_calls = 0;
};

struct VirtualStream::State {
    ~State() { stop_clock(); }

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
        stop_requested = false;
    }

    bool runnable() const { return playing && !closed; }

    // One data callback of `frames` frames; the caller holds callback_mutex.
    bool run_callback(std::size_t frames) {
        {
            std::lock_guard lock(mutex);
            if (!runnable()) {
                return false;
            }
        }
        const std::size_t bytes = frames * config.channels * sample_format_bytes(format);
        scratch.assign(bytes, kFillPattern);
        data(OutputBuffer{scratch.data(), frames, config.channels, format});
        {
            std::lock_guard lock(mutex);
            if (recording) {
                recorded.insert(recorded.end(), scratch.begin(), scratch.end());
            }
            frames_delivered += frames;
            ++callbacks;
        }
        cv.notify_all();
        return true;
    }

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
                run_callback(period_frames);
            }
            if (period.count() > 0) {
                // The clock's own pacing: this thread stands in for a device's timer.
                std::unique_lock lock(mutex);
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

    Result<void> play() override {
        {
            std::lock_guard lock(state_->mutex);
            ++state_->play_calls;
        }
        if (auto failure = device_failure(state_->device, &VirtualDeviceFailures::play)) {
            return std::unexpected(*failure);
        }
        {
            std::lock_guard lock(state_->mutex);
            state_->playing = true;
        }
        state_->cv.notify_all();
        return {};
    }

    Result<void> pause() override {
        {
            std::lock_guard lock(state_->mutex);
            ++state_->pause_calls;
        }
        if (auto failure = device_failure(state_->device, &VirtualDeviceFailures::pause)) {
            return std::unexpected(*failure);
        }
        std::lock_guard callback_lock(state_->callback_mutex);
        std::lock_guard lock(state_->mutex);
        state_->playing = false;
        return {};
    }

  private:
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

    Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                        SampleFormat format, DataCallback data,
                                                        ErrorCallback error) override {
        std::lock_guard lock(state_->mutex);
        ++state_->build_calls;
        if (state_->failures.build) {
            return std::unexpected(*state_->failures.build);
        }
        if (config.channels == 0 || config.sample_rate == 0 ||
            (config.buffer_frames && *config.buffer_frames == 0)) {
            return std::unexpected(Error{ErrorKind::ConfigNotSupported,
                                         "channel count, rate and buffer size must not be 0"});
        }
        if (!data || !error) {
            return std::unexpected(
                Error{ErrorKind::BackendSpecific, "a stream needs a data and an error callback"});
        }
        auto stream = std::make_shared<VirtualStream::State>();
        stream->config = config;
        stream->format = format;
        stream->period_frames = config.buffer_frames.value_or(state_->default_buffer_frames);
        stream->device = state_;
        stream->data = std::move(data);
        stream->error = std::move(error);
        state_->streams.push_back(stream);
        return std::make_unique<VirtualStreamImpl>(std::move(stream));
    }

  private:
    std::shared_ptr<VirtualDevice::State> state_;
};

class VirtualHostImpl final : public Host {
  public:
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
            if (device->name == *state_->default_name) {
                return std::make_unique<VirtualDeviceImpl>(device);
            }
        }
        return nullptr;
    }

  private:
    std::shared_ptr<VirtualHost::State> state_;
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

std::size_t VirtualStream::advance(std::size_t frames) {
    std::lock_guard callback_lock(state_->callback_mutex);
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

bool VirtualStream::callback(std::size_t frames) {
    std::lock_guard callback_lock(state_->callback_mutex);
    return state_->run_callback(frames);
}

void VirtualStream::fire_error(const Error& error) {
    std::lock_guard callback_lock(state_->callback_mutex);
    if (state_->error) {
        state_->error(error);
    }
}

void VirtualStream::start_clock_thread(std::chrono::microseconds period) {
    std::lock_guard lock(state_->mutex);
    if (state_->clock.joinable()) {
        return;
    }
    State* state = state_.get();
    state_->clock = std::thread([state, period] { state->clock_loop(period); });
}

void VirtualStream::stop_clock_thread() {
    state_->stop_clock();
}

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

void VirtualStream::set_recording(bool on) {
    std::lock_guard lock(state_->mutex);
    state_->recording = on;
}

void VirtualStream::clear_recording() {
    std::lock_guard lock(state_->mutex);
    state_->recorded.clear();
}

// ---- VirtualDevice -----------------------------------------------------------------------------

VirtualDevice::VirtualDevice(std::shared_ptr<State> state) : state_(std::move(state)) {}

const std::string& VirtualDevice::name() const {
    return state_->name;
}

void VirtualDevice::set_failures(VirtualDeviceFailures failures) {
    std::lock_guard lock(state_->mutex);
    state_->failures = std::move(failures);
}

void VirtualDevice::set_configs(std::vector<SupportedConfig> configs,
                                std::optional<DefaultConfig> default_config) {
    std::lock_guard lock(state_->mutex);
    state_->configs = std::move(configs);
    state_->default_config = default_config;
}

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

// ================================================================================================
// Virtual exclusive endpoint
// ================================================================================================

namespace {

constexpr std::size_t kEndpointOps = static_cast<std::size_t>(EndpointOp::Reset) + 1;

}  // namespace

struct VirtualEndpoint::State {
    // The next failure of `op`, if any: queued ones first, then a standing one.
    std::optional<EndpointError> take_failure(EndpointOp op) {
        const auto index = static_cast<std::size_t>(op);
        if (!queued[index].empty()) {
            EndpointError error = std::move(queued[index].front());
            queued[index].pop_front();
            return error;
        }
        return always[index];
    }

    mutable std::mutex mutex;
    VirtualEndpointSpec spec;
    std::array<std::deque<EndpointError>, kEndpointOps> queued;
    std::array<std::optional<EndpointError>, kEndpointOps> always;

    std::size_t pending_signals = 0;
    std::vector<WaveFormat> format_queries;
    std::vector<InitializeCall> initialize_calls;
    std::vector<std::chrono::milliseconds> waits;
    std::size_t wait_timeouts = 0;
    std::size_t start_calls = 0;
    std::size_t stop_calls = 0;
    std::size_t reset_calls = 0;

    bool initialized = false;
    bool started = false;
    bool released = false;
    WaveFormat format;
    std::uint32_t buffer_frames = 0;
    std::uint32_t padding = 0;
    std::vector<std::byte> staging;
    std::optional<std::uint32_t> lent_frames;  // between get_buffer and release_buffer
    std::vector<std::byte> written;
    std::vector<std::uint32_t> releases;
};

struct VirtualEndpoints::State {
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<VirtualEndpoint::State>> endpoints;
    bool default_chosen = false;
    std::optional<std::string> default_name;
    std::optional<EndpointError> open_failure;
    std::optional<EndpointError> listing_failure;
    std::optional<EndpointError> default_failure;
};

namespace {

EndpointError not_initialized() {
    return EndpointError{"endpoint is not initialised", -EBADFD};
}

class VirtualEndpointImpl final : public Endpoint {
  public:
    explicit VirtualEndpointImpl(std::shared_ptr<VirtualEndpoint::State> state)
        : state_(std::move(state)) {}

    ~VirtualEndpointImpl() override {
        if (!owner_) {
            return;
        }
        std::lock_guard lock(state_->mutex);
        state_->started = false;
        state_->initialized = false;
        state_->released = true;
        state_->lent_frames.reset();
    }

    EndpointResult<std::string> friendly_name() const override {
        std::lock_guard lock(state_->mutex);
        if (auto failure = state_->take_failure(EndpointOp::FriendlyName)) {
            return std::unexpected(*failure);
        }
        return state_->spec.name;
    }

    EndpointResult<void> is_format_supported(const WaveFormat& format) const override {
        std::lock_guard lock(state_->mutex);
        state_->format_queries.push_back(format);
        if (state_->spec.accepts && !state_->spec.accepts(format)) {
            return std::unexpected(EndpointError{"format not supported", -EINVAL});
        }
        return {};
    }

    EndpointResult<DevicePeriod> device_period() const override {
        std::lock_guard lock(state_->mutex);
        if (auto failure = state_->take_failure(EndpointOp::DevicePeriod)) {
            return std::unexpected(*failure);
        }
        return state_->spec.period;
    }

    EndpointResult<void> initialize(const WaveFormat& format, std::int64_t buffer_duration,
                                    std::int64_t periodicity) override {
        std::lock_guard lock(state_->mutex);
        state_->initialize_calls.push_back(InitializeCall{format, buffer_duration, periodicity});
        if (state_->initialized) {
            return std::unexpected(EndpointError{"endpoint is already initialised", -EBUSY});
        }
        if (auto failure = state_->take_failure(EndpointOp::Initialize)) {
            return std::unexpected(*failure);
        }
        const double frames =
            std::round(static_cast<double>(periodicity) * format.samples_per_sec / 10'000'000.0);
        if (format.block_align == 0 || !(frames >= 1.0) || frames > 16'777'216.0) {
            return std::unexpected(EndpointError{"invalid buffer duration or format", -EINVAL});
        }
        state_->initialized = true;
        state_->format = format;
        state_->buffer_frames = static_cast<std::uint32_t>(frames);
        state_->padding = 0;
        state_->staging.assign(std::size_t{state_->buffer_frames} * format.block_align,
                               std::byte{0});
        state_->initialize_calls.back().succeeded = true;
        owner_ = true;
        return {};
    }

    EndpointResult<std::uint32_t> buffer_size() const override {
        std::lock_guard lock(state_->mutex);
        if (auto failure = state_->take_failure(EndpointOp::BufferSize)) {
            return std::unexpected(*failure);
        }
        if (!owner_) {
            return std::unexpected(not_initialized());
        }
        return state_->buffer_frames;
    }

    EndpointResult<std::uint32_t> padding() const override {
        std::lock_guard lock(state_->mutex);
        if (auto failure = state_->take_failure(EndpointOp::Padding)) {
            return std::unexpected(*failure);
        }
        if (!owner_) {
            return std::unexpected(not_initialized());
        }
        return state_->padding;
    }

    WaitResult wait_for_buffer(std::chrono::milliseconds timeout) override {
        std::lock_guard lock(state_->mutex);
        state_->waits.push_back(timeout);
        if (state_->take_failure(EndpointOp::Wait)) {
            return WaitResult::Failed;
        }
        // The clock is the test's: a wait that no signal ends times out at once.
        const bool signalled =
            owner_ && state_->started && (state_->spec.auto_signal || state_->pending_signals > 0);
        if (!signalled) {
            ++state_->wait_timeouts;
            return WaitResult::Timeout;
        }
        if (!state_->spec.auto_signal) {
            --state_->pending_signals;
        }
        // One event: the device has played one buffer.
        state_->padding -= std::min(state_->padding, state_->buffer_frames);
        return WaitResult::Signalled;
    }

    EndpointResult<std::span<std::byte>> get_buffer(std::uint32_t frames) override {
        std::lock_guard lock(state_->mutex);
        if (auto failure = state_->take_failure(EndpointOp::GetBuffer)) {
            return std::unexpected(*failure);
        }
        if (!owner_) {
            return std::unexpected(not_initialized());
        }
        if (state_->lent_frames) {
            return std::unexpected(EndpointError{"previous buffer not released", -EBUSY});
        }
        if (frames > state_->buffer_frames - state_->padding) {
            return std::unexpected(EndpointError{"buffer too large", -EINVAL});
        }
        const std::size_t bytes = std::size_t{frames} * state_->format.block_align;
        std::fill_n(state_->staging.begin(), bytes, kFillPattern);
        state_->lent_frames = frames;
        return std::span<std::byte>(state_->staging.data(), bytes);
    }

    EndpointResult<void> release_buffer(std::uint32_t frames) override {
        std::lock_guard lock(state_->mutex);
        const std::optional<std::uint32_t> lent = std::exchange(state_->lent_frames, std::nullopt);
        if (auto failure = state_->take_failure(EndpointOp::ReleaseBuffer)) {
            return std::unexpected(*failure);
        }
        if (!owner_) {
            return std::unexpected(not_initialized());
        }
        if (!lent || frames > *lent) {
            return std::unexpected(EndpointError{"released more frames than were taken", -EINVAL});
        }
        const std::size_t bytes = std::size_t{frames} * state_->format.block_align;
        state_->written.insert(state_->written.end(), state_->staging.begin(),
                               state_->staging.begin() + static_cast<std::ptrdiff_t>(bytes));
        state_->padding += frames;
        state_->releases.push_back(frames);
        return {};
    }

    EndpointResult<void> start() override {
        std::lock_guard lock(state_->mutex);
        ++state_->start_calls;
        if (auto failure = state_->take_failure(EndpointOp::Start)) {
            return std::unexpected(*failure);
        }
        if (!owner_) {
            return std::unexpected(not_initialized());
        }
        state_->started = true;
        return {};
    }

    EndpointResult<void> stop() override {
        std::lock_guard lock(state_->mutex);
        ++state_->stop_calls;
        if (auto failure = state_->take_failure(EndpointOp::Stop)) {
            return std::unexpected(*failure);
        }
        if (!owner_) {
            return std::unexpected(not_initialized());
        }
        state_->started = false;
        return {};
    }

    EndpointResult<void> reset() override {
        std::lock_guard lock(state_->mutex);
        ++state_->reset_calls;
        if (auto failure = state_->take_failure(EndpointOp::Reset)) {
            return std::unexpected(*failure);
        }
        if (!owner_) {
            return std::unexpected(not_initialized());
        }
        if (state_->started) {
            return std::unexpected(EndpointError{"stream is not stopped", -EBUSY});
        }
        state_->padding = 0;
        return {};
    }

  private:
    std::shared_ptr<VirtualEndpoint::State> state_;
    bool owner_ = false;  // this object initialised the device
};

class VirtualEnumeratorImpl final : public EndpointEnumerator {
  public:
    explicit VirtualEnumeratorImpl(std::shared_ptr<VirtualEndpoints::State> state)
        : state_(std::move(state)) {}

    EndpointResult<std::vector<std::unique_ptr<Endpoint>>> endpoints() override {
        std::lock_guard lock(state_->mutex);
        if (state_->listing_failure) {
            return std::unexpected(*state_->listing_failure);
        }
        std::vector<std::unique_ptr<Endpoint>> out;
        for (const auto& endpoint : state_->endpoints) {
            out.push_back(std::make_unique<VirtualEndpointImpl>(endpoint));
        }
        return out;
    }

    EndpointResult<std::unique_ptr<Endpoint>> default_endpoint() override {
        std::lock_guard lock(state_->mutex);
        if (state_->default_failure) {
            return std::unexpected(*state_->default_failure);
        }
        const EndpointError none{"no default output endpoint", -ENODEV};
        if (!state_->default_chosen) {
            if (state_->endpoints.empty()) {
                return std::unexpected(none);
            }
            return std::make_unique<VirtualEndpointImpl>(state_->endpoints.front());
        }
        if (state_->default_name) {
            for (const auto& endpoint : state_->endpoints) {
                if (endpoint->spec.name == *state_->default_name) {
                    return std::make_unique<VirtualEndpointImpl>(endpoint);
                }
            }
        }
        return std::unexpected(none);
    }

  private:
    std::shared_ptr<VirtualEndpoints::State> state_;
};

}  // namespace

// ---- VirtualEndpoint ---------------------------------------------------------------------------

VirtualEndpoint::VirtualEndpoint(std::shared_ptr<State> state) : state_(std::move(state)) {}

const std::string& VirtualEndpoint::name() const {
    return state_->spec.name;
}

void VirtualEndpoint::fail_next(EndpointOp op, EndpointError error, std::size_t count) {
    std::lock_guard lock(state_->mutex);
    auto& queue = state_->queued[static_cast<std::size_t>(op)];
    for (std::size_t i = 0; i < count; ++i) {
        queue.push_back(error);
    }
}

void VirtualEndpoint::fail_always(EndpointOp op, EndpointError error) {
    std::lock_guard lock(state_->mutex);
    state_->always[static_cast<std::size_t>(op)] = std::move(error);
}

void VirtualEndpoint::clear_failures(EndpointOp op) {
    std::lock_guard lock(state_->mutex);
    state_->queued[static_cast<std::size_t>(op)].clear();
    state_->always[static_cast<std::size_t>(op)].reset();
}

void VirtualEndpoint::signal(std::size_t count) {
    std::lock_guard lock(state_->mutex);
    state_->pending_signals += count;
}

void VirtualEndpoint::set_auto_signal(bool on) {
    std::lock_guard lock(state_->mutex);
    state_->spec.auto_signal = on;
}

std::vector<WaveFormat> VirtualEndpoint::format_queries() const {
    std::lock_guard lock(state_->mutex);
    return state_->format_queries;
}

std::vector<InitializeCall> VirtualEndpoint::initialize_calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->initialize_calls;
}

std::vector<std::chrono::milliseconds> VirtualEndpoint::waits() const {
    std::lock_guard lock(state_->mutex);
    return state_->waits;
}

std::size_t VirtualEndpoint::wait_timeouts() const {
    std::lock_guard lock(state_->mutex);
    return state_->wait_timeouts;
}

std::size_t VirtualEndpoint::start_calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->start_calls;
}

std::size_t VirtualEndpoint::stop_calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->stop_calls;
}

std::size_t VirtualEndpoint::reset_calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->reset_calls;
}

bool VirtualEndpoint::is_started() const {
    std::lock_guard lock(state_->mutex);
    return state_->started;
}

bool VirtualEndpoint::is_initialized() const {
    std::lock_guard lock(state_->mutex);
    return state_->initialized;
}

bool VirtualEndpoint::is_released() const {
    std::lock_guard lock(state_->mutex);
    return state_->released;
}

std::vector<std::uint32_t> VirtualEndpoint::releases() const {
    std::lock_guard lock(state_->mutex);
    return state_->releases;
}

std::vector<std::byte> VirtualEndpoint::written_bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->written;
}

std::vector<double> VirtualEndpoint::written() const {
    std::vector<std::byte> bytes;
    WaveFormat format;
    {
        std::lock_guard lock(state_->mutex);
        bytes = state_->written;
        format = state_->format;
    }
    const bool is_float =
        format.sub_format == SubFormat::IeeeFloat || (format.format_tag == kWaveFormatIeeeFloat);
    const std::size_t width = format.bits_per_sample / 8;
    std::vector<double> out;
    if (width == 0) {
        return out;
    }
    out.reserve(bytes.size() / width);
    for (std::size_t at = 0; at + width <= bytes.size(); at += width) {
        const std::byte* p = bytes.data() + at;
        double value = 0.0;
        if (is_float) {
            value = width == 8 ? load<double>(p) : load<float>(p);
        } else if (width == 1) {
            value = (load<std::uint8_t>(p) - 128.0) / 128.0;  // 8-bit PCM is unsigned
        } else if (width == 2) {
            value = load<std::int16_t>(p) / 32768.0;
        } else if (width == 3) {
            const std::int32_t raw = static_cast<std::int32_t>(
                (std::uint32_t(std::to_integer<std::uint8_t>(p[0])) << 8) |
                (std::uint32_t(std::to_integer<std::uint8_t>(p[1])) << 16) |
                (std::uint32_t(std::to_integer<std::uint8_t>(p[2])) << 24));
            value = raw / 2147483648.0;
        } else if (width == 4) {
            value = load<std::int32_t>(p) / 2147483648.0;
        } else {
            value = static_cast<double>(load<std::int64_t>(p)) / 9223372036854775808.0;
        }
        out.push_back(value);
    }
    return out;
}

// ---- VirtualEndpoints --------------------------------------------------------------------------

VirtualEndpoints::VirtualEndpoints() : state_(std::make_shared<State>()) {}

VirtualEndpoint VirtualEndpoints::add_endpoint(VirtualEndpointSpec spec) {
    auto endpoint = std::make_shared<VirtualEndpoint::State>();
    endpoint->spec = std::move(spec);
    std::lock_guard lock(state_->mutex);
    state_->endpoints.push_back(endpoint);
    return VirtualEndpoint(endpoint);
}

void VirtualEndpoints::set_default_endpoint(std::optional<std::string> name) {
    std::lock_guard lock(state_->mutex);
    state_->default_chosen = true;
    state_->default_name = std::move(name);
}

void VirtualEndpoints::set_open_failure(std::optional<EndpointError> error) {
    std::lock_guard lock(state_->mutex);
    state_->open_failure = std::move(error);
}

void VirtualEndpoints::set_listing_failure(std::optional<EndpointError> error) {
    std::lock_guard lock(state_->mutex);
    state_->listing_failure = std::move(error);
}

void VirtualEndpoints::set_default_failure(std::optional<EndpointError> error) {
    std::lock_guard lock(state_->mutex);
    state_->default_failure = std::move(error);
}

EndpointResult<std::unique_ptr<EndpointEnumerator>> VirtualEndpoints::open() const {
    std::lock_guard lock(state_->mutex);
    if (state_->open_failure) {
        return std::unexpected(*state_->open_failure);
    }
    return std::make_unique<VirtualEnumeratorImpl>(state_);
}

}  // namespace kestu::platform::audio
