/*
 * Simulates an exclusive-mode audio endpoint in memory, so that a test can drive a client through
 * it and read back what the client did. The test's handle and the client's Endpoint objects share
 * one State per device: the handle scripts failures and signals, and the client's calls update the
 * State and leave records in it. Audio goes from get_buffer() through a staging buffer to
 * release_buffer(), and a signalled wait_for_buffer() then counts it as played. The stream calls
 * need a successful initialize() on the same object first, and waits are signalled only after
 * start().
 */
#include "platform/audio/virtual.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <deque>
#include <mutex>
#include <tuple>
#include <utility>

#include "platform/audio/virtual_samples.hpp"

namespace kestu::platform::audio {

using detail::kFillPattern;
using detail::sample_to_double;

// ================================================================================================
// Virtual exclusive endpoint
// ================================================================================================

namespace {

// Sizes the arrays below, which are indexed by the numeric value of EndpointOp, so Reset has to
// stay the highest value.
constexpr std::size_t kEndpointOps = static_cast<std::size_t>(EndpointOp::Reset) + 1;

}  // namespace

// Outlives the client's objects while the test holds a handle, so the records can still be read
// after the client has let go. Changes to it are made with the mutex held.
struct VirtualEndpoint::State {
    // The next failure of `op`, if any: queued ones first, then a standing one.
    std::optional<EndpointError> take_failure(EndpointOp op) {
        const auto index = static_cast<std::size_t>(op);
        // With two errors queued and a standing one set, the first two calls take the queued
        // errors and later calls get the standing one.
        if (!queued[index].empty()) {
            EndpointError error = std::move(queued[index].front());
            queued[index].pop_front();
            return error;
        }
        // Copied, not used up, so it answers later calls too; empty means the operation may go on.
        return always[index];
    }

    mutable std::mutex mutex;
    VirtualEndpointSpec spec;
    std::array<std::deque<EndpointError>, kEndpointOps> queued;
    std::array<std::optional<EndpointError>, kEndpointOps> always;

    // Events added by signal() that no wait has used up yet.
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
    // Set when an owning object is destroyed, and not cleared by a later initialize().
    bool released = false;
    WaveFormat format;
    std::uint32_t buffer_frames = 0;
    // Frames released but not yet played. It never exceeds buffer_frames, because get_buffer()
    // lends no more than the free part.
    std::uint32_t padding = 0;
    // The memory that get_buffer() lends out: one whole buffer, sized by initialize() and reused
    // for each loan.
    std::vector<std::byte> staging;
    std::optional<std::uint32_t> lent_frames;  // between get_buffer and release_buffer
    std::vector<std::byte> written;
    std::vector<std::uint32_t> releases;
};

struct VirtualEndpoints::State {
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<VirtualEndpoint::State>> endpoints;
    // Tells a default that was never chosen, where the first endpoint serves, from one set to no
    // name, where there is none.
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

// The client's side of a device. Several objects may share one State, but only one at a time can
// hold the device initialised, and `owner_` marks it. The const methods can still record calls and
// use up failures, because constness does not pass through the shared pointer.
class VirtualEndpointImpl final : public Endpoint {
  public:
    explicit VirtualEndpointImpl(std::shared_ptr<VirtualEndpoint::State> state)
        : state_(std::move(state)) {}

    ~VirtualEndpointImpl() override {
        // An object that never initialised the device, such as one dropped after a listing, must
        // leave another object's stream alone.
        if (!owner_) {
            return;
        }
        std::lock_guard lock(state_->mutex);
        state_->started = false;
        state_->initialized = false;
        state_->released = true;
        // A loan left open here would make the next owner's get_buffer() answer -EBUSY.
        state_->lent_frames.reset();
    }

    EndpointResult<std::string> friendly_name() const override {
        std::lock_guard lock(state_->mutex);
        if (auto failure = state_->take_failure(EndpointOp::FriendlyName)) {
            return std::unexpected(*failure);
        }
        return state_->spec.name;
    }

