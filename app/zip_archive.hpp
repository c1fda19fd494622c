#pragma once

// Thin RAII layer over libzip for archives held in memory: reading one entry by entry, and
// writing one whose bytes are answered at the end. Errors are values carrying the failing call;
// Error::text is libzip's own message, which is what users see.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct zip;
struct zip_file;
struct zip_source;

namespace kestu::app::zip {

struct Error {
    // The libzip call that failed, for logs; not part of text.
    std::string_view call;
    std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

// One entry opened for reading; it must not outlive its Reader. The CRC-32 is checked as it
// is read.
class EntryReader {
  public:
    // Fills the front of `buffer`; 0 at the end of the entry.
    Result<std::size_t> read(std::span<char> buffer);

  private:
    friend class Reader;
    struct Closer {
        void operator()(::zip_file* file) const;
    };
    explicit EntryReader(::zip_file* file) : file_(file) {}

    std::unique_ptr<::zip_file, Closer> file_;
};

// An archive read from bytes that must outlive it.
class Reader {
  public:
    static Result<Reader> open(std::span<const char> bytes);

    std::uint64_t entry_count() const;
    // The entry's name as stored.
    Result<std::string> entry_name(std::uint64_t index) const;
    // The entry's Unix file mode (type and permission bits) when it was made on Unix and its
    // attributes can be read.
    std::optional<std::uint32_t> unix_mode(std::uint64_t index) const;
    Result<EntryReader> open_entry(std::uint64_t index) const;

  private:
    struct Discarder {
        void operator()(::zip* archive) const;
    };
    explicit Reader(::zip* archive) : archive_(archive) {}

    std::unique_ptr<::zip, Discarder> archive_;
};

enum class Compression { store, deflate };

// An archive built in memory. Entry data is read only by finish(), so it must live until then.
class Writer {
  public:
    static Result<Writer> create();

    Writer(Writer&& other) noexcept;
    Writer& operator=(Writer&& other) noexcept;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer();

    // Adds an entry named `name` (UTF-8) holding `data`; answers its index.
    Result<std::uint64_t> add(const std::string& name, std::string_view data);
    Result<void> set_compression(std::uint64_t index, Compression compression);
    // MS-DOS time and date fields, as stored.
    Result<void> set_dos_time(std::uint64_t index, std::uint16_t time, std::uint16_t date);
    // Made on MS-DOS with these attributes (0: none, so no permissions travel).
    Result<void> set_dos_attributes(std::uint64_t index, std::uint32_t attributes);
    // Made on Unix with this file mode (type and permission bits).
    Result<void> set_unix_mode(std::uint64_t index, std::uint32_t mode);

    // Writes the central directory and answers the archive's bytes; the writer is spent.
    Result<std::string> finish();

  private:
    Writer(::zip_source* buffer, ::zip* archive) : buffer_(buffer), archive_(archive) {}
    Error archive_error(std::string_view call) const;

    ::zip_source* buffer_ = nullptr;  // one reference of our own, read after the archive closes
    ::zip* archive_ = nullptr;        // null once closed
};

}  // namespace kestu::app::zip
