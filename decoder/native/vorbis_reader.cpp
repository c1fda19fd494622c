/*
 * Decodes Ogg Vorbis through libvorbisfile and gives it out as blocks of interleaved doubles.
 * Opening connects the library to a ByteSource through callbacks shaped like the C file functions,
 * then describes the stream as one track. Each read asks for up to 4096 frames, interleaves the
 * library's separate channels and queues the block. Decoding errors go through the same queue as
 * blocks do, while source failures are returned directly. The read callback leaves its error text
 * in a shared field, which must be looked at before the library's own result.
 */
#include "decoder/native/vorbis_reader.hpp"

#include <vorbis/vorbisfile.h>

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

namespace {

// An upper limit for one ov_read_float call, which often returns fewer frames.
constexpr int kFramesPerPacket = 4096;

// Takes a long because ov_read_float returns its error codes as one. A code without a case keeps
// its number in the text: -1 gives "Vorbis error -1".
std::string vorbisfile_error_text(long code) {
    switch (code) {
        case OV_EREAD:
            return "read error";
        case OV_ENOTVORBIS:
            return "not Vorbis data";
        case OV_EVERSION:
            return "Vorbis version mismatch";
        case OV_EBADHEADER:
            return "invalid Vorbis header";
        case OV_EFAULT:
            return "internal Vorbis error";
        case OV_HOLE:
            return "interruption in the data";
        case OV_EBADLINK:
            return "invalid stream section";
        case OV_EINVAL:
            return "invalid argument";
        case OV_ENOSEEK:
            return "stream is not seekable";
        case OV_EBADPACKET:
            return "invalid packet";
        case OV_EIMPL:
            return "feature not implemented";
        default:
            return "Vorbis error " + std::to_string(code);
    }
}

// The library holds a pointer to this object as its data source, so the object must not move once
// open_stream has run.
class VorbisReader final : public QueueReader {
  public:
    static Result<std::unique_ptr<FormatReader>> open(std::unique_ptr<ByteSource> source) {
        return set_up_reader(std::unique_ptr<VorbisReader>(new VorbisReader(std::move(source))),
                             &VorbisReader::open_stream);
    }

    // ov_clear is called only for a stream that opened. It runs before source_ is destroyed.
    ~VorbisReader() override {
        if (opened_) {
            ov_clear(&file_);
        }
    }

    Result<void> next_packet(Packet& packet) override {
        float** pcm = nullptr;
        int link = 0;
        // The byte position before the read shows below whether a failed call made progress.
        const ogg_int64_t before = ov_raw_tell(&file_);
        const long frames = ov_read_float(&file_, &pcm, kFramesPerPacket, &link);
        // Comes before the tests on `frames`, because on_read reports a failure as zero items,
        // just like the end of the file. The error is taken out here, so the next call tries the
        // stream again.
        if (source_error_) {
            std::string why = std::move(*source_error_);
            source_error_.reset();
            return std::unexpected(Error{ErrorKind::Io, std::move(why)});
        }
        if (frames == 0) {
            return std::unexpected(Error{ErrorKind::EndOfFile, "end of file"});
        }
        if (frames < 0) {
            // A failure that did not move through the stream would repeat for ever.
            const bool recoverable =
                (frames == OV_HOLE || frames == OV_EBADLINK) && ov_raw_tell(&file_) != before;
            const ErrorKind kind = recoverable ? ErrorKind::Recoverable : ErrorKind::Fatal;
            // The error travels as a queued packet instead of a returned failure.
            // decode_track_packet turns a reader's returned failures into Fatal ones, so a
            // Recoverable kind would be lost that way.
            queue_->push_error(Error{kind, vorbisfile_error_text(frames)});
            return queued_packet(packet, 0, 0, 0);
        }
        // In a chained file each link may have its own channel count, so the info must be that of
        // the link these frames came from.
        const vorbis_info* info = ov_info(&file_, link);
        const int channels = info != nullptr ? info->channels : 0;
        std::vector<double> samples = queue_->take_spare();
        samples.resize(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels));
        // Spreads each channel over every `channels`-th slot. In stereo, frame 3 of channel 1
        // lands at 1 + 3 * 2 = 7. The copy is needed because `pcm` points to the library's own
        // storage, which the next call may reuse.
        for (int c = 0; c < channels; ++c) {
            const float* in = pcm[c];
            double* out = samples.data() + c;
            for (long i = 0; i < frames; ++i) {
                out[static_cast<std::size_t>(i) * static_cast<std::size_t>(channels)] = in[i];
            }
        }
        queue_->push_block(static_cast<std::uint32_t>(channels), std::move(samples));
        // The timestamp is left at 0; only the frame count describes the packet.
        return queued_packet(packet, 0, 0, static_cast<std::uint64_t>(frames));
    }

