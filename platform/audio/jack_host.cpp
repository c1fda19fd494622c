// The JACK host, this system's low-latency host: present only while a JACK server runs (we never
// start one). Its one device is the server; a stream is a JACK client of its own whose output
// ports are connected to the server's physical playback ports, and whose process callback asks
// the data callback for one server period of interleaved 32-bit float samples.

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "platform/audio/host.hpp"

namespace kestu::platform::audio {

namespace {

constexpr const char* kLogTarget = "kestu_platform::audio::jack";
constexpr std::string_view kServerNotRunning = "JACK server is not running";

// libjack prints to standard error whenever no server is reachable, which is the normal case
// for a probe, and so does every other user of libjack in this process (ALSA's jack plug-in,
// opened by any PCM listing). Its messages go to our log at debug level instead, from the
// moment the library is loaded, before anything can reach libjack.
void route_jack_messages() {
    jack_set_error_function(
        [](const char* text) { KLOG_DEBUG(kLogTarget, "libjack: {}", text ? text : ""); });
    jack_set_info_function(
        [](const char* text) { KLOG_DEBUG(kLogTarget, "libjack: {}", text ? text : ""); });
}

[[maybe_unused]] const bool jack_messages_routed = (route_jack_messages(), true);

// One client of the server. Once the server has shut down, libjack's state for its clients is
// unusable (closing such a client crashes libjack), so a client that saw the shutdown is
// abandoned instead of closed.
class ClientHandle {
  public:
    explicit ClientHandle(jack_client_t* client) : client_(client) {}
    ~ClientHandle() {
        if (!dead_.load(std::memory_order_acquire)) {
            jack_client_close(client_);
        }
    }
    ClientHandle(const ClientHandle&) = delete;
    ClientHandle& operator=(const ClientHandle&) = delete;

    jack_client_t* get() const { return client_; }
    bool dead() const { return dead_.load(std::memory_order_acquire); }
    void mark_dead() { dead_.store(true, std::memory_order_release); }

  private:
    jack_client_t* client_;
    std::atomic<bool> dead_{false};
};
using Client = std::unique_ptr<ClientHandle>;

// A client of the running server; the server is never started on our behalf.
Result<Client> open_client(const char* name) {
    jack_status_t status{};
    jack_client_t* client = jack_client_open(name, JackNoStartServer, &status);
    if (client == nullptr) {
        if ((status & JackServerFailed) != 0) {
            return std::unexpected(
                Error{ErrorKind::DeviceNotAvailable, std::string(kServerNotRunning)});
        }
        return std::unexpected(Error{ErrorKind::DeviceNotAvailable,
                                     fmt::format("no JACK client could be opened (status 0x{:x})",
                                                 static_cast<unsigned>(status))});
    }
    return std::make_unique<ClientHandle>(client);
}

// The server's name as clients address it.
std::string server_name() {
    const char* name = std::getenv("JACK_DEFAULT_SERVER");
    return name != nullptr && *name != '\0' ? std::string(name) : std::string("default");
}

// The server's physical playback ports, in the server's order.
std::vector<std::string> physical_playback_ports(jack_client_t* client) {
    std::vector<std::string> ports;
    const char** names = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                        JackPortIsPhysical | JackPortIsInput);
    if (names != nullptr) {
        for (const char** name = names; *name != nullptr; ++name) {
            ports.emplace_back(*name);
        }
        jack_free(names);
    }
    return ports;
}

// The one configuration a server offers: its rate, its period, 32-bit float, one channel per
// physical playback port (two when it has none, which are then left unconnected).
struct ServerConfig {
    std::uint16_t channels = 2;
    std::uint32_t rate = 0;
    std::uint32_t period = 0;
};

ServerConfig server_config(jack_client_t* client) {
    ServerConfig config;
    config.rate = jack_get_sample_rate(client);
    config.period = jack_get_buffer_size(client);
    const std::size_t ports = physical_playback_ports(client).size();
    if (ports > 0) {
        config.channels = static_cast<std::uint16_t>(std::min<std::size_t>(ports, 0xFFFF));
    }
    return config;
}

// Port buffers live in memory shared with the server, whose graph orders the clients' cycles
// through its own synchronisation; the thread sanitizer cannot see that ordering.
__attribute__((no_sanitize("thread"))) void deinterleave(float* out, const float* in,
                                                         std::size_t frames, std::size_t stride) {
    for (std::size_t frame = 0; frame < frames; ++frame) {
        out[frame] = in[frame * stride];
    }
}

Error server_gone() {
    return Error{ErrorKind::DeviceNotAvailable, "the JACK server has shut down"};
}

// ---- Streams -----------------------------------------------------------------------------------

class JackStream final : public Stream {
  public:
    static Result<std::unique_ptr<Stream>> build(const StreamConfig& config, DataCallback data,
                                                 ErrorCallback error) {
        auto client = open_client("kestu");
        if (!client) {
            return std::unexpected(client.error());
        }
        std::unique_ptr<JackStream> stream(
            new JackStream(std::move(*client), config.channels, std::move(data), std::move(error)));
        if (auto rc = stream->setup(config); !rc) {
            return std::unexpected(rc.error());
        }
        return std::unique_ptr<Stream>(std::move(stream));
    }