    std::string description() const override {
        std::lock_guard lock(state_->mutex);
        return state_->spec.description.empty() ? state_->spec.name : state_->spec.description;
    }

    // Tries each rate as two-channel audio in three layouts (16-bit, 24 valid bits in 32, and
    // 32-bit float) and keeps the rate if one is accepted. These probes do not enter
    // format_queries.
    EndpointResult<EndpointCapabilities> capabilities(
        std::span<const std::uint32_t> rates) const override {
        std::lock_guard lock(state_->mutex);
        EndpointCapabilities found{{}, state_->spec.max_channels};
        for (const std::uint32_t rate : rates) {
            // Without an `accepts` predicate each rate passes, and the `||` below then never calls
            // the unset predicate.
            bool plays = !state_->spec.accepts;
            for (const auto& [sub, bits, valid] :
                 {std::tuple{SubFormat::Pcm, 16, 16}, std::tuple{SubFormat::Pcm, 32, 24},
                  std::tuple{SubFormat::IeeeFloat, 32, 32}}) {
                // Bytes per frame: 2 * 16 / 8 = 4, or 8 for the 32-bit containers. At 48000 Hz
                // that makes 192000 or 384000 bytes a second.
                const auto block = std::uint16_t(2 * bits / 8);
                plays = plays || state_->spec.accepts(WaveFormat{
                                     kWaveFormatExtensible, 2, rate, rate * block, block,
                                     std::uint16_t(bits), 22, std::uint16_t(valid), 0x3, sub});
            }
            if (plays) {
                found.rates.push_back(rate);
            }
        }
        return found;
    }

    EndpointResult<void> is_format_supported(const WaveFormat& format) const override {
        std::lock_guard lock(state_->mutex);
        // Recorded before the verdict, so refused formats are listed too.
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
        // Checked before the scripted failures, so an attempt on a busy device does not use one
        // up.
        if (state_->initialized) {
            return std::unexpected(EndpointError{"endpoint is already initialised", -EBUSY});
        }
        if (auto failure = state_->take_failure(EndpointOp::Initialize)) {
            return std::unexpected(*failure);
        }
        // The period is in units of 100 ns: 100000 at 48000 Hz gives 480 frames, and 101587 at
        // 44100 Hz gives 447.99867, rounded to 448. The buffer holds one period; buffer_duration
        // is only recorded.
        const double frames =
            std::round(static_cast<double>(periodicity) * format.samples_per_sec / 10'000'000.0);
        // A zero or negative period, or a zero rate, fails the `>= 1.0` test, and the upper limit
        // keeps the cast to 32 bits in range.
        if (format.block_align == 0 || !(frames >= 1.0) || frames > 16'777'216.0) {
            return std::unexpected(EndpointError{"invalid buffer duration or format", -EINVAL});
        }
        state_->initialized = true;
        state_->format = format;
        state_->buffer_frames = static_cast<std::uint32_t>(frames);
        state_->padding = 0;
        state_->staging.assign(std::size_t{state_->buffer_frames} * format.block_align,
                               std::byte{0});
        // Still this call's entry, since the mutex has been held from the moment it was added.
        state_->initialize_calls.back().succeeded = true;
        owner_ = true;
        return {};
    }

    EndpointResult<std::uint32_t> buffer_size() const override {
        std::lock_guard lock(state_->mutex);
        if (auto refused = refusal(EndpointOp::BufferSize)) {
            return std::unexpected(*refused);
        }
        return state_->buffer_frames;
    }

    EndpointResult<std::uint32_t> padding() const override {
        std::lock_guard lock(state_->mutex);
        if (auto refused = refusal(EndpointOp::Padding)) {
            return std::unexpected(*refused);
        }
        return state_->padding;
    }

