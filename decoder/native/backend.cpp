/*
 * Supplies bytes to the container readers from a stdio stream or from memory, and turns failures
 * into Error values. read_exact and skip are built on the virtual read, seek, tell and size, so
 * both sources share their end-of-file rules. Each source keeps its own position, which reads and
 * seeks must update together with the data they deliver. Seeking past the end can succeed; the
 * next read then returns 0 bytes, which read_exact reports as EndOfFile. The rest gives codecs
 * their log names and the message for one without a built-in decoder.
 */
#include "decoder/native/backend.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "base/enum_names.hpp"
#include "base/expected.hpp"

namespace kestu::decoder::native {

namespace {

// Large enough that a demuxer's many small header reads cost one system call per 64 KiB.
constexpr std::size_t kFileBufferBytes = 64 * 1024;

// Takes its text from errno, so it must run before another call can change that.
Error io_error(std::string_view what) {
    return Error{ErrorKind::Io, fmt::format("{}: {}", what, std::strerror(errno))};
}

Error end_of_file() {
    return Error{ErrorKind::EndOfFile, "unexpected end of file"};
}

}  // namespace

// Loops because a single read may return less than asked. On failure, the bytes read so far stay
// in `out` and the position stays after them.
Result<void> ByteSource::read_exact(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        auto got = read(out);
        KESTU_TRY(got);
        if (*got == 0) {
            return std::unexpected(end_of_file());
        }
        out = out.subspan(*got);
    }
    return {};
}

Result<void> ByteSource::skip(std::uint64_t count) {
    const std::uint64_t from = tell();
    // Compares without adding, since from + count could wrap round and turn a forward skip into a
    // backward one.
    if (count > std::numeric_limits<std::uint64_t>::max() - from) {
        return std::unexpected(end_of_file());
    }
    const std::uint64_t to = from + count;
    // Landing exactly on the end is allowed. With an unknown size the seek goes ahead, and a later
    // read finds the end.
    if (const auto length = size(); length && to > *length) {
        return std::unexpected(end_of_file());
    }
    return seek(to);
}

FileSource::FileSource(std::FILE* file) : file_(file) {
    buffer_ = std::make_unique<char[]>(kFileBufferBytes);
    // The C standard wants setvbuf before other operations on the stream, so it precedes the
    // ftello below.
    std::setvbuf(file_, buffer_.get(), _IOFBF, kFileBufferBytes);
    struct stat info {};
    // Only a regular file has a meaningful length; for a pipe size_ stays empty.
    if (::fstat(::fileno(file_), &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0) {
        size_ = static_cast<std::uint64_t>(info.st_size);
    }
    const off_t at = ::ftello(file_);
    // ftello returns -1 where the stream has no position, and counting then starts at 0.
    position_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
}

FileSource::~FileSource() {
    // Closed before the buffer that stdio uses goes away.
    std::fclose(file_);
}

Result<std::size_t> FileSource::read(std::span<std::uint8_t> out) {
    if (out.empty()) {
        return 0;
    }
    const std::size_t got = std::fread(out.data(), 1, out.size(), file_);
    // Counted before the error check, so that tell() includes bytes delivered ahead of a failure.
    position_ += got;
    if (got < out.size() && std::ferror(file_)) {
        std::clearerr(file_);
        return std::unexpected(io_error("read failed"));
    }
    // A short read at the end leaves the EOF flag set; clear it so a later seek reads again.
    std::clearerr(file_);
    return got;
}

Result<void> FileSource::seek(std::uint64_t offset) {
    // A larger value would turn negative when cast to off_t.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return std::unexpected(Error{ErrorKind::Io, "seek offset out of range"});
    }
    // Skips a needless fseeko, and lets a seek to the current place succeed even on a stream that
    // cannot seek.
    if (offset == position_) {
        return {};
    }
    if (::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) {
        // The file system refuses offsets beyond its largest file ("Invalid argument"): a size
        // or position in the file led there.
        if (size_ && offset > *size_) {
            return std::unexpected(Error{
                ErrorKind::Io, fmt::format("the file is damaged: it points to byte {}, past its "
                                           "end at {} bytes",
                                           offset, *size_)});
        }
        return std::unexpected(io_error("seek failed"));
    }
    // Reached only on success, so a failed seek leaves tell() as it was.
    position_ = offset;
    return {};
}

std::uint64_t FileSource::tell() const {
    return position_;
}

std::optional<std::uint64_t> FileSource::size() const {
    return size_;
}

MemorySource::MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

Result<std::size_t> MemorySource::read(std::span<std::uint8_t> out) {
    // Covers positions past the end as well, where the subtraction below would wrap.
    if (position_ >= bytes_.size()) {
        return 0;
    }
    // With 10 bytes held and position 8, a request for 4 gets 2.
    const std::size_t count =
        std::min<std::uint64_t>(out.size(), bytes_.size() - static_cast<std::size_t>(position_));
    std::memcpy(out.data(), bytes_.data() + position_, count);
    position_ += count;
    return count;
}

Result<void> MemorySource::seek(std::uint64_t offset) {
    // Like a file: a position past the end is allowed, and reading there gives nothing.
    position_ = offset;
    return {};
}

Error no_built_in_decoder(std::string_view codec) {
    return Error{ErrorKind::Unsupported,
                 fmt::format("{}{} (Settings → FFmpeg)", codec, kNoBuiltInDecoder)};
}

// Has a row for every CodecId; a new codec needs one too.
constexpr base::EnumName<CodecId> kCodecIdNames[] = {
    {CodecId::Unknown, "unknown"},  {CodecId::PcmS8, "pcm_s8"},
    {CodecId::PcmU8, "pcm_u8"},     {CodecId::PcmS16, "pcm_s16"},
    {CodecId::PcmU16, "pcm_u16"},   {CodecId::PcmS24, "pcm_s24"},
    {CodecId::PcmU24, "pcm_u24"},   {CodecId::PcmS32, "pcm_s32"},
    {CodecId::PcmU32, "pcm_u32"},   {CodecId::PcmF32, "pcm_f32"},
    {CodecId::PcmF64, "pcm_f64"},   {CodecId::PcmPlanar, "pcm_planar"},
    {CodecId::PcmAlaw, "pcm_alaw"}, {CodecId::PcmMulaw, "pcm_mulaw"},
    {CodecId::AdpcmMs, "adpcm_ms"}, {CodecId::AdpcmIma, "adpcm_ima"},
    {CodecId::AdpcmOther, "adpcm"}, {CodecId::Alac, "alac"},
    {CodecId::Aac, "aac"},          {CodecId::Vorbis, "vorbis"},
    {CodecId::Mp1, "mp1"},          {CodecId::Mp2, "mp2"},
    {CodecId::Mp3, "mp3"},          {CodecId::Flac, "flac"},
    {CodecId::Opus, "opus"},        {CodecId::WavPack, "wavpack"},
    {CodecId::Other, "other"},
};

std::string_view codec_id_name(CodecId codec) {
    return base::enum_name(kCodecIdNames, codec, "unknown");
}

}  // namespace kestu::decoder::native
