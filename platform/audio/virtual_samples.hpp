#pragma once

// What the virtual host and the virtual endpoint share: the fill pattern of their buffers and
// the reading of recorded samples as elements or as doubles.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/audio/host.hpp"

namespace kestu::platform::audio::detail {

// Bytes a device buffer holds before the data callback runs, so that elements the callback leaves
// alone stand out in the recording.
inline constexpr std::byte kFillPattern{0x55};

template <class T>
T load(const std::byte* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

// Raw bytes as elements of T; a partial last element is left out.
template <class T>
std::vector<T> bytes_as(const std::vector<std::byte>& bytes) {
    std::vector<T> out(bytes.size() / sizeof(T));
    if (!out.empty()) {
        std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    }
    return out;
}

// One sample of `format` as a double, silence at 0.0 (see VirtualStream::recorded).
inline double sample_to_double(const std::byte* p, SampleFormat format) {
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

}  // namespace kestu::platform::audio::detail