    // Answers from the current state without sleeping; `timeout` is just recorded. A scripted
    // failure comes first and leaves the pending signals as they were.
    WaitResult wait_for_buffer(std::chrono::milliseconds timeout) override {
        std::lock_guard lock(state_->mutex);
        state_->waits.push_back(timeout);
        if (state_->take_failure(EndpointOp::Wait)) {
            return WaitResult::Failed;
        }
        // The clock is the test's: a wait that no signal ends times out at once.
        const bool signalled =
            owner_ && state_->started && (state_->spec.auto_signal || state_->pending_signals > 0);
        // Signals sent before start() are kept: a wait on a stopped stream times out without using
        // one up.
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
        if (auto refused = refusal(EndpointOp::GetBuffer)) {
            return std::unexpected(*refused);
        }
        // A loan of 0 frames counts as well and must be released before the next.
        if (state_->lent_frames) {
            return std::unexpected(EndpointError{"previous buffer not released", -EBUSY});
        }
        // With a buffer of 480 frames and a padding of 120, up to 360 frames may be taken. The
        // subtraction cannot wrap, as padding stays within the buffer.
        if (frames > state_->buffer_frames - state_->padding) {
            return std::unexpected(EndpointError{"buffer too large", -EINVAL});
        }
        const std::size_t bytes = std::size_t{frames} * state_->format.block_align;
        // Frames the client takes but does not write keep this pattern, so they show up in the
        // written data.
        std::fill_n(state_->staging.begin(), bytes, kFillPattern);
        state_->lent_frames = frames;
        // Usable after the mutex is released: only initialize() resizes staging, and it is refused
        // while the device is initialised.
        return std::span<std::byte>(state_->staging.data(), bytes);
    }

    EndpointResult<void> release_buffer(std::uint32_t frames) override {
        std::lock_guard lock(state_->mutex);
        // The loan ends whatever the outcome, so after a failed release the client can call
        // get_buffer() again.
        const std::optional<std::uint32_t> lent = std::exchange(state_->lent_frames, std::nullopt);
        if (auto refused = refusal(EndpointOp::ReleaseBuffer)) {
            return std::unexpected(*refused);
        }
        // Releasing less than was lent is fine: after a loan of 480, a release of 240 keeps the
        // first 240 frames. Without a loan even 0 frames are refused.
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
        return set_started(EndpointOp::Start, state_->start_calls, true);
    }

    EndpointResult<void> stop() override {
        return set_started(EndpointOp::Stop, state_->stop_calls, false);
    }

    EndpointResult<void> reset() override {
        std::lock_guard lock(state_->mutex);
        ++state_->reset_calls;
        if (auto refused = refusal(EndpointOp::Reset)) {
            return std::unexpected(*refused);
        }
        if (state_->started) {
            return std::unexpected(EndpointError{"stream is not stopped", -EBUSY});
        }
        // Drops the queued frames as unplayed; `written` keeps their bytes, and pending signals
        // stay.
        state_->padding = 0;
        return {};
    }

  private:
    // Start and stop: counted, then refused or done.
    EndpointResult<void> set_started(EndpointOp op, std::size_t& calls, bool started) {
        // `calls` refers to a counter inside the State, so it may be changed only once this lock
        // is held.
        std::lock_guard lock(state_->mutex);
        ++calls;
        if (auto refused = refusal(op)) {
            return std::unexpected(*refused);
        }
        state_->started = started;
        return {};
    }

    // What a call on the stream answers before it acts (the mutex held): the failure queued
    // for `op`, or not_initialized() before this object's initialize().
    std::optional<EndpointError> refusal(EndpointOp op) const {
        // Taken before the owner test, so a queued failure is used up even by an object that has
        // not initialised the device.
        if (auto failure = state_->take_failure(op)) {
            return failure;
        }
        if (!owner_) {
            return not_initialized();
        }
        return std::nullopt;
    }

    std::shared_ptr<VirtualEndpoint::State> state_;
    bool owner_ = false;  // this object initialised the device
};

class VirtualEnumeratorImpl final : public EndpointEnumerator {
  public:
    explicit VirtualEnumeratorImpl(std::shared_ptr<VirtualEndpoints::State> state)
        : state_(std::move(state)) {}

    // Makes new, uninitialised objects over the shared States at each call, so a listing does not
    // touch a running stream.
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

