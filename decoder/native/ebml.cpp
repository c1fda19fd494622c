/*
 * Decodes EBML element headers and values along two routes: read_header pulls a header from a
 * ByteSource, and Cursor steps through elements already in memory. Both take a field's length from
 * the leading zero bits of its first byte and leave the size to parse_vint, so IDs keep their
 * length marker while sizes lose it. Cursor hands out bodies as views into the caller's data,
 * which must outlive them, and the value readers turn such a body into a number or text.
 */
#include "decoder/native/ebml.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace kestu::decoder::native::ebml {

// The zero bits before the first set bit give the number of extra bytes, so a first byte of 0
// would need nine bytes and is refused. For 0x40 0x02 there is one zero bit: the length is 2, the
// mask 0x3F clears the marker, and the value is 2.
std::optional<Vint> parse_vint(std::span<const std::uint8_t> data) {
    if (data.empty() || data[0] == 0) {
        return std::nullopt;
    }
    const auto length = static_cast<std::uint32_t>(std::countl_zero(data[0])) + 1;
    if (data.size() < length) {
        return std::nullopt;
    }
    Vint vint;
    vint.length = length;
    vint.value = data[0] & (0xFFu >> length);
    for (std::uint32_t i = 1; i < length; ++i) {
        vint.value = (vint.value << 8) | data[i];
    }
    // Each byte carries 7 value bits, so a single 0xFF gives 0x7F, which equals (1 << 7) - 1.
    vint.all_ones = vint.value == (std::uint64_t{1} << (7 * length)) - 1;
    return vint;
}

namespace {

std::unexpected<Error> malformed(const std::string& what) {
    return std::unexpected(Error{ErrorKind::Malformed, "Matroska: " + what});
}

std::unexpected<Error> truncated() {
    return std::unexpected(Error{ErrorKind::EndOfFile, "end of file"});
}

// Reads the rest of a variable-length field whose first byte is `first`.
Result<std::uint32_t> read_field(ByteSource& source, std::array<std::uint8_t, 8>& bytes,
                                 std::uint32_t max_length) {
    std::span<std::uint8_t> first(bytes.data(), 1);
    auto got = source.read(first);
    if (!got) {
        return std::unexpected(got.error());
    }
    // A plain read reports the end of the source as zero bytes, which is kept apart from a read
    // error.
    if (*got == 0) {
        return truncated();
    }
    if (bytes[0] == 0) {
        return malformed("invalid element header");
    }
    const auto length = static_cast<std::uint32_t>(std::countl_zero(bytes[0])) + 1;
    // Checked before the remaining bytes are read, so an overlong ID is refused after one byte;
    // `bytes` holds at most 8.
    if (length > max_length) {
        return malformed("invalid element header");
    }
    if (length > 1) {
        auto rest = source.read_exact(std::span(bytes.data() + 1, length - 1));
        if (!rest) {
            return std::unexpected(rest.error());
        }
    }
    return length;
}

}  // namespace

Result<Header> read_header(ByteSource& source) {
    std::array<std::uint8_t, 8> bytes{};
    auto id_length = read_field(source, bytes, 4);
    if (!id_length) {
        return std::unexpected(id_length.error());
    }
    Header header;
    // The ID must be assembled now, because the size field is read into the same buffer.
    for (std::uint32_t i = 0; i < *id_length; ++i) {
        header.id = (header.id << 8) | bytes[i];
    }
    auto size_length = read_field(source, bytes, 8);
    if (!size_length) {
        return std::unexpected(size_length.error());
    }
    const auto size = parse_vint(std::span(bytes.data(), *size_length));
    if (!size) {
        return malformed("invalid element size");
    }
    header.size = size->all_ones ? kUnknownSize : size->value;
    header.header_size = *id_length + *size_length;
    return header;
}

Result<bool> Cursor::next(Element& out) {
    if (pos_ >= data_.size()) {
        return false;
    }
    const auto rest = data_.subspan(pos_);
    // Four or more leading zero bits would make an ID longer than the 4 bytes that fit in `id`.
    if (rest[0] == 0 || std::countl_zero(rest[0]) >= 4) {
        return malformed("invalid element id");
    }
    const auto id_length = static_cast<std::size_t>(std::countl_zero(rest[0])) + 1;
    if (rest.size() < id_length) {
        return malformed("truncated element");
    }
    std::uint32_t id = 0;
    for (std::size_t i = 0; i < id_length; ++i) {
        id = (id << 8) | rest[i];
    }
    const auto size = parse_vint(rest.subspan(id_length));
    if (!size) {
        return malformed("invalid element size");
    }
    const std::size_t header = id_length + size->length;
    // Cannot wrap below zero: parse_vint has already checked that the size field lies inside
    // `rest`.
    const std::size_t available = rest.size() - header;
    std::size_t body = available;
    if (!size->all_ones) {
        // Compared as 64 bits before the cast to size_t. An error leaves `pos_` where it was, so
        // calling again reports the same element.
        if (size->value > available) {
            return malformed("element larger than its parent");
        }
        body = static_cast<std::size_t>(size->value);
    }
    out.id = id;
    out.body = rest.subspan(header, body);
    pos_ += header + body;
    return true;
}

std::optional<std::uint64_t> read_uint(std::span<const std::uint8_t> body) {
    if (body.size() > 8) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const std::uint8_t byte : body) {
        value = (value << 8) | byte;
    }
    return value;
}

std::optional<double> read_float(std::span<const std::uint8_t> body) {
    const auto bits = read_uint(body);
    if (!bits) {
        return std::nullopt;
    }
    if (body.size() == 0) {
        return 0.0;
    }
    if (body.size() == 4) {
        // The four bytes sit in the low half of `bits`; narrowing first makes the copy independent
        // of the machine's byte order.
        const auto narrow = static_cast<std::uint32_t>(*bits);
        float value;
        std::memcpy(&value, &narrow, sizeof value);
        return value;
    }
    if (body.size() == 8) {
        double value;
        std::memcpy(&value, &*bits, sizeof value);
        return value;
    }
    return std::nullopt;
}

std::string read_string(std::span<const std::uint8_t> body) {
    std::string text(body.begin(), body.end());
    if (const auto nul = text.find('\0'); nul != std::string::npos) {
        text.resize(nul);
    }
    return text;
}

}  // namespace kestu::decoder::native::ebml
