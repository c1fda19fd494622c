#pragma once

// The body of the container fuzz targets: opens a reader on the input, reads its packets
// (decoding ALAC tracks with the hand-written decoder) and seeks every track to a few targets,
// in range and out of it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "decoder/native/backend.hpp"

namespace kestu::decoder::native::fuzz {

using Decoders = std::vector<std::unique_ptr<CodecDecoder>>;

// Reads up to `limit` packets, each through its track's decoder when it has one.
inline void drain(FormatReader& reader, Decoders& decoders, int limit) {
    Block block;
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

// `open` is the container's open function; `max_packets` bounds the work per input.
template <class Open>
int fuzz_reader(Open open, const std::uint8_t* data, std::size_t size, int max_packets) {
    auto reader =
        open(std::make_unique<MemorySource>(std::vector<std::uint8_t>(data, data + size)));
    if (!reader) {
        return 0;
    }
    Decoders decoders;
    for (const auto& track : (*reader)->tracks()) {
        std::unique_ptr<CodecDecoder> decoder;
        if (track.params.codec == CodecId::Alac) {
            if (auto made = make_alac_decoder(track.params)) {
                decoder = std::move(*made);
            }
        }
        decoders.push_back(std::move(decoder));
    }
    drain(**reader, decoders, max_packets);
    for (const auto& track : (*reader)->tracks()) {
        for (const double seconds : {0.0, 0.37, 1e12, -1.0}) {
            if ((*reader)->seek(track.id, seconds)) {
                drain(**reader, decoders, 3);
            }
        }
    }
    return 0;
}

}  // namespace kestu::decoder::native::fuzz
