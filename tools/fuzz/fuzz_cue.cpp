// libFuzzer target: the CUE sheet parser on arbitrary text. Built and run by scripts/fuzz.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "library/metadata/cue_sheet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto sheet = kestu::library::parse_cue_text(text);
    // Every part of the sheet comes from the text, so none can outgrow it.
    std::size_t tracks = 0;
    for (const auto& file : sheet.files) {
        tracks += file.tracks.size();
    }
    if (sheet.files.size() > size || tracks > size) {
        std::abort();
    }
    return 0;
}