    Result<void> seek(std::uint32_t track_id, double seconds) override {
        (void)track_id;
        // Rounds to the nearest sample: 0.5 s at 11025 Hz is 5512.5 and becomes 5513.
        const double sample = std::floor(seconds * static_cast<double>(rate_) + 0.5);
        // Written as a negated test so that NaN, which fails every ordering comparison, is
        // rejected along with negative times.
        if (!(sample >= 0) ||
            sample > static_cast<double>(std::numeric_limits<ogg_int64_t>::max())) {
            return std::unexpected(Error{ErrorKind::Seek, "seek target out of range"});
        }
        const int code = ov_pcm_seek(&file_, static_cast<ogg_int64_t>(sample));
        // The source's own words come before the library's code, which would say less about the
        // cause.
        if (source_error_) {
            std::string why = std::move(*source_error_);
            source_error_.reset();
            return std::unexpected(Error{ErrorKind::Seek, std::move(why)});
        }
        if (code != 0) {
            return std::unexpected(Error{ErrorKind::Seek, vorbisfile_error_text(code)});
        }
        // Blocks from the old position are dropped only after the seek has worked.
        queue_->clear();
        return {};
    }

  private:
    explicit VorbisReader(std::unique_ptr<ByteSource> source)
        : QueueReader(kFramesPerPacket), source_(std::move(source)) {}

    Result<void> open_stream() {
        ov_callbacks callbacks{};
        callbacks.read_func = &VorbisReader::on_read;
        callbacks.seek_func = &VorbisReader::on_seek;
        // Without a close callback ov_clear leaves the source alone, and source_ stays its only
        // owner here.
        callbacks.close_func = nullptr;
        callbacks.tell_func = &VorbisReader::on_tell;
        // The null pointer and 0 say that no bytes were read ahead of the library.
        const int code = ov_open_callbacks(this, &file_, nullptr, 0, callbacks);
        if (code != 0) {
            return std::unexpected(
                Error{ErrorKind::Unsupported,
                      source_error_ ? *source_error_ : vorbisfile_error_text(code)});
        }
        // Set before the info check, so the destructor also clears the stream when that check
        // fails. After a failed open the library has already cleaned up.
        opened_ = true;
        const vorbis_info* info = ov_info(&file_, -1);
        if (info == nullptr) {
            return std::unexpected(Error{ErrorKind::Malformed, "no Vorbis stream information"});
        }
        rate_ = info->rate > 0 ? static_cast<std::uint32_t>(info->rate) : 0;
        Track track;
        track.id = 0;
        track.time_base = rate_;
        track.params.codec = CodecId::Vorbis;
        track.params.sample_rate = rate_;
        track.params.channels = info->channels > 0 ? static_cast<std::uint32_t>(info->channels) : 0;
        // -1 asks for the total over all links. A negative answer, as for a stream that cannot
        // seek, leaves n_frames empty.
        const ogg_int64_t total = ov_pcm_total(&file_, -1);
        if (total >= 0) {
            track.params.n_frames = static_cast<std::uint64_t>(total);
        }
        tracks_.push_back(std::move(track));
        return {};
    }

    // Follows fread: it returns whole items, not bytes, and 0 on failure, with the reason kept in
    // source_error_.
    static std::size_t on_read(void* buffer, std::size_t size, std::size_t count, void* data) {
        auto* self = static_cast<VorbisReader*>(data);
        if (size == 0 || count == 0) {
            return 0;
        }
        // Keeps size * count from wrapping around to a small number.
        if (count > std::numeric_limits<std::size_t>::max() / size) {
            count = std::numeric_limits<std::size_t>::max() / size;
        }
        auto got = self->source_->read({static_cast<std::uint8_t*>(buffer), size * count});
        if (!got) {
            self->source_error_ = got.error().text;
            return 0;
        }
        return *got / size;
    }

    // Follows fseek, with 0 for success and -1 for failure, unlike the libsndfile callback, which
    // returns the position.
    static int on_seek(void* data, ogg_int64_t offset, int whence) {
        auto* self = static_cast<VorbisReader*>(data);
        const auto to = seek_target(*self->source_, offset, whence);
        return to && self->source_->seek(static_cast<std::uint64_t>(*to)) ? 0 : -1;
    }

    static long on_tell(void* data) {
        return static_cast<long>(static_cast<VorbisReader*>(data)->source_->tell());
    }

    std::unique_ptr<ByteSource> source_;
    OggVorbis_File file_{};
    bool opened_ = false;
    // Set by on_read. next_packet and seek take the text out when they report it.
    std::optional<std::string> source_error_;
    // The rate found at opening, which seek uses to turn seconds into samples.
    std::uint32_t rate_ = 0;
};

}  // namespace

Result<std::unique_ptr<FormatReader>> open_vorbis(std::unique_ptr<ByteSource> source) {
    return VorbisReader::open(std::move(source));
}

}  // namespace kestu::decoder::native
