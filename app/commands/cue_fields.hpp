#pragma once

// The CUE range fields that the commands taking one track (play-file, queue add) read beside its
// path.

#include <cstdint>
#include <expected>
#include <utility>

#include "base/expected.hpp"
#include "base/json.hpp"

namespace kestu::app::commands {

// Reads the optional `cue_start_ms` and `cue_end_ms` fields into the members of the same names of
// `args`; missing and null are none.
template <class TrackArgs>
std::expected<void, json::Error> read_cue_fields(const json::ObjectReader& reader,
                                                 TrackArgs& args) {
    auto start = reader.optional<std::uint64_t>("cue_start_ms");
    KESTU_TRY(start);
    auto end = reader.optional<std::uint64_t>("cue_end_ms");
    KESTU_TRY(end);
    args.cue_start_ms = *start;
    args.cue_end_ms = *end;
    return {};
}

}  // namespace kestu::app::commands
