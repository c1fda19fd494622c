#pragma once

// The virtual host and the virtual exclusive endpoint: devices that exist only in memory, set up by
// a test, that record every sample they are given and run on a clock the test drives.
//
// A test keeps the control objects (VirtualHost, VirtualDevice, VirtualStream, VirtualEndpoints,
// VirtualEndpoint) and hands the code under test the plain interfaces of host.hpp and
// endpoint.hpp (VirtualHost::open(), VirtualEndpoints::open()). Both sides share one state, so
// what the code under test does is visible to the test, and failures the test injects reach the
// code under test. Every control object may be used from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/endpoint.hpp"
#include "platform/audio/host.hpp"
#include "platform/audio/virtual_samples.hpp"

namespace kestu::platform::audio {

// ---- Virtual host ------------------------------------------------------------------------------

// A virtual output device as the test describes it.
struct VirtualDeviceSpec {
    std::string name;
    // What supported_output_configs() answers, in this order.
    std::vector<SupportedConfig> configs;
    // What default_output_config() answers; absent: the query fails with BackendSpecific
    // "no default output configuration".
    std::optional<DefaultConfig> default_config;
    // Frames per data callback for a stream built with the device's default buffer size.
    std::uint32_t default_buffer_frames = 512;
};

// Failures a test injects into a device; each absent member means "works".
struct VirtualDeviceFailures {
    std::optional<Error> name;               // name()
    std::optional<Error> supported_configs;  // supported_output_configs()
    std::optional<Error> default_config;     // default_output_config(), even when one is set
    std::optional<Error> build;              // build_output_stream()
    std::optional<Error> play;               // Stream::play(); the stream stays paused
    std::optional<Error> pause;              // Stream::pause(); the stream keeps playing
};

// The test's view of one stream built on a virtual device. It lives on after the code under test
// has destroyed the stream, so what it recorded can still be read.
class VirtualStream {
  public:
    struct State;
    explicit VirtualStream(std::shared_ptr<State> state);

    StreamConfig config() const;
    SampleFormat format() const;
    // Frames per data callback: the fixed buffer size of the config, else the device default.
    std::uint32_t period_frames() const;

    bool is_playing() const;
    // The code under test destroyed the stream; its callbacks are gone.
    bool is_closed() const;
    std::size_t play_calls() const;
    std::size_t pause_calls() const;

    // ---- the clock, driven by the test (no threads) ----

    // While the stream plays, calls the data callback in blocks of period_frames() (the last one
    // shorter) until `frames` frames have been asked for, on the calling thread. Answers the
    // frames asked for: 0 when the stream is paused or closed.
    std::size_t advance(std::size_t frames);
    // One data callback of exactly `frames` frames, when the stream plays. Answers whether it ran.
    bool callback(std::size_t frames);
    // Calls the stream's error callback with `error` on the calling thread (nothing once closed).
    void fire_error(const Error& error);

    // ---- a clock of its own, for stress tests ----

    // Starts a thread that, while the stream plays, calls the data callback with period_frames()
    // frames at a time, every `period` (zero: as fast as it can, yielding between calls).
    void start_clock_thread(std::chrono::microseconds period = std::chrono::microseconds(0));
    // Stops and joins that thread; nothing when none runs.
    void stop_clock_thread();
    // Waits until at least `frames` frames have been asked for since the stream was built, or
    // `timeout` passes; answers whether they were.
    bool wait_for_frames(std::size_t frames, std::chrono::milliseconds timeout) const;

    // ---- what the device was given ----

    std::size_t callback_count() const;
    // Frames asked for by all data callbacks so far (also while recording is off).
    std::size_t frames_delivered() const;
    // Every sample the data callbacks produced, in order, as raw bytes of format().
    std::vector<std::byte> recorded_bytes() const;
    // The same samples as elements of T (T must match format()).
    template <class T>
    std::vector<T> recorded_as() const {
        return detail::bytes_as<T>(recorded_bytes());
    }
    // The same samples as doubles: float formats as they are; signed integers divided by
    // 2^(bits-1); unsigned integers offset by 2^(bits-1) first (so silence is 0.0).
    std::vector<double> recorded() const;
    // Recording is on from the start; a long stress test may switch it off to save memory.
    void set_recording(bool on);
    void clear_recording();

  private:
    std::shared_ptr<State> state_;
};

// The test's view of one virtual device.
class VirtualDevice {
  public:
    struct State;
    explicit VirtualDevice(std::shared_ptr<State> state);

    const std::string& name() const;
    void set_failures(VirtualDeviceFailures failures);
    // Replaces the configurations and default that the device answers from now on.
    void set_configs(std::vector<SupportedConfig> configs,
                     std::optional<DefaultConfig> default_config);

    // Every stream built on this device, oldest first; empty when none was.
    std::vector<VirtualStream> streams() const;
    // The newest stream; nullopt when none was built.
    std::optional<VirtualStream> last_stream() const;
    // How many build_output_stream() calls reached the device (failed ones included).
    std::size_t build_calls() const;

