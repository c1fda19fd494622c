#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace kestu::core {

// The numbers are fixed: the decoding, output and engine code refers to kinds by them.
enum class AudioErrorKind : std::uint8_t {
    FileOpen = 0,
    UnsupportedFormat = 1,
    Decode = 2,
    EndOfStream = 3,
    NoOutputDevice = 4,
    Device = 5,
    OutputInit = 6,
    OutputWrite = 7,
    Playback = 8,
    BufferUnderrun = 9,
    BufferOverflow = 10,
    Database = 11,
    Metadata = 12,
    FileNotFound = 13,
    Dsp = 14,
    InvalidDspConfig = 15,
    Config = 16,
    Io = 17,
    Other = 18,
};

// The one error of decoding, output and playback. Its display text (text()) is what is logged,
// what a command answers and what a remote client sees. Each kind carries nothing, an owned
// text, or (Io only) an I/O error code; the factories below fix which.
class AudioError {
  public:
    static AudioError file_open(std::string text);
    static AudioError unsupported_format(std::string text);
    static AudioError decode(std::string text);
    static AudioError end_of_stream();
    static AudioError no_output_device();
    static AudioError device(std::string text);
    static AudioError output_init(std::string text);
    static AudioError output_write(std::string text);
    static AudioError playback(std::string text);
    static AudioError buffer_underrun();
    static AudioError buffer_overflow();
    static AudioError database(std::string text);
    static AudioError metadata(std::string text);
    static AudioError file_not_found(std::string text);
    static AudioError dsp(std::string text);
    static AudioError invalid_dsp_config(std::string text);
    static AudioError config(std::string text);
    static AudioError io(std::error_code error);
    static AudioError other(std::string text);

    AudioErrorKind kind() const noexcept { return kind_; }

    // The display text, e.g. "Decode error: bad packet"; for Io the code's own message follows
    // "I/O error: "; for Other it is the carried text alone.
    std::string text() const;

    friend bool operator==(const AudioError&, const AudioError&) = default;

  private:
    using Payload = std::variant<std::monostate, std::string, std::error_code>;

    AudioError(AudioErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    AudioErrorKind kind_;
    Payload payload_;
};

template <class T>
using AudioResult = std::expected<T, AudioError>;

}  // namespace kestu::core

template <>
struct fmt::formatter<kestu::core::AudioError> : fmt::formatter<std::string_view> {
    auto format(const kestu::core::AudioError& error, fmt::format_context& ctx) const
        -> decltype(ctx.out()) {
        return fmt::formatter<std::string_view>::format(error.text(), ctx);
    }
};
