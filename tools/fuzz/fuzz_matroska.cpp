// libFuzzer target: the Matroska/WebM reader (and the ALAC decoder behind it) on arbitrary bytes.
// Built and run by scripts/fuzz.

#include <cstddef>
#include <cstdint>

#include "decoder/native/backend.hpp"
#include "tools/fuzz/fuzz_reader.hpp"

namespace native = kestu::decoder::native;

// Bounds the work per input: laced blocks may hold hundreds of empty frames each.
constexpr int kMaxPackets = 5000;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return native::fuzz::fuzz_reader(native::open_matroska, data, size, kMaxPackets);
}