  private:
    std::shared_ptr<State> state_;
};

// A virtual host. Copies share one set of devices.
class VirtualHost {
  public:
    // `name` is what Host::name() answers.
    explicit VirtualHost(std::string name = "Virtual");

    // Adds a device at the end of the host's order.
    VirtualDevice add_device(VirtualDeviceSpec spec);
    // The default device by name (it need not exist yet), or none. At first: the first device.
    void set_default_device(std::optional<std::string> name);
    // Failure of open() (absent: it succeeds).
    void set_open_failure(std::optional<Error> error);
    // Failure of output_devices() (absent: it succeeds).
    void set_listing_failure(std::optional<Error> error);

    // A new Host object over this host's devices, or the injected open failure.
    Result<std::unique_ptr<Host>> open() const;
    // How many times open() was called.
    std::size_t open_calls() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// ---- Virtual exclusive endpoint ----------------------------------------------------------------

// A virtual exclusive endpoint as the test describes it.
struct VirtualEndpointSpec {
    std::string name;
    // The format test: answers whether a format is played exactly. Absent: every format is.
    std::function<bool(const WaveFormat&)> accepts;
    // What device_period() answers (example: 10 ms default, 3 ms minimum).
    DevicePeriod period{100'000, 30'000};
    // When true, every wait of a started endpoint is signalled at once (a device that consumes
    // each buffer immediately); when false, waits are signalled only by signal().
    bool auto_signal = false;
    // What description() answers; empty: the name.
    std::string description;
    // What capabilities() answers for the channels; a rate counts when `accepts` takes a
    // 16-bit, 24-bit or float stereo format at it.
    std::uint16_t max_channels = 2;
};

// The endpoint operations a test can make fail.
enum class EndpointOp : std::uint8_t {
    FriendlyName,
    DevicePeriod,
    Initialize,
    BufferSize,
    Padding,
    Wait,  // a failure makes wait_for_buffer() answer Failed
    GetBuffer,
    ReleaseBuffer,
    Start,
    Stop,
    Reset,
};

// One initialize() call as the endpoint received it.
struct InitializeCall {
    WaveFormat format;
    std::int64_t buffer_duration = 0;
    std::int64_t periodicity = 0;
    bool succeeded = false;

    friend bool operator==(const InitializeCall&, const InitializeCall&) = default;
};

// The test's view of one virtual endpoint.
class VirtualEndpoint {
  public:
    struct State;
    explicit VirtualEndpoint(std::shared_ptr<State> state);

    const std::string& name() const;

    // The next `count` calls of `op` fail with `error`, after any failures already queued.
    void fail_next(EndpointOp op, EndpointError error, std::size_t count = 1);
    // Every call of `op` fails with `error` until clear_failures(op) (queued ones come first).
    void fail_always(EndpointOp op, EndpointError error);
    void clear_failures(EndpointOp op);

    // Signals the buffer event `count` times (each signal ends one wait).
    void signal(std::size_t count = 1);
    void set_auto_signal(bool on);

    // Every format passed to is_format_supported(), in order.
    std::vector<WaveFormat> format_queries() const;
    // Every initialize() call, in order.
    std::vector<InitializeCall> initialize_calls() const;
    // The timeouts of every wait_for_buffer() call, in order, and how many of them timed out.
    std::vector<std::chrono::milliseconds> waits() const;
    std::size_t wait_timeouts() const;
    std::size_t start_calls() const;
    std::size_t stop_calls() const;
    std::size_t reset_calls() const;
    bool is_started() const;
    bool is_initialized() const;
    // The code under test destroyed its endpoint object (the device was released).
    bool is_released() const;
    // The frame counts of every successful release_buffer(), in order.
    std::vector<std::uint32_t> releases() const;

    // Every byte released to the device, in order.
    std::vector<std::byte> written_bytes() const;
    // The same bytes as elements of T.
    template <class T>
    std::vector<T> written_as() const {
        return detail::bytes_as<T>(written_bytes());
    }
    // The same samples as doubles, read by the initialised format: float as it is, integers
    // divided by 2^(container bits - 1) (24 valid bits in 32 are read as 32-bit values).
    std::vector<double> written() const;

  private:
    std::shared_ptr<State> state_;
};

// A set of virtual endpoints. Copies share one set.
class VirtualEndpoints {
  public:
    VirtualEndpoints();

    VirtualEndpoint add_endpoint(VirtualEndpointSpec spec);
    // The default endpoint by name, or none (default_endpoint() then fails). At first: the first.
    void set_default_endpoint(std::optional<std::string> name);
    void set_open_failure(std::optional<EndpointError> error);
    void set_listing_failure(std::optional<EndpointError> error);
    void set_default_failure(std::optional<EndpointError> error);

    // A new enumerator over these endpoints, or the injected open failure.
    EndpointResult<std::unique_ptr<EndpointEnumerator>> open() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace kestu::platform::audio
