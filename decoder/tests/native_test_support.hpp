#pragma once

// Shared by the built-in decoder's tests: fixture paths, the fixtures' test signal, decoding a
// whole file, and small files made at run time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/file_bytes.hpp"
#include "base/testing/spawn.hpp"
#include "base/testing/temp_folder.hpp"
#include "core/decoder.hpp"

namespace kestu::decoder::testing {

inline std::string fixture(const std::string& relative) {
    const char* root = std::getenv("KESTU_FIXTURES");
    EXPECT_NE(root, nullptr) << "KESTU_FIXTURES is not set";
    return std::string(root == nullptr ? "." : root) + "/" + relative;
}

// Channel k of the fixtures' signal: 0.5 sin(2 pi 440 (k+1) n / rate) for the first `tone`
// frames, then silence.
inline double signal_value(std::uint32_t rate, std::size_t channel, std::size_t n,
                           std::size_t tone) {
    if (n >= tone) {
        return 0.0;
    }
    // Evaluated in the generator's order, so the doubles agree bit for bit.
    const double frequency = 440.0 * static_cast<double>(channel + 1);
    return 0.5 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(n) /
                          static_cast<double>(rate));
}

// The value a decoder gives for a sample stored with `bits` bits (0: a 32-bit float, 64: a
// 64-bit float): the stored integer round(x * 2^(bits-1)) scaled back.
inline double stored_value(double x, int bits) {
    if (bits == 0) {
        return static_cast<float>(x);
    }
    if (bits == 64) {
        return x;
    }
    const double scale = std::ldexp(1.0, bits - 1);
    return std::round(x * scale) / scale;
}

struct Decoded {
    std::vector<double> samples;  // interleaved
    std::size_t channels = 0;
    std::size_t buffers = 0;
    std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// Decodes to the end; fails the test on an error. Stops after `limit` buffers so that a
// decoder that never ends fails instead of hanging.
inline Decoded decode_all(core::AudioDecoder& decoder, std::size_t limit = 1'000'000) {
    Decoded out;
    for (std::size_t i = 0; i < limit; ++i) {
        auto buffer = decoder.next_buffer();
        if (!buffer) {
            ADD_FAILURE() << buffer.error().text();
            return out;
        }
        if (!*buffer) {
            return out;
        }
        if ((*buffer)->frames() != 0) {
            out.channels = (*buffer)->channels();
        }
        out.samples.insert(out.samples.end(), (*buffer)->samples().begin(),
                           (*buffer)->samples().end());
        ++out.buffers;
    }
    ADD_FAILURE() << "the decoder did not end within " << limit << " buffers";
    return out;
}

// The power of `frequency` in channel `channel` over `count` frames from `first` (Goertzel).
inline double tone_power(const Decoded& decoded, std::size_t channel, std::size_t first,
                         std::size_t count, double frequency, std::uint32_t rate) {
    const double w = 2 * std::numbers::pi * frequency / rate;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0;
    double s2 = 0;
    for (std::size_t i = first; i < first + count && i < decoded.frames(); ++i) {
        const double s = decoded.samples[i * decoded.channels + channel] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

using base::testing::TempFolder;

// Runs a program (no shell) with its output thrown away; true when it exits with 0.
inline bool run(std::vector<std::string> args) {
    return base::testing::run(std::move(args), base::testing::Output::Discarded);
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
    return base::testing::file_bytes<std::uint8_t>(path);
}

// The parts one after the other (files built by hand).
inline std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kestu::decoder::testing
