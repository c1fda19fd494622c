#pragma once

// A small EBML reader: element headers from a byte source (for the streamed parts of a
// Matroska file) and a cursor over elements held in memory (for the small master elements
// read whole), plus the value readers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "decoder/native/backend.hpp"

namespace kestu::decoder::native::ebml {

// The size of an element whose size field has every value bit set (live streams).
inline constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};

struct Header {
    // The ID with its length marker, as the Matroska tables write it (0x1A45DFA3).
    std::uint32_t id = 0;
    std::uint64_t size = 0;  // kUnknownSize when unknown
    std::uint32_t header_size = 0;
};

// A variable-length integer of up to 8 bytes: its value without the marker and its length.
struct Vint {
    std::uint64_t value = 0;
    std::uint32_t length = 0;
    bool all_ones = false;  // every value bit set (the unknown size)
};

// Parses a variable-length integer at the start of `data`; nothing when the bytes are not one.
std::optional<Vint> parse_vint(std::span<const std::uint8_t> data);

// Reads an element header at the source's position, leaving the source after the header.
// EndOfFile when the source ends before or inside the header, Malformed for an invalid one.
Result<Header> read_header(ByteSource& source);

struct Element {
    std::uint32_t id = 0;
    std::span<const std::uint8_t> body;
};

// Walks the child elements of a master element held in memory. An unknown size runs to the
// end of the parent.
class Cursor {
  public:
    explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}
    // The next child into `out`: true, false at the end, or Malformed.
    Result<bool> next(Element& out);

  private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Value readers (big-endian). An empty body reads as 0; an unsigned integer longer than
// 8 bytes and a float of another length than 0, 4 or 8 answer nothing.
std::optional<std::uint64_t> read_uint(std::span<const std::uint8_t> body);
std::optional<double> read_float(std::span<const std::uint8_t> body);
// Text up to the first NUL (Matroska pads strings with them).
std::string read_string(std::span<const std::uint8_t> body);

}  // namespace kestu::decoder::native::ebml
