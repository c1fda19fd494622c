/*
 * Decodes MPEG audio with libmpg123, starting either at a byte offset in a source or at the data
 * chunk of a WAVE file, which a window then presents as a source of its own. Opening creates a
 * float-only handle, connects it to the source through two callbacks, reads the format, scans the
 * stream and publishes one track. After that, each decode call pulls bytes through the callbacks,
 * and the resulting samples are widened to double and pass through the inherited queue into
 * packets. The callbacks can return only a number to libmpg123, so a read failure leaves its text
 * in a shared member that callers look at before they interpret the library's own result.
 */
#include "decoder/native/mpeg_reader.hpp"

#include <fmt/format.h>
#include <mpg123.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "decoder/native/reader_support.hpp"

namespace kestu::decoder::native {

namespace {

// Samples per channel of the largest MPEG audio frame (layers 2 and 3 of MPEG-1).
constexpr std::size_t kMaxFrameSamples = 1152;

// Any value other than 1 or 2 maps to Mp3, which agrees with the layer 3 that open_stream()
// assumes when libmpg123 gives no frame info.
CodecId codec_for_layer(int layer) {
    switch (layer) {
        case 1:
            return CodecId::Mp1;
        case 2:
            return CodecId::Mp2;
        default:
            return CodecId::Mp3;
    }
}

class MpegReader final : public QueueReader {
  public:
    // The reader is on the heap before open_stream() runs because the handle stores its raw
    // address for the callbacks. Handing the unique_ptr on later leaves that address unchanged.
    static Result<std::unique_ptr<FormatReader>> open(std::unique_ptr<ByteSource> source,
                                                      std::uint64_t start) {
        return set_up_reader(std::unique_ptr<MpegReader>(new MpegReader(std::move(source), start)),
                             &MpegReader::open_stream);
    }

    ~MpegReader() override {
        // The handle is null when its creation failed in open_stream(). Otherwise it goes first:
        // source_ is a member and so outlives this body, which keeps the callbacks' target valid
        // while libmpg123 closes.
        if (handle_ != nullptr) {
            mpg123_close(handle_);
            mpg123_delete(handle_);
        }
    }

    // Decodes one MPEG frame per call and sends it through the queue. Once the end is reached,
    // calls return EndOfFile without touching libmpg123, until a successful seek() clears at_end_.
    Result<void> next_packet(Packet& packet) override {
        if (at_end_) {
            return std::unexpected(Error{ErrorKind::EndOfFile, "end of file"});
        }
        for (;;) {
            // Taken afresh on each pass, so the comparison below covers just the decode call that
            // failed.
            const std::uint64_t before = source_->tell();
            off_t frame_number = 0;
            unsigned char* audio = nullptr;
            std::size_t bytes = 0;
            const int code = mpg123_decode_frame(handle_, &frame_number, &audio, &bytes);
            // Comes before any look at the code, since libmpg123 reports a failed callback only in
            // general terms while this text gives the cause. Clearing it keeps the next call from
            // reporting the same failure again.
            if (source_error_) {
                std::string why = std::move(*source_error_);
                source_error_.reset();
                return std::unexpected(Error{ErrorKind::Io, std::move(why)});
            }
            // This result announces a format and carries no samples, so the loop decodes again
            // once channels_ is up to date.
            if (code == MPG123_NEW_FORMAT) {
                KESTU_TRY(read_format());
                continue;
            }
            if (code == MPG123_DONE) {
                at_end_ = true;
                return std::unexpected(Error{ErrorKind::EndOfFile, "end of file"});
            }
            if (code != MPG123_OK) {
                Error error{ErrorKind::Recoverable, mpg123_strerror(handle_)};
                // A failure that did not move through the stream would repeat for ever.
                if (source_->tell() == before) {
                    error.kind = ErrorKind::Fatal;
                }
                queue_->push_error(std::move(error));
                return queued_packet(packet, 0, 0, 0);
            }
            // For a full stereo frame of 9216 bytes this gives 2304 floats, and so 1152 frames for
            // each of 2 channels.
            const std::size_t count = bytes / sizeof(float);
            std::vector<double> samples = queue_->take_spare();
            const auto* floats = reinterpret_cast<const float*>(audio);
            // The samples must be copied here because the buffer belongs to libmpg123 and is
            // reused by later decode calls. The copy also widens float to double.
            samples.assign(floats, floats + count);
            const std::uint64_t frames = channels_ == 0 ? 0 : count / channels_;
            queue_->push_block(channels_, std::move(samples));
            return queued_packet(packet, 0, static_cast<std::uint64_t>(frame_number), frames);
        }
    }