    ~JackStream() override {
        if (active_ && !client_->dead()) {
            jack_deactivate(client_->get());
        }
        client_.reset();  // no JACK thread calls us after this
    }

    Result<void> play() override {
        std::lock_guard lock(control_);
        if (client_->dead()) {
            return std::unexpected(server_gone());
        }
        if (active_) {
            return {};
        }
        if (jack_activate(client_->get()) != 0) {
            return std::unexpected(Error{ErrorKind::BackendSpecific, "jack_activate failed"});
        }
        active_ = true;
        // Our ports go to the physical outputs in order; a failed connection only leaves that
        // channel unheard.
        const std::vector<std::string> targets = physical_playback_ports(client_->get());
        for (std::size_t i = 0; i < ports_.size() && i < targets.size(); ++i) {
            if (jack_connect(client_->get(), jack_port_name(ports_[i]), targets[i].c_str()) != 0) {
                KLOG_DEBUG(kLogTarget, "could not connect {} to {}", jack_port_name(ports_[i]),
                           targets[i]);
            }
        }
        return {};
    }

    Result<void> pause() override {
        std::lock_guard lock(control_);
        if (!active_) {
            return {};
        }
        if (client_->dead()) {
            active_ = false;  // nothing runs any more
            return {};
        }
        // Deactivation returns once the process callback has stopped for good.
        if (jack_deactivate(client_->get()) != 0) {
            return std::unexpected(Error{ErrorKind::BackendSpecific, "jack_deactivate failed"});
        }
        active_ = false;
        return {};
    }

  private:
    JackStream(Client client, std::uint16_t channels, DataCallback data, ErrorCallback error)
        : client_(std::move(client)),
          channels_(channels),
          data_(std::move(data)),
          error_(std::move(error)) {}

    Result<void> setup(const StreamConfig& config) {
        jack_client_t* client = client_->get();
        const std::uint32_t rate = jack_get_sample_rate(client);
        const std::uint32_t period = jack_get_buffer_size(client);
        if (config.channels == 0) {
            return std::unexpected(
                Error{ErrorKind::ConfigNotSupported, "channel count must not be 0"});
        }
        if (config.sample_rate != rate) {
            return std::unexpected(Error{
                ErrorKind::ConfigNotSupported,
                fmt::format("the JACK server runs at {} Hz, not {} Hz", rate, config.sample_rate)});
        }
        if (config.buffer_frames && *config.buffer_frames != period) {
            return std::unexpected(
                Error{ErrorKind::ConfigNotSupported,
                      fmt::format("the JACK server's period is {} frames, not {}", period,
                                  *config.buffer_frames)});
        }
        for (std::uint16_t i = 0; i < channels_; ++i) {
            const std::string name = fmt::format("out_{}", i + 1);
            jack_port_t* port = jack_port_register(client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                   JackPortIsOutput, 0);
            if (port == nullptr) {
                return std::unexpected(
                    Error{ErrorKind::BackendSpecific, "jack_port_register failed for " + name});
            }
            ports_.push_back(port);
        }
        interleaved_.assign(std::size_t{period} * channels_, 0.0f);
        jack_set_process_callback(client, &JackStream::on_process, this);
        jack_set_buffer_size_callback(client, &JackStream::on_buffer_size, this);
        jack_on_info_shutdown(client, &JackStream::on_shutdown, this);
        return {};
    }

