/*
 * Reads and builds zip archives in memory with libzip, turning its failures into Error values that
 * name the failed call. Reading goes from a byte span to a Reader, then by index to an entry,
 * whose data comes out in chunks. Writing goes from create() through add(), whose index the
 * setters take, to finish(), which returns the archive's bytes. Input is borrowed, not copied: the
 * span must outlive the Reader and its entries, and data given to add() must last until finish()
 * has run.
 */
#include "app/zip_archive.hpp"

#include <zip.h>

#include <utility>

namespace kestu::app::zip {

namespace {

// The text belongs to `error`, so this has to run before that error is finished or its archive
// closed.
Error error_of(std::string_view call, zip_error_t* error) {
    return Error{call, zip_error_strerror(error)};
}

// A zip_error_t that is always finished, whichever way its scope is left.
struct ScopedError {
    zip_error_t error;
    ScopedError() { zip_error_init(&error); }
    ~ScopedError() { zip_error_fini(&error); }
    // A copy would hold the same message pointer and free it twice.
    ScopedError(const ScopedError&) = delete;
    ScopedError& operator=(const ScopedError&) = delete;
};

// Drops one reference, for the paths on which no archive has taken the source over.
struct SourceFreer {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using OwnedSource = std::unique_ptr<zip_source_t, SourceFreer>;

}  // namespace

void EntryReader::Closer::operator()(zip_file_t* file) const {
    zip_fclose(file);
}

// Returns how many decompressed bytes were put in the buffer, at most its size; 0 means the end of
// the entry, so callers loop until then.
Result<std::size_t> EntryReader::read(std::span<char> buffer) {
    const zip_int64_t read = zip_fread(file_.get(), buffer.data(), buffer.size());
    if (read < 0)
        return std::unexpected(error_of("zip_fread", zip_file_get_error(file_.get())));
    return static_cast<std::size_t>(read);
}

// Discarding, unlike closing, writes nothing and cannot fail, which suits a read-only archive.
void Reader::Discarder::operator()(zip_t* archive) const {
    zip_discard(archive);
}

Result<Reader> Reader::open(std::span<const char> bytes) {
    ScopedError error;
    OwnedSource source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error.error));
    if (!source)
        return std::unexpected(error_of("zip_source_buffer_create", &error.error));
    // On failure libzip leaves the source with the caller, so `source` still frees it on the early
    // return.
    zip_t* archive = zip_open_from_source(source.get(), ZIP_RDONLY, &error.error);
    if (archive == nullptr)
        return std::unexpected(error_of("zip_open_from_source", &error.error));
    // The archive holds the source from here on.
    (void)source.release();
    return Reader(archive);
}

std::uint64_t Reader::entry_count() const {
    const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
    // A negative count becomes 0, so a loop over the entries just does not run.
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

Result<std::string> Reader::entry_name(std::uint64_t index) const {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // libzip marks which fields it filled in, so the name is read only when its bit is set.
    if (zip_stat_index(archive_.get(), index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0)
        return std::unexpected(error_of("zip_stat_index", zip_get_error(archive_.get())));
    return std::string(stat.name);
}

std::optional<std::uint32_t> Reader::unix_mode(std::uint64_t index) const {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive_.get(), index, 0, &opsys, &attributes) != 0 ||
        opsys != ZIP_OPSYS_UNIX)
        return std::nullopt;
    // The Unix mode sits in the upper 16 bits: 0x81A40000 gives 0x81A4, octal 100644, a regular
    // file with rw-r--r--. Entries marked for another system have no such mode and return nullopt
    // above.
    return attributes >> 16;
}

Result<EntryReader> Reader::open_entry(std::uint64_t index) const {
    zip_file_t* file = zip_fopen_index(archive_.get(), index, 0);
    if (file == nullptr)
        return std::unexpected(error_of("zip_fopen_index", zip_get_error(archive_.get())));
    return EntryReader(file);
}

Result<Writer> Writer::create() {
    ScopedError error;
    // An empty buffer that libzip fills when the archive is closed.
    OwnedSource buffer(zip_source_buffer_create(nullptr, 0, 0, &error.error));
    if (!buffer)
        return std::unexpected(error_of("zip_source_buffer_create", &error.error));
    zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error.error);
    if (archive == nullptr)
        return std::unexpected(error_of("zip_open_from_source", &error.error));
    // The archive took the reference the buffer was made with; ours is read after it closes.
    zip_source_keep(buffer.get());
    // The Writer now has one reference to the buffer and the archive the other.
    return Writer(buffer.release(), archive);
}