    // Converts seconds to a sample position at the track's rate. The queue and at_end_ are reset
    // only after libmpg123 has moved, so a failed seek leaves both as they were.
    Result<void> seek(std::uint32_t track_id, double seconds) override {
        (void)track_id;
        const auto sample = seek_frame<off_t>(seconds, rate_);
        if (!sample) {
            return std::unexpected(sample.error());
        }
        const off_t result = mpg123_seek(handle_, *sample, SEEK_SET);
        if (source_error_) {
            std::string why = std::move(*source_error_);
            source_error_.reset();
            return std::unexpected(Error{ErrorKind::Seek, std::move(why)});
        }
        if (result < 0) {
            return std::unexpected(Error{ErrorKind::Seek, mpg123_strerror(handle_)});
        }
        queue_->clear();
        at_end_ = false;
        return {};
    }

  private:
    MpegReader(std::unique_ptr<ByteSource> source, std::uint64_t start)
        : QueueReader(kMaxFrameSamples), source_(std::move(source)), start_(start) {}

    Result<void> open_stream() {
        std::string error;
        handle_ = new_mpg123_handle(error);
        if (handle_ == nullptr) {
            return std::unexpected(Error{ErrorKind::Fatal, error});
        }
        // libmpg123 should see only the bytes from start_ on: a source of 10000 bytes with start_
        // at 400 is announced as 9600. A source of unknown size, or one shorter than start_, is
        // left unannounced.
        if (const auto size = source_->size(); size && *size >= start_) {
            mpg123_set_filesize(handle_, static_cast<off_t>(*size - start_));
        }
        KESTU_TRY(source_->seek(start_));
        // The callbacks have to be in place before the handle is opened, and `this` is what they
        // receive as their data pointer.
        if (mpg123_replace_reader_handle(handle_, &MpegReader::on_read, &MpegReader::on_seek,
                                         nullptr) != MPG123_OK ||
            mpg123_open_handle(handle_, this) != MPG123_OK) {
            return std::unexpected(Error{ErrorKind::Unsupported, mpg123_strerror(handle_)});
        }
        // read_format() reports Fatal, which suits a failure in mid-stream. Here the same failure
        // means the stream cannot be opened, so only its text is kept and the kind becomes
        // Unsupported.
        if (auto format = read_format(); !format) {
            return std::unexpected(Error{ErrorKind::Unsupported, std::move(format.error().text)});
        }
        // A full pass over the frame headers gives the exact length and a complete seek index,
        // so that every later seek is sample-accurate without reading through the audio.
        std::optional<std::uint64_t> n_frames;
        if (mpg123_scan(handle_) == MPG123_OK) {
            const off_t length = mpg123_length(handle_);
            if (length >= 0) {
                n_frames = static_cast<std::uint64_t>(length);
            }
        }
        // A read failure makes opening fail, whereas a scan that fails for another reason merely
        // leaves the track without a length.
        if (source_error_) {
            return std::unexpected(Error{ErrorKind::Io, *source_error_});
        }
        mpg123_frameinfo info{};
        int layer = 3;
        if (mpg123_info(handle_, &info) == MPG123_OK) {
            layer = info.layer;
        }
        Track track;
        track.id = 0;
        track.time_base = rate_;
        track.params.codec = codec_for_layer(layer);
        track.params.sample_rate = rate_;
        track.params.channels = channels_;
        track.params.n_frames = n_frames;
        tracks_.push_back(std::move(track));
        return {};
    }

