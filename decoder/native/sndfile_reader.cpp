/*
 * Reads audio through libsndfile and gives it out as blocks of interleaved doubles. Opening
 * connects the library to a ByteSource through callbacks and turns its header data into one track.
 * Each read then pulls up to 4096 frames, scales integers to doubles, puts the block in the queue
 * and returns the packet that goes with it. The callbacks can report only counts or positions, so
 * a failed source read leaves its text in a shared field that the packet path checks before it
 * believes an end of data. A seek that succeeds empties the queue and restarts the frame count at
 * the target.
 */
#include "decoder/native/sndfile_reader.hpp"

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "decoder/native/reader_support.hpp"

namespace kestu::decoder::native {

// Gives one fixed text per public libsndfile code, so callers can show it as it stands. Only the
// system case uses the library's text, with a fallback because a std::string must not be built
// from a null pointer.
std::string sndfile_error_text(int code, const char* library_text) {
    switch (code) {
        case SF_ERR_UNRECOGNISED_FORMAT:
            return "not a WAV, AIFF or CAF file libsndfile knows";
        case SF_ERR_SYSTEM:
            // The system's own words ("Permission denied").
            return library_text != nullptr ? library_text : "system error";
        case SF_ERR_UNSUPPORTED_ENCODING:
            return "an encoding libsndfile does not decode";
        default:
            // Malformed and every internal code ("SF_INFO struct incomplete", ...): a header
            // that is cut short or damaged.
            return "damaged or incomplete file";
    }
}

namespace {

// Frames per packet: libsndfile has no packets of its own.
constexpr std::size_t kFramesPerPacket = 4096;

// What a libsndfile subtype means to the rest of the decoder. Empty `bits` leaves the track's
// sample width unset, and `is_float` decides which read call next_packet uses.
struct SubtypeInfo {
    CodecId codec;
    std::optional<std::uint32_t> bits;
    bool is_float;
};

// Looks at the subtype bits alone, so the container and byte order bits in `format` do not affect
// the match. For example, 16-bit PCM gives the same answer in WAV and in AIFF. A subtype without a
// case becomes Other, read through the integer path.
SubtypeInfo describe_subtype(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
            return {CodecId::PcmS8, 8, false};
        case SF_FORMAT_PCM_U8:
            return {CodecId::PcmU8, 8, false};
        case SF_FORMAT_PCM_16:
            return {CodecId::PcmS16, 16, false};
        case SF_FORMAT_PCM_24:
            return {CodecId::PcmS24, 24, false};
        case SF_FORMAT_PCM_32:
            return {CodecId::PcmS32, 32, false};
        case SF_FORMAT_FLOAT:
            return {CodecId::PcmF32, 32, true};
        case SF_FORMAT_DOUBLE:
            return {CodecId::PcmF64, 64, true};
        case SF_FORMAT_ALAW:
            return {CodecId::PcmAlaw, 8, false};
        case SF_FORMAT_ULAW:
            return {CodecId::PcmMulaw, 8, false};
        // The compressed kinds have no stored sample width.
        case SF_FORMAT_IMA_ADPCM:
            return {CodecId::AdpcmIma, std::nullopt, false};
        case SF_FORMAT_MS_ADPCM:
            return {CodecId::AdpcmMs, std::nullopt, false};
        case SF_FORMAT_ALAC_16:
            return {CodecId::Alac, 16, false};
        case SF_FORMAT_ALAC_20:
            return {CodecId::Alac, 20, false};
        case SF_FORMAT_ALAC_24:
            return {CodecId::Alac, 24, false};
        case SF_FORMAT_ALAC_32:
            return {CodecId::Alac, 32, false};
        // The lossy codecs from here to Opus decode to floating point, so they are read as doubles
        // although they have no stored width.
        case SF_FORMAT_MPEG_LAYER_I:
            return {CodecId::Mp1, std::nullopt, true};
        case SF_FORMAT_MPEG_LAYER_II:
            return {CodecId::Mp2, std::nullopt, true};
        case SF_FORMAT_MPEG_LAYER_III:
            return {CodecId::Mp3, std::nullopt, true};
        case SF_FORMAT_VORBIS:
            return {CodecId::Vorbis, std::nullopt, true};
        case SF_FORMAT_OPUS:
            return {CodecId::Opus, std::nullopt, true};
        case SF_FORMAT_GSM610:
        case SF_FORMAT_VOX_ADPCM:
        case SF_FORMAT_NMS_ADPCM_16:
        case SF_FORMAT_NMS_ADPCM_24:
        case SF_FORMAT_NMS_ADPCM_32:
        case SF_FORMAT_G721_32:
        case SF_FORMAT_G723_24:
        case SF_FORMAT_G723_40:
            return {CodecId::AdpcmOther, std::nullopt, false};
        default:
            return {CodecId::Other, std::nullopt, false};
    }
}

// libsndfile keeps a raw pointer to this object for its callbacks, so the object must stay at one
// address from open_file until the file is closed.
class SndfileReader final : public QueueReader {
  public:
    // The object is on the heap before open_file passes `this` to the library, so moving the
    // unique_ptr afterwards does not change the address. The constructor is private, which rules
    // out std::make_unique.
    static Result<std::unique_ptr<FormatReader>> open(std::unique_ptr<ByteSource> source) {
        return set_up_reader(std::unique_ptr<SndfileReader>(new SndfileReader(std::move(source))),
                             &SndfileReader::open_file);
    }

