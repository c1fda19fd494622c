/*
 * Supplies the host-independent side of the device layer: sample format properties, error texts,
 * and the choice between ALSA and JACK. Hosts are created by factory functions that are only
 * declared here, so callers reach them through open_host or default_host. Looking up a device by
 * name is built on a host's own device list.
 */
#include "platform/audio/host.hpp"

#include "base/enum_names.hpp"

namespace kestu::platform::audio {

// Defined by the host implementations.
std::unique_ptr<Host> make_alsa_host();
Result<std::unique_ptr<Host>> make_jack_host();
bool jack_server_reachable();

constexpr base::EnumName<SampleFormat> kSampleFormatNames[] = {
    {SampleFormat::I8, "I8"},   {SampleFormat::I16, "I16"}, {SampleFormat::I32, "I32"},
    {SampleFormat::I64, "I64"}, {SampleFormat::U8, "U8"},   {SampleFormat::U16, "U16"},
    {SampleFormat::U32, "U32"}, {SampleFormat::U64, "U64"}, {SampleFormat::F32, "F32"},
    {SampleFormat::F64, "F64"},
};

std::string_view sample_format_name(SampleFormat format) {
    return base::enum_name(kSampleFormatNames, format, "F32");
}

unsigned sample_format_bits(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
        case SampleFormat::U8:
            return 8;
        case SampleFormat::I16:
        case SampleFormat::U16:
            return 16;
        case SampleFormat::I32:
        case SampleFormat::U32:
        case SampleFormat::F32:
            return 32;
        case SampleFormat::I64:
        case SampleFormat::U64:
        case SampleFormat::F64:
            return 64;
    }
    // Reached only by a value outside the enumeration, which is then sized like F32.
    return 32;
}

std::size_t sample_format_bytes(SampleFormat format) {
    return sample_format_bits(format) / 8;
}

bool sample_format_is_float(SampleFormat format) {
    return format == SampleFormat::F32 || format == SampleFormat::F64;
}

constexpr base::EnumName<ErrorKind> kErrorKindNames[] = {
    {ErrorKind::DeviceNotAvailable, "DeviceNotAvailable"},
    {ErrorKind::ConfigNotSupported, "ConfigNotSupported"},
    {ErrorKind::BackendSpecific, "BackendSpecific"},
};

std::string_view Error::kind_name() const {
    return base::enum_name(kErrorKindNames, kind, "BackendSpecific");
}

std::string Error::text() const {
    std::string head;
    switch (kind) {
        case ErrorKind::DeviceNotAvailable:
            head =
                "The requested device is no longer available. For example, it has been "
                "unplugged.";
            break;
        case ErrorKind::ConfigNotSupported:
            head = "The requested stream configuration is not supported by the device";
            break;
        case ErrorKind::BackendSpecific:
            // Returned without a fixed head, so the text is empty when the description is.
            return description;
    }
    // With the description "open: No such device", the result is the fixed sentence, then ": ",
    // then that description; without one, no dangling colon is left.
    if (!description.empty()) {
        head += ": ";
        head += description;
    }
    return head;
}

std::unique_ptr<Device> Host::output_device(std::string_view name) {
    // A failed listing and an unknown name both give nullptr, so the caller cannot tell them apart
    // here.
    auto devices = output_devices();
    if (!devices) {
        return nullptr;
    }
    for (auto& device : *devices) {
        // A device whose name cannot be read is passed over instead of ending the search. The
        // first match is moved out, and the remaining devices are destroyed with the list on
        // return.
        if (auto found = device->name(); found && *found == name) {
            return std::move(device);
        }
    }
    return nullptr;
}

std::string_view host_name(HostId id) {
    return id == HostId::Jack ? "JACK" : "ALSA";
}

std::span<const HostId> all_hosts() {
    // Static storage is required, since the returned span only points at the array.
    static constexpr HostId kHosts[] = {HostId::Alsa, HostId::Jack};
    return kHosts;
}

std::vector<HostId> available_hosts() {
    std::vector<HostId> hosts{HostId::Alsa};
    // The server is probed on each call, so the list is a snapshot: JACK may be listed and still
    // fail in open_host if the server stops in between.
    if (jack_server_reachable()) {
        hosts.push_back(HostId::Jack);
    }
    return hosts;
}

Result<std::unique_ptr<Host>> open_host(HostId id) {
    // Any id other than Jack opens ALSA, matching the fallback in host_name.
    if (id == HostId::Jack) {
        return make_jack_host();
    }
    return make_alsa_host();
}

std::unique_ptr<Host> default_host() {
    return make_alsa_host();
}

}  // namespace kestu::platform::audio
