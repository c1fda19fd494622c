// libFuzzer target: the MP4 demuxer (and the ALAC decoder behind it) on arbitrary bytes.
// Built and run by scripts/fuzz.

#include <cstddef>
#include <cstdint>

#include "decoder/native/backend.hpp"
#include "tools/fuzz/fuzz_reader.hpp"

namespace native = kestu::decoder::native;

// Bounds the work per input: a sample table may declare millions of tiny samples.
constexpr int kMaxPackets = 5000;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return native::fuzz::fuzz_reader(native::open_mp4, data, size, kMaxPackets);
}
