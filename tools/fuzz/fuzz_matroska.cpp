// libFuzzer target: the Matroska/WebM reader (and the ALAC decoder behind it) on arbitrary bytes.
// Built and run by scripts/fuzz.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "decoder/native/backend.hpp"

namespace native = kestu::decoder::native;

namespace {

// Bounds the work per input: laced blocks may hold hundreds of empty frames each.
constexpr int kMaxPackets = 5000;

void drain(native::FormatReader& reader,
           std::vector<std::unique_ptr<native::CodecDecoder>>& decoders, int limit) {
    native::Block block;
    const auto& tracks = reader.tracks();
    for (int i = 0; i < limit; ++i) {
        auto packet = reader.next_packet();
        if (!packet) {
            return;
        }
        for (std::size_t t = 0; t < tracks.size(); ++t) {
            if (tracks[t].id == packet->track_id && decoders[t]) {
                (void)decoders[t]->decode(*packet, block);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto reader = native::open_matroska(
        std::make_unique<native::MemorySource>(std::vector<std::uint8_t>(data, data + size)));
    if (!reader) {
        return 0;
    }
    std::vector<std::unique_ptr<native::CodecDecoder>> decoders;
    for (const auto& track : (*reader)->tracks()) {
        std::unique_ptr<native::CodecDecoder> decoder;
        if (track.params.codec == native::CodecId::Alac) {
            if (auto made = native::make_alac_decoder(track.params)) {
                decoder = std::move(*made);
            }
        }
        decoders.push_back(std::move(decoder));
    }
    drain(**reader, decoders, kMaxPackets);
    for (const auto& track : (*reader)->tracks()) {
        for (const double seconds : {0.0, 0.37, 1e12, -1.0}) {
            if ((*reader)->seek(track.id, seconds)) {
                drain(**reader, decoders, 3);
            }
        }
    }
    return 0;
}