    // Used both at opening and at each format change during decoding.
    Result<void> read_format() {
        long rate = 0;
        int channels = 0;
        int encoding = 0;
        if (mpg123_getformat(handle_, &rate, &channels, &encoding) != MPG123_OK) {
            if (source_error_) {
                return std::unexpected(Error{ErrorKind::Fatal, *source_error_});
            }
            // libmpg123 says "Error reading the stream. (code 18)" when the bytes end before
            // it has seen enough frames to know the stream.
            if (mpg123_errcode(handle_) == MPG123_ERR_READER) {
                return std::unexpected(Error{ErrorKind::Fatal,
                                             "the MPEG audio ends before its first whole frames "
                                             "(the file is cut short or too short)"});
            }
            return std::unexpected(Error{ErrorKind::Fatal, mpg123_strerror(handle_)});
        }
        // next_packet() reinterprets the output bytes as floats, so no other encoding may get
        // through.
        if (encoding != MPG123_ENC_FLOAT_32) {
            return std::unexpected(Error{ErrorKind::Fatal, "libmpg123 gives no float output"});
        }
        // The rate is fixed once the track exists, because the track's time base and the
        // conversion in seek() both rest on it. The channel count follows each format change.
        if (tracks_.empty()) {
            rate_ = static_cast<std::uint32_t>(rate);
        }
        channels_ = static_cast<std::uint32_t>(channels);
        return {};
    }

    // Returns the number of bytes read, or -1 after storing the error text for the calling method
    // to pick up. Zero tells libmpg123 that the data has ended.
    static mpg123_ssize_t on_read(void* data, void* buffer, std::size_t bytes) {
        auto* self = static_cast<MpegReader*>(data);
        auto got = self->source_->read({static_cast<std::uint8_t*>(buffer), bytes});
        if (!got) {
            self->source_error_ = got.error().text;
            return -1;
        }
        return static_cast<mpg123_ssize_t>(*got);
    }

    // Offsets that libmpg123 sees count from start_.
    static off_t on_seek(void* data, off_t offset, int whence) {
        auto* self = static_cast<MpegReader*>(data);
        const auto start = static_cast<off_t>(self->start_);
        const auto to = seek_target(*self->source_, offset, whence, start);
        // A target before start_ is refused, as it would expose bytes outside the stream. With
        // start_ at 400, reaching source position 1400 is reported back as 1000. Failures here
        // leave source_error_ unset, so the caller falls back on libmpg123's message.
        if (!to || *to < start || !self->source_->seek(static_cast<std::uint64_t>(*to))) {
            return -1;
        }
        return *to - start;
    }

    std::unique_ptr<ByteSource> source_;
    mpg123_handle* handle_ = nullptr;
    std::optional<std::string> source_error_;
    std::uint32_t rate_ = 0;
    std::uint32_t channels_ = 0;
    std::uint64_t start_ = 0;
    bool at_end_ = false;
};

// The bytes [offset, offset + length) of another source, seen as a whole source.
class WindowSource final : public ByteSource {
  public:
    WindowSource(std::unique_ptr<ByteSource> inner, std::uint64_t offset, std::uint64_t length)
        : inner_(std::move(inner)), offset_(offset), length_(length) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        // Clips the request to the window: with a length of 1000 and a position of 900, a request
        // for 256 bytes becomes 100. At the end of the window the request is empty.
        const std::uint64_t left = length_ - std::min(position_, length_);
        out = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left)));
        auto got = inner_->read(out);
        if (got) {
            position_ += *got;
        }
        return got;
    }
    Result<void> seek(std::uint64_t offset) override {
        // Seeking to exactly length_ is allowed and leaves nothing to read.
        if (offset > length_) {
            return std::unexpected(Error{ErrorKind::EndOfFile, "seek past the end of the data"});
        }
        KESTU_TRY(inner_->seek(offset_ + offset));
        // Updated only after the inner seek succeeds, so that the two positions stay in step.
        position_ = offset;
        return {};
    }
    std::uint64_t tell() const override { return position_; }
    std::optional<std::uint64_t> size() const override { return length_; }

  private:
    std::unique_ptr<ByteSource> inner_;
    std::uint64_t offset_;
    std::uint64_t length_;
    // Starts at 0 although the constructor does not move the inner source, so a seek must come
    // before the first read. MpegReader::open_stream() does this.
    std::uint64_t position_ = 0;
};