    static int on_process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackStream*>(arg);
        const std::size_t samples = std::size_t{frames} * self->channels_;
        if (samples > self->interleaved_.size()) {
            return 0;  // a size change not yet seen
        }
        self->data_(
            OutputBuffer{self->interleaved_.data(), frames, self->channels_, SampleFormat::F32});
        for (std::size_t channel = 0; channel < self->ports_.size(); ++channel) {
            auto* out = static_cast<float*>(jack_port_get_buffer(self->ports_[channel], frames));
            deinterleave(out, self->interleaved_.data() + channel, frames, self->channels_);
        }
        return 0;
    }

    // JACK calls this outside the process cycle, where allocating is allowed.
    static int on_buffer_size(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackStream*>(arg);
        const std::size_t samples = std::size_t{frames} * self->channels_;
        if (samples > self->interleaved_.size()) {
            self->interleaved_.assign(samples, 0.0f);
        }
        return 0;
    }

    static void on_shutdown(jack_status_t, const char* reason, void* arg) {
        auto* self = static_cast<JackStream*>(arg);
        self->client_->mark_dead();
        self->error_(
            Error{ErrorKind::DeviceNotAvailable,
                  std::string("the JACK server has shut down: ") + (reason ? reason : "")});
    }

    Client client_;
    const std::uint16_t channels_;
    DataCallback data_;
    ErrorCallback error_;
    std::vector<jack_port_t*> ports_;
    std::vector<float> interleaved_;
    std::mutex control_;
    bool active_ = false;
};

// ---- The device and the host -------------------------------------------------------------------

// The server. It keeps the host's client for its queries; streams open clients of their own.
class JackDevice final : public Device {
  public:
    JackDevice(std::shared_ptr<ClientHandle> client, std::string name)
        : client_(std::move(client)), name_(std::move(name)) {}

    Result<std::string> name() const override { return name_; }

    Result<std::vector<SupportedConfig>> supported_output_configs() const override {
        if (client_->dead()) {
            return std::unexpected(server_gone());
        }
        const ServerConfig server = server_config(client_->get());
        return std::vector<SupportedConfig>{
            SupportedConfig{server.channels, server.rate, server.rate,
                            BufferSizeRange{server.period, server.period}, SampleFormat::F32}};
    }

    Result<DefaultConfig> default_output_config() const override {
        if (client_->dead()) {
            return std::unexpected(server_gone());
        }
        const ServerConfig server = server_config(client_->get());
        return DefaultConfig{server.channels, server.rate, SampleFormat::F32,
                             BufferSizeRange{server.period, server.period}};
    }

    Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                        SampleFormat format, DataCallback data,
                                                        ErrorCallback error) override {
        if (format != SampleFormat::F32) {
            return std::unexpected(Error{
                ErrorKind::ConfigNotSupported,
                fmt::format("JACK streams carry F32 samples, not {}", sample_format_name(format))});
        }
        if (!data || !error) {
            return std::unexpected(
                Error{ErrorKind::BackendSpecific, "a stream needs a data and an error callback"});
        }
        return JackStream::build(config, std::move(data), std::move(error));
    }

  private:
    std::shared_ptr<ClientHandle> client_;
    std::string name_;
};

class JackHost final : public Host {
  public:
    explicit JackHost(Client client) : client_(std::move(client)) {
        jack_on_info_shutdown(
            client_->get(),
            [](jack_status_t, const char*, void* arg) {
                static_cast<ClientHandle*>(arg)->mark_dead();
            },
            client_.get());
    }

    std::string_view name() const override { return "JACK"; }

    Result<std::vector<std::unique_ptr<Device>>> output_devices() override {
        std::vector<std::unique_ptr<Device>> devices;
        devices.push_back(std::make_unique<JackDevice>(client_, server_name()));
        return devices;
    }

    std::unique_ptr<Device> default_output_device() override {
        return std::make_unique<JackDevice>(client_, server_name());
    }

  private:
    std::shared_ptr<ClientHandle> client_;
};

}  // namespace

bool jack_server_reachable() {
    return open_client("kestu-probe").has_value();
}

Result<std::unique_ptr<Host>> make_jack_host() {
    auto client = open_client("kestu-host");
    if (!client) {
        return std::unexpected(client.error());
    }
    return std::unique_ptr<Host>(std::make_unique<JackHost>(std::move(*client)));
}

}  // namespace kestu::platform::audio
