/*
 * Finds embedded files by binary search in the caller's table and decompresses them on request,
 * checking each result against the recorded size.
 */
#include "base/embedded.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include <fmt/format.h>

namespace kestu::base {

const EmbeddedFile* EmbeddedTable::find(std::string_view path) const {
    // Gives the first path not less than the wanted one, which may be a different file, hence the
    // equality test below.
    const auto it = std::ranges::lower_bound(files_, path, {}, &EmbeddedFile::path);
    if (it == files_.end() || it->path != path)
        return nullptr;
    return &*it;
}

std::expected<std::string, std::string> unpack(const EmbeddedFile& file) {
    std::string out(file.size, '\0');
    // One spare byte: a stream longer than `size` then fails instead of being cut to fit.
    out.push_back('\0');
    std::size_t written = out.size();
    const auto result = BrotliDecoderDecompress(
        file.packed.size(), reinterpret_cast<const std::uint8_t*>(file.packed.data()), &written,
        reinterpret_cast<std::uint8_t*>(out.data()));
    // With a size of 10 the buffer holds 11, so an 11-byte result still decodes and only the
    // length check rejects it.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || written != file.size)
        return std::unexpected(fmt::format("embedded file {} is damaged", file.path));
    out.resize(written);
    return out;
}

}  // namespace kestu::base