    // Until a choice is made the first endpoint is the default. A choice of no name, or of a name
    // that no endpoint has, gives -ENODEV; of two endpoints with the same name, the first added
    // wins.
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
                // Read without the endpoint's own mutex, which works because the name is fixed
                // before the endpoint joins the list.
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

// Adds to what is already queued; each copy fails one call, and a count of 0 changes nothing.
void VirtualEndpoint::fail_next(EndpointOp op, EndpointError error, std::size_t count) {
    std::lock_guard lock(state_->mutex);
    auto& queue = state_->queued[static_cast<std::size_t>(op)];
    for (std::size_t i = 0; i < count; ++i) {
        queue.push_back(error);
    }
}

// Replaces an earlier standing failure, and is reached once the queue for `op` is empty.
void VirtualEndpoint::fail_always(EndpointOp op, EndpointError error) {
    std::lock_guard lock(state_->mutex);
    state_->always[static_cast<std::size_t>(op)] = std::move(error);
}

void VirtualEndpoint::clear_failures(EndpointOp op) {
    std::lock_guard lock(state_->mutex);
    state_->queued[static_cast<std::size_t>(op)].clear();
    state_->always[static_cast<std::size_t>(op)].reset();
}

// Signals add up: without auto_signal, after signal(3) three waits on a started stream succeed and
// the fourth times out.
void VirtualEndpoint::signal(std::size_t count) {
    std::lock_guard lock(state_->mutex);
    state_->pending_signals += count;
}

// Takes effect at the next wait. Signals already pending are kept, and count again once this is
// off.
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

// Gives one value per sample, in the order released, decoded with the format of the latest
// successful initialize(). Bytes and format are copied under one lock so that they match, and
// decoded after it so that the client is not held up.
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
    // Fewer than 8 bits give a width of 0, which would divide by zero below and keep the loop from
    // advancing.
    if (width == 0) {
        return out;
    }
    out.reserve(bytes.size() / width);
    // 8-bit PCM is unsigned; 24-bit is packed, read here into the top of 32 bits.
    const SampleFormat read_as = is_float ? (width == 8 ? SampleFormat::F64 : SampleFormat::F32)
                                 : width == 1 ? SampleFormat::U8
                                 : width == 2 ? SampleFormat::I16
                                 : width == 4 ? SampleFormat::I32
                                              : SampleFormat::I64;
    for (std::size_t at = 0; at + width <= bytes.size(); at += width) {
        const std::byte* p = bytes.data() + at;
        // The three bytes go to bits 8 to 31, which puts the sign bit on top: bytes 00 00 40
        // become 0x40000000 and give 0.5, and 00 00 80 give -1.0. `read_as` has no choice for this
        // width and is not used here.
        if (!is_float && width == 3) {
            const std::int32_t raw = static_cast<std::int32_t>(
                (std::uint32_t(std::to_integer<std::uint8_t>(p[0])) << 8) |
                (std::uint32_t(std::to_integer<std::uint8_t>(p[1])) << 16) |
                (std::uint32_t(std::to_integer<std::uint8_t>(p[2])) << 24));
            out.push_back(raw / 2147483648.0);
        } else {
            out.push_back(sample_to_double(p, read_as));
        }
    }
    return out;
}

// ---- VirtualEndpoints --------------------------------------------------------------------------

VirtualEndpoints::VirtualEndpoints() : state_(std::make_shared<State>()) {}

// The spec is filled in before the endpoint joins the list, so its own mutex is not needed. The
// returned handle shares the State with objects opened later.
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

// The enumerator shares this State, so endpoints added and failures set after open() still show in
// its answers. An open failure stops new enumerators, not those already open.
EndpointResult<std::unique_ptr<EndpointEnumerator>> VirtualEndpoints::open() const {
    std::lock_guard lock(state_->mutex);
    if (state_->open_failure) {
        return std::unexpected(*state_->open_failure);
    }
    return std::make_unique<VirtualEnumeratorImpl>(state_);
}

}  // namespace kestu::platform::audio
