/*
 * Pairs each error kind with the payload it may carry and turns the pair into display text. The
 * constructor is private, so new errors come from these factories, and text() relies on their
 * pairing: it looks up a prefix by kind, then appends whatever the payload holds.
 */
#include "core/audio_error.hpp"

#include <array>
#include <utility>

namespace kestu::core {

namespace {

// Indexed by kind number. Kinds with a payload show it after their prefix; the four without a
// payload show the whole text.
constexpr std::array<std::string_view, 19> kPrefixes = {
    "Failed to open audio file: ",
    "Unsupported audio format: ",
    "Decode error: ",
    "End of stream",
    "No audio output device found",
    "Audio device error: ",
    "Failed to initialize audio output: ",
    "Audio output write error: ",
    "Playback error: ",
    "Buffer underrun",
    "Buffer overflow",
    "Database error: ",
    "Metadata extraction error: ",
    "File not found: ",
    "DSP error: ",
    "Invalid DSP configuration: ",
    "Configuration error: ",
    "I/O error: ",
    "",
};

}  // namespace

AudioError AudioError::file_open(std::string text) {
    return {AudioErrorKind::FileOpen, std::move(text)};
}
AudioError AudioError::unsupported_format(std::string text) {
    return {AudioErrorKind::UnsupportedFormat, std::move(text)};
}
AudioError AudioError::decode(std::string text) {
    return {AudioErrorKind::Decode, std::move(text)};
}
// The monostate payload means two such errors always compare equal; the same holds for the other
// factories without a parameter.
AudioError AudioError::end_of_stream() {
    return {AudioErrorKind::EndOfStream, std::monostate{}};
}
AudioError AudioError::no_output_device() {
    return {AudioErrorKind::NoOutputDevice, std::monostate{}};
}
AudioError AudioError::device(std::string text) {
    return {AudioErrorKind::Device, std::move(text)};
}
AudioError AudioError::output_init(std::string text) {
    return {AudioErrorKind::OutputInit, std::move(text)};
}
AudioError AudioError::output_write(std::string text) {
    return {AudioErrorKind::OutputWrite, std::move(text)};
}
AudioError AudioError::playback(std::string text) {
    return {AudioErrorKind::Playback, std::move(text)};
}
AudioError AudioError::buffer_underrun() {
    return {AudioErrorKind::BufferUnderrun, std::monostate{}};
}
AudioError AudioError::buffer_overflow() {
    return {AudioErrorKind::BufferOverflow, std::monostate{}};
}
AudioError AudioError::database(std::string text) {
    return {AudioErrorKind::Database, std::move(text)};
}
AudioError AudioError::metadata(std::string text) {
    return {AudioErrorKind::Metadata, std::move(text)};
}
AudioError AudioError::file_not_found(std::string text) {
    return {AudioErrorKind::FileNotFound, std::move(text)};
}
AudioError AudioError::dsp(std::string text) {
    return {AudioErrorKind::Dsp, std::move(text)};
}
AudioError AudioError::invalid_dsp_config(std::string text) {
    return {AudioErrorKind::InvalidDspConfig, std::move(text)};
}
AudioError AudioError::config(std::string text) {
    return {AudioErrorKind::Config, std::move(text)};
}
// Stores the code itself, so equality compares value and category, and the message is only looked
// up in text().
AudioError AudioError::io(std::error_code error) {
    return {AudioErrorKind::Io, error};
}
AudioError AudioError::other(std::string text) {
    return {AudioErrorKind::Other, std::move(text)};
}

std::string AudioError::text() const {
    // The kind's number is the index, unchecked, so a new kind needs its entry at the same
    // position in kPrefixes. An entry forgotten at the end still compiles if the array size is
    // raised, leaving an empty prefix. For example, file_not_found("a.flac") has kind 13 and gives
    // "File not found: a.flac".
    std::string out(kPrefixes[static_cast<std::size_t>(kind_)]);
    // get_if yields null for another alternative, so a monostate payload passes both tests and the
    // prefix stands alone.
    if (const auto* carried = std::get_if<std::string>(&payload_)) {
        out += *carried;
    } else if (const auto* error = std::get_if<std::error_code>(&payload_)) {
        out += error->message();
    }
    return out;
}

}  // namespace kestu::core