// The source is left with null pointers, so its destructor frees nothing.
Writer::Writer(Writer&& other) noexcept
    : buffer_(std::exchange(other.buffer_, nullptr)),
      archive_(std::exchange(other.archive_, nullptr)) {}

Writer& Writer::operator=(Writer&& other) noexcept {
    if (this != &other) {
        // Swapping hands the old archive to `other`, whose destructor releases it.
        std::swap(buffer_, other.buffer_);
        std::swap(archive_, other.archive_);
    }
    return *this;
}

Writer::~Writer() {
    // Still set only if finish() has not succeeded; the pending entries are then dropped
    // unwritten.
    if (archive_ != nullptr)
        zip_discard(archive_);
    if (buffer_ != nullptr)
        zip_source_free(buffer_);
}

Error Writer::archive_error(std::string_view call) const {
    return error_of(call, zip_get_error(archive_));
}

Result<std::uint64_t> Writer::add(const std::string& name, std::string_view data) {
    zip_source_t* source = zip_source_buffer(archive_, data.data(), data.size(), 0);
    if (source == nullptr)
        return std::unexpected(archive_error("zip_source_buffer"));
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // A failed add leaves the source with us. Freeing it does not disturb the error, which is
        // kept in the archive.
        zip_source_free(source);
        return std::unexpected(archive_error("zip_file_add"));
    }
    return static_cast<std::uint64_t>(index);
}

Result<void> Writer::set_compression(std::uint64_t index, Compression compression) {
    // The 0 passed as level below selects the method's default.
    const zip_int32_t method = compression == Compression::deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
    if (zip_set_file_compression(archive_, index, method, 0) != 0)
        return std::unexpected(archive_error("zip_set_file_compression"));
    return {};
}

// Both values are in packed DOS form: 13:45:30 is 13 << 11 | 45 << 5 | 15 = 0x6DAF, with seconds
// stored in steps of two.
Result<void> Writer::set_dos_time(std::uint64_t index, std::uint16_t time, std::uint16_t date) {
    if (zip_file_set_dostime(archive_, index, time, date, 0) != 0)
        return std::unexpected(archive_error("zip_file_set_dostime"));
    return {};
}

Result<void> Writer::set_dos_attributes(std::uint64_t index, std::uint32_t attributes) {
    // This and set_unix_mode() write the same field and system mark, so the later call wins.
    if (zip_file_set_external_attributes(archive_, index, 0, ZIP_OPSYS_DOS, attributes) != 0)
        return std::unexpected(archive_error("zip_file_set_external_attributes"));
    return {};
}

Result<void> Writer::set_unix_mode(std::uint64_t index, std::uint32_t mode) {
    // The reverse of Reader::unix_mode(): octal 100644 is stored as 0x81A40000.
    if (zip_file_set_external_attributes(archive_, index, 0, ZIP_OPSYS_UNIX, mode << 16) != 0)
        return std::unexpected(archive_error("zip_file_set_external_attributes"));
    return {};
}

Result<std::string> Writer::finish() {
    // The entries' data is read and compressed here, not in add(), so errors in it surface at this
    // point.
    if (zip_close(archive_) != 0)
        return std::unexpected(archive_error("zip_close"));
    // A successful close has freed the archive; clearing the pointer keeps the destructor from
    // discarding it again. After a failed close it stays set and the destructor releases it.
    archive_ = nullptr;
    if (zip_source_open(buffer_) != 0)
        return std::unexpected(error_of("zip_source_open", zip_source_error(buffer_)));
    std::string bytes;
    char chunk[64 * 1024];
    for (;;) {
        const zip_int64_t read = zip_source_read(buffer_, chunk, sizeof chunk);
        if (read < 0) {
            // Taken before the source is closed, while its error is still that of the read.
            Error failure = error_of("zip_source_read", zip_source_error(buffer_));
            zip_source_close(buffer_);
            return std::unexpected(std::move(failure));
        }
        if (read == 0)
            break;
        bytes.append(chunk, static_cast<std::size_t>(read));
    }
    zip_source_close(buffer_);
    return bytes;
}

}  // namespace kestu::app::zip