    // Runs before the members are destroyed, so source_ still exists if sf_close uses a callback.
    // The handle is null when opening failed.
    ~SndfileReader() override {
        if (file_ != nullptr) {
            sf_close(file_);
        }
    }

    Result<void> next_packet(Packet& packet) override {
        // Once the end is seen it is reported again without asking the library, until a seek
        // clears the flag.
        if (at_end_) {
            return std::unexpected(Error{ErrorKind::EndOfFile, "end of file"});
        }
        // The buffer comes from the queue, and each failing path below hands it back so its
        // storage can be used again.
        std::vector<double> samples = queue_->take_spare();
        // The library writes up to a full packet, so the room must be there before the read: 4096
        // frames of stereo need 8192 samples.
        samples.resize(kFramesPerPacket * channels_);
        sf_count_t frames = 0;
        if (is_float_) {
            frames = sf_readf_double(file_, samples.data(), kFramesPerPacket);
        } else {
            // Integers come left-aligned in 32 bits, so one scale fits every width exactly.
            scratch_.resize(kFramesPerPacket * channels_);
            frames = sf_readf_int(file_, scratch_.data(), kFramesPerPacket);
            // A 16-bit 16384 arrives as 1073741824 and becomes 0.5, and -32768 becomes -1.0. A
            // double has 53 bits of precision, so no 32-bit value is rounded.
            constexpr double kScale = 0x1p-31;
            // A negative count is taken as zero before the cast, which would otherwise turn it
            // into a huge loop bound.
            const std::size_t count = static_cast<std::size_t>(frames < 0 ? 0 : frames) * channels_;
            for (std::size_t i = 0; i < count; ++i) {
                samples[i] = static_cast<double>(scratch_[i]) * kScale;
            }
        }
        // Checked before the frame count, because read_source reports a failure as zero bytes and
        // libsndfile may take that for the end of the data. The text is kept, so later calls fail
        // too until a seek clears it.
        if (source_error_) {
            queue_->give_back(std::move(samples));
            return std::unexpected(Error{ErrorKind::Io, *source_error_});
        }
        if (frames <= 0) {
            queue_->give_back(std::move(samples));
            // Zero frames can mean the end or a decoding failure, and only the library's error
            // code tells them apart.
            if (const int code = sf_error(file_); code != SF_ERR_NO_ERROR) {
                return std::unexpected(
                    Error{ErrorKind::Fatal, sndfile_error_text(code, sf_strerror(file_))});
            }
            at_end_ = true;
            return std::unexpected(Error{ErrorKind::EndOfFile, "end of file"});
        }
        // The last block is usually short: 1000 stereo frames leave 2000 samples.
        samples.resize(static_cast<std::size_t>(frames) * channels_);
        // Timestamps are frame numbers, matching a time base equal to the sample rate. Two full
        // packets from the start carry 0 and 4096.
        const std::uint64_t ts = next_frame_;
        next_frame_ += static_cast<std::uint64_t>(frames);
        queue_->push_block(channels_, std::move(samples));
        return queued_packet(packet, 0, ts, static_cast<std::uint64_t>(frames));
    }

    Result<void> seek(std::uint32_t track_id, double seconds) override {
        (void)track_id;
        // A time that cannot be turned into a frame returns here, before any state has changed.
        const auto frame = seek_frame<sf_count_t>(seconds, rate_);
        if (!frame) {
            return std::unexpected(frame.error());
        }
        const sf_count_t target = *frame;
        // Cleared before sf_seek, since the library may read during the seek and record a new
        // failure.
        source_error_.reset();
        if (sf_seek(file_, target, SEEK_SET) < 0) {
            // libsndfile leaves the read position where it was.
            return std::unexpected(
                Error{ErrorKind::Seek, sndfile_error_text(sf_error(file_), sf_strerror(file_))});
        }
        // The queue, frame number and end flag change only after the library has moved, so they
        // still match the old position when a seek fails.
        queue_->clear();
        next_frame_ = static_cast<std::uint64_t>(target);
        at_end_ = false;
        return {};
    }