std::uint32_t le32(const std::uint8_t* p) {
    // The top byte is widened to unsigned first because as an int a value of 0x80 or more would be
    // shifted into the sign bit. The bytes 10 27 00 00 (hex) give 10000.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

// The offset and length of the data chunk of a WAVE file whose format is MPEG audio.
std::optional<std::pair<std::uint64_t, std::uint64_t>> wave_mpeg_data(ByteSource& source) {
    std::array<std::uint8_t, 12> head{};
    if (!source.seek(0) || !source.read_exact(head) || std::memcmp(head.data(), "RIFF", 4) != 0 ||
        std::memcmp(head.data() + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    // With an unknown size the limit is effectively absent, and a failed read ends the walk
    // instead.
    const std::uint64_t file_size = source.size().value_or(std::numeric_limits<std::uint64_t>::max());
    std::uint64_t at = 12;
    bool mpeg = false;
    // A bounded walk: a file of tiny chunks cannot keep it going.
    for (int chunks = 0; chunks < 64 && at + 8 <= file_size; ++chunks) {
        std::array<std::uint8_t, 10> chunk{};
        if (!source.seek(at) || !source.read_exact(std::span(chunk).first(8))) {
            return std::nullopt;
        }
        const std::uint64_t length = le32(chunk.data() + 4);
        if (std::memcmp(chunk.data(), "fmt ", 4) == 0) {
            // Continues straight after the 8 header bytes just read, so the format tag lands in
            // chunk[8] and chunk[9].
            if (length < 2 || !source.read_exact(std::span(chunk).subspan(8, 2))) {
                return std::nullopt;
            }
            const unsigned tag = chunk[8] | (chunk[9] << 8);
            mpeg = tag == 0x50 || tag == 0x55;
        } else if (std::memcmp(chunk.data(), "data", 4) == 0) {
            // The format chunk has to come before the data chunk; without an accepted tag by now,
            // the file is turned down.
            if (!mpeg) {
                return std::nullopt;
            }
            // A length past the end (a file cut short, or a streamed header) reaches the end.
            const std::uint64_t start = at + 8;
            // With the data at 108 in a file of 1108 bytes, a stated length of 5000 is cut to
            // 1000. The inner min keeps the subtraction from wrapping below zero.
            return std::pair{start, std::min(length, file_size - std::min(start, file_size))};
        }
        // Chunks are padded to an even size: one at 12 with length 25 puts the next at 12 + 8 + 25
        // + 1 = 46.
        at += 8 + length + (length & 1);
    }
    return std::nullopt;
}

}  // namespace

// Takes ownership of the source only when MPEG data is found. On the Unsupported result the caller
// still holds it, though its read position has moved.
Result<std::unique_ptr<FormatReader>> open_mpeg_in_wave(std::unique_ptr<ByteSource>& source) {
    const auto data = wave_mpeg_data(*source);
    if (!data) {
        return std::unexpected(Error{ErrorKind::Unsupported, "no MPEG audio in a WAVE file"});
    }
    return MpegReader::open(std::make_unique<WindowSource>(std::move(source), data->first,
                                                           data->second),
                            0);
}

// Returns a configured handle that the caller must delete, or null with the reason in `error`.
mpg123_handle_struct* new_mpg123_handle(std::string& error) {
    // A no-op since libmpg123 1.27, but older builds need it once before any handle.
    static const int init = mpg123_init();
    // The result is kept for the life of the process, so a failed initialisation makes each later
    // call fail with the same message.
    if (init != MPG123_OK) {
        error = mpg123_plain_strerror(init);
        return nullptr;
    }
    int code = MPG123_OK;
    mpg123_handle* handle = mpg123_new(nullptr, &code);
    if (handle == nullptr) {
        error = mpg123_plain_strerror(code);
        return nullptr;
    }
    // Without gapless trimming, the encoder's delay and padding samples stay in the output.
    mpg123_param(handle, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0.0);
    mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_FORCE_FLOAT | MPG123_SKIP_ID3V2,
                 0.0);
    // The probe accepts a stream whose first frame lies up to 64 KiB in; let libmpg123 look as
    // far (its default gives up after 1 KiB of junk).
    mpg123_param(handle, MPG123_RESYNC_LIMIT, 128 * 1024, 0.0);
    // Clears the accepted formats before adding float at each supported rate, in mono and stereo,
    // which is the encoding read_format() insists on.
    mpg123_format_none(handle);
    const long* rates = nullptr;
    std::size_t count = 0;
    mpg123_rates(&rates, &count);
    for (std::size_t i = 0; i < count; ++i) {
        mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    }
    return handle;
}

Result<std::unique_ptr<FormatReader>> open_mpeg(std::unique_ptr<ByteSource> source,
                                                std::uint64_t start) {
    return MpegReader::open(std::move(source), start);
}

}  // namespace kestu::decoder::native
