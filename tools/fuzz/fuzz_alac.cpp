// libFuzzer target: the ALAC decoder. Input: a 24-byte ALACSpecificConfig, then frames, each
// preceded by its length (2 bytes, big-endian); bytes left without a full length form the last
// frame. Built and run by scripts/fuzz, whose seeds are frames of real files in this form.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "decoder/native/backend.hpp"

namespace native = kestu::decoder::native;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kCookie = 24;
    if (size < kCookie) {
        return 0;
    }
    native::CodecParams params;
    params.codec = native::CodecId::Alac;
    params.extra_data.assign(data, data + kCookie);
    auto decoder = native::make_alac_decoder(params);
    if (!decoder) {
        return 0;
    }
    native::Block block;
    std::size_t pos = kCookie;
    while (pos < size) {
        native::Packet packet;
        std::size_t length = size - pos;
        if (size - pos >= 2) {
            length = std::min<std::size_t>((std::size_t{data[pos]} << 8) | data[pos + 1],
                                           size - pos - 2);
            pos += 2;
        }
        packet.data.assign(data + pos, data + pos + length);
        pos += length;
        (void)(*decoder)->decode(packet, block);
    }
    return 0;
}