  private:
    explicit SndfileReader(std::unique_ptr<ByteSource> source)
        : QueueReader(kFramesPerPacket), source_(std::move(source)) {}

    Result<void> open_file() {
        SF_VIRTUAL_IO io{};
        // -1 tells the library that the length is not known.
        io.get_filelen = [](void* self) -> sf_count_t {
            const auto length = static_cast<SndfileReader*>(self)->source_->size();
            return length ? static_cast<sf_count_t>(*length) : -1;
        };
        io.seek = [](sf_count_t offset, int whence, void* self) -> sf_count_t {
            return static_cast<SndfileReader*>(self)->seek_source(offset, whence);
        };
        io.read = [](void* ptr, sf_count_t count, void* self) -> sf_count_t {
            return static_cast<SndfileReader*>(self)->read_source(ptr, count);
        };
        // The file is opened for reading only, so no write callback is needed.
        io.write = nullptr;
        io.tell = [](void* self) -> sf_count_t {
            return static_cast<sf_count_t>(static_cast<SndfileReader*>(self)->source_->tell());
        };
        // libsndfile expects the format field to be zero when it opens a file for reading, except
        // for raw data.
        SF_INFO info{};
        file_ = sf_open_virtual(&io, SFM_READ, &info, this);
        // There is no handle to ask after a failed open, so the error is fetched with a null one.
        if (file_ == nullptr) {
            return std::unexpected(Error{ErrorKind::Unsupported,
                                         sndfile_error_text(sf_error(nullptr), sf_strerror(nullptr))});
        }
        const SubtypeInfo subtype = describe_subtype(info.format);
        is_float_ = subtype.is_float;
        // Zero or negative values become 0 before the unsigned cast. The track then carries a 0,
        // which differs from carrying no value.
        rate_ = info.samplerate > 0 ? static_cast<std::uint32_t>(info.samplerate) : 0;
        channels_ = info.channels > 0 ? static_cast<std::uint32_t>(info.channels) : 0;

        Track track;
        track.id = 0;
        track.time_base = rate_;
        track.params.codec = subtype.codec;
        track.params.sample_rate = rate_;
        track.params.channels = channels_;
        track.params.bits_per_sample = subtype.bits;
        track.params.big_endian = (info.format & SF_FORMAT_ENDMASK) == SF_ENDIAN_BIG;
        // The largest count stands for an unknown length. n_frames then stays empty, and no
        // duration is worked out from it.
        if (info.frames >= 0 && info.frames != std::numeric_limits<sf_count_t>::max()) {
            track.params.n_frames = static_cast<std::uint64_t>(info.frames);
        }
        tracks_.push_back(std::move(track));
        return {};
    }

    sf_count_t read_source(void* ptr, sf_count_t count) {
        // A negative count cast to size_t would ask the source for an enormous read.
        if (count <= 0) {
            return 0;
        }
        auto got =
            source_->read({static_cast<std::uint8_t*>(ptr), static_cast<std::size_t>(count)});
        if (!got) {
            // The callback can return only a byte count, so the reason is kept here for
            // next_packet.
            source_error_ = got.error().text;
            return 0;
        }
        return static_cast<sf_count_t>(*got);
    }

    // Turns the offset and `whence` into an absolute position, and returns that position as
    // libsndfile expects, or -1 on failure.
    sf_count_t seek_source(sf_count_t offset, int whence) {
        const auto to = seek_target(*source_, offset, whence);
        if (!to || !source_->seek(static_cast<std::uint64_t>(*to))) {
            return -1;
        }
        return *to;
    }

    std::unique_ptr<ByteSource> source_;
    SNDFILE* file_ = nullptr;
    // Integer samples before scaling, kept between packets to save allocations. Float files leave
    // it empty.
    std::vector<int> scratch_;
    std::optional<std::string> source_error_;
    std::uint32_t rate_ = 0;
    std::uint32_t channels_ = 0;
    // Frame number of the next packet's first frame, counted from the start of the file.
    std::uint64_t next_frame_ = 0;
    bool is_float_ = false;
    bool at_end_ = false;
};

}  // namespace

Result<std::unique_ptr<FormatReader>> open_sndfile(std::unique_ptr<ByteSource> source) {
    return SndfileReader::open(std::move(source));
}

}  // namespace kestu::decoder::native
