#pragma once

// Files compiled into the executable by `kestu-embed` (cmake/embed.cmake): a table sorted by path,
// each file Brotli-compressed. Lookup is generic; what a server does with a missing path, which
// content type it sends and how long a client may cache belong to the caller.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestu::base {

struct EmbeddedFile {
    std::string_view path;    // absolute from the embedded folder's root: "/assets/app.js"
    std::string_view packed;  // the Brotli stream
    std::size_t size;         // the unpacked size
};

class EmbeddedTable {
public:
    // `files` must be sorted by path (byte order) and outlive the table; the packer emits both.
    constexpr explicit EmbeddedTable(std::span<const EmbeddedFile> files) : files_(files) {}

    std::span<const EmbeddedFile> files() const { return files_; }

    // The file stored under exactly `path`, or nullptr.
    const EmbeddedFile* find(std::string_view path) const;

private:
    std::span<const EmbeddedFile> files_;
};

// The file's bytes, unpacked into a new buffer on each call; the table keeps no unpacked copy.
// An error only when the stored stream is damaged or its length disagrees with `size`.
std::expected<std::string, std::string> unpack(const EmbeddedFile& file);

}  // namespace kestu::base
