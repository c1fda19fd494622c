#include "decoder/native/flac_reader.hpp"

#include <FLAC/stream_decoder.h>
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "decoder/native/reader_support.hpp"

namespace kestu::decoder::native {

std::string_view flac_error_text(int status) {
    switch (status) {
        case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
            return "lost sync";
        case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
            return "bad frame header";
        case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
            return "frame CRC mismatch";
        case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM:
            return "unparseable stream";
        case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_METADATA:
            return "bad metadata";
        default:
            return "decoding error";
    }
}

std::string_view flac_state_text(int state) {
    switch (state) {
        case FLAC__STREAM_DECODER_SEARCH_FOR_METADATA:
        case FLAC__STREAM_DECODER_READ_METADATA:
            return "the file ends inside its headers";
        case FLAC__STREAM_DECODER_SEARCH_FOR_FRAME_SYNC:
        case FLAC__STREAM_DECODER_READ_FRAME:
            return "damaged audio frames";
        case FLAC__STREAM_DECODER_END_OF_STREAM:
            return "the file ends before its audio";
        case FLAC__STREAM_DECODER_OGG_ERROR:
            return "damaged Ogg pages";
        case FLAC__STREAM_DECODER_SEEK_ERROR:
            return "the file cannot be read at that place";
        case FLAC__STREAM_DECODER_ABORTED:
            return "reading the file failed";
        case FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR:
            return "out of memory";
        default:
            return "the FLAC decoder could not start";
    }
}

namespace {

// The largest block FLAC allows.
constexpr std::size_t kMaxBlockFrames = 65535;

class FlacReader final : public FormatReader {
  public:
    static Result<std::unique_ptr<FormatReader>> open(std::unique_ptr<ByteSource> source,
                                                      FlacContainer container) {
        auto reader = std::unique_ptr<FlacReader>(new FlacReader(std::move(source)));
        KESTU_TRY(reader->open_stream(container));
        return std::unique_ptr<FormatReader>(std::move(reader));
    }

    ~FlacReader() override {
        if (decoder_ != nullptr) {
            FLAC__stream_decoder_delete(decoder_);
        }
    }

    const std::vector<Track>& tracks() const override { return tracks_; }

    Result<Packet> next_packet() override {
        while (queue_->empty()) {
            if (FLAC__stream_decoder_get_state(decoder_) == FLAC__STREAM_DECODER_END_OF_STREAM) {
                return std::unexpected(Error{ErrorKind::EndOfFile, "end of file"});
            }
            KESTU_TRY(decode_one());
        }
        return queued_packet(0, 0, 0);
    }

    Result<void> seek(std::uint32_t track_id, double seconds) override {
        (void)track_id;
        const double sample = std::floor(seconds * static_cast<double>(rate_) + 0.5);
        if (!(sample >= 0) || sample >= 0x1p64) {
            return std::unexpected(Error{ErrorKind::Seek, "seek target out of range"});
        }
        const auto target = static_cast<FLAC__uint64>(sample);
        const std::uint64_t previous = next_sample_;
        queue_->clear();
        seeking_ = true;
        const bool done = FLAC__stream_decoder_seek_absolute(decoder_, target);
        seeking_ = false;
        if (done) {
            // libFLAC has already delivered the frame that holds the target, cut to start there.
            next_sample_ = target;
            return {};
        }
        const std::string why = source_error_ ? *source_error_ : state_text();
        // A failed seek leaves libFLAC unusable until it is flushed; go back to where we were.
        queue_->clear();
        source_error_.reset();
        FLAC__stream_decoder_flush(decoder_);
        seeking_ = true;
        const bool restored = previous == 0
                                  ? FLAC__stream_decoder_reset(decoder_) &&
                                        FLAC__stream_decoder_process_until_end_of_metadata(decoder_)
                                  : FLAC__stream_decoder_seek_absolute(decoder_, previous);
        seeking_ = false;
        if (!restored) {
            FLAC__stream_decoder_flush(decoder_);
        }
        return std::unexpected(Error{ErrorKind::Seek, why});
    }

    Result<std::unique_ptr<CodecDecoder>> make_decoder(const Track& track) override {
        (void)track;
        return std::unique_ptr<CodecDecoder>(std::make_unique<QueueDecoder>(queue_));
    }

  private:
    explicit FlacReader(std::unique_ptr<ByteSource> source)
        : source_(std::move(source)), queue_(std::make_shared<DecodedQueue>(kMaxBlockFrames)) {}

    Result<void> open_stream(FlacContainer container) {
        decoder_ = FLAC__stream_decoder_new();
        if (decoder_ == nullptr) {
            return std::unexpected(Error{ErrorKind::Fatal, "cannot create a FLAC decoder"});
        }
        FLAC__stream_decoder_set_md5_checking(decoder_, false);
        const auto init = container == FlacContainer::Ogg ? FLAC__stream_decoder_init_ogg_stream
                                                          : FLAC__stream_decoder_init_stream;
        const FLAC__StreamDecoderInitStatus status =
            init(decoder_, &FlacReader::on_read, &FlacReader::on_seek, &FlacReader::on_tell,
                 &FlacReader::on_length, &FlacReader::on_eof, &FlacReader::on_write,
                 &FlacReader::on_metadata, &FlacReader::on_error, this);
        if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
            return std::unexpected(Error{ErrorKind::Unsupported,
                                         status == FLAC__STREAM_DECODER_INIT_STATUS_MEMORY_ALLOCATION_ERROR
                                             ? "out of memory"
                                             : "the FLAC decoder could not start"});
        }
        if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder_) || !have_info_) {
            const std::string why = source_error_ ? *source_error_
                                    : have_info_  ? state_text()
                                                  : std::string("no FLAC stream information found");
            return std::unexpected(Error{ErrorKind::Unsupported, why});
        }
        // Errors met while reading the headers are not about any audio frame.
        pending_errors_.clear();
        return {};
    }

    // Decodes one metadata block or frame and queues what it gave.
    Result<void> decode_one() {
        frame_written_ = false;
        frame_damaged_ = false;
        pending_errors_.clear();
        const bool ok = FLAC__stream_decoder_process_single(decoder_);
        if (source_error_) {
            std::string why = std::move(*source_error_);
            source_error_.reset();
            queue_->clear();
            return std::unexpected(Error{ErrorKind::Io, std::move(why)});
        }
        if (!ok) {
            queue_->clear();
            return std::unexpected(Error{ErrorKind::Fatal, state_text()});
        }
        // Junk skipped before a frame counts as one bad packet ahead of that frame.
        if (!pending_errors_.empty() && !frame_damaged_) {
            const bool had_frame = frame_written_;
            DecodedItem frame;
            if (had_frame) {
                frame = queue_->pop();
            }
            queue_->push_error(Error{ErrorKind::Recoverable, pending_errors_.front()});
            if (had_frame) {
                queue_->push_block(frame.channels, std::move(frame.samples));
            }
        }
        return {};
    }

    std::string state_text() const {
        return std::string(flac_state_text(FLAC__stream_decoder_get_state(decoder_)));
    }

    static FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                 size_t* bytes, void* data) {
        auto* self = static_cast<FlacReader*>(data);
        if (*bytes == 0) {
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }
        auto got = self->source_->read({buffer, *bytes});
        if (!got) {
            self->source_error_ = got.error().text;
            *bytes = 0;
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }
        *bytes = *got;
        return *got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                         : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }

    static FLAC__StreamDecoderSeekStatus on_seek(const FLAC__StreamDecoder*, FLAC__uint64 offset,
                                                 void* data) {
        auto* self = static_cast<FlacReader*>(data);
        return self->source_->seek(offset) ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
                                           : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }

    static FLAC__StreamDecoderTellStatus on_tell(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                                 void* data) {
        *offset = static_cast<FlacReader*>(data)->source_->tell();
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static FLAC__StreamDecoderLengthStatus on_length(const FLAC__StreamDecoder*,
                                                     FLAC__uint64* length, void* data) {
        const auto size = static_cast<FlacReader*>(data)->source_->size();
        if (!size) {
            return FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED;
        }
        *length = *size;
        return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }

    static FLAC__bool on_eof(const FLAC__StreamDecoder*, void* data) {
        auto* self = static_cast<FlacReader*>(data);
        const auto size = self->source_->size();
        return size && self->source_->tell() >= *size;
    }

    static FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*,
                                                   const FLAC__Frame* frame,
                                                   const FLAC__int32* const buffer[], void* data) {
        auto* self = static_cast<FlacReader*>(data);
        const unsigned channels = frame->header.channels;
        const unsigned frames = frame->header.blocksize;
        const float scale = scale_for_bits(frame->header.bits_per_sample);
        std::vector<float> samples = self->queue_->take_spare();
        samples.resize(static_cast<std::size_t>(frames) * channels);
        for (unsigned c = 0; c < channels; ++c) {
            const FLAC__int32* in = buffer[c];
            float* out = samples.data() + c;
            for (unsigned i = 0; i < frames; ++i) {
                out[static_cast<std::size_t>(i) * channels] = static_cast<float>(in[i]) * scale;
            }
        }
        // During a seek the target is recorded by seek() itself.
        if (!self->seeking_ && frame->header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER) {
            self->next_sample_ = frame->header.number.sample_number + frames;
        }
        if (self->frame_damaged_) {
            // libFLAC hands out silence in place of a frame that failed its CRC.
            self->queue_->give_back(std::move(samples));
            self->queue_->push_error(Error{ErrorKind::Recoverable, "frame CRC mismatch"});
        } else {
            self->queue_->push_block(channels, std::move(samples));
        }
        self->frame_written_ = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata,
                            void* data) {
        auto* self = static_cast<FlacReader*>(data);
        if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO || self->have_info_) {
            return;
        }
        const auto& info = metadata->data.stream_info;
        self->have_info_ = true;
        self->rate_ = info.sample_rate;
        Track track;
        track.id = 0;
        track.time_base = info.sample_rate;
        track.params.codec = CodecId::Flac;
        track.params.sample_rate = info.sample_rate;
        track.params.channels = info.channels;
        track.params.bits_per_sample = info.bits_per_sample;
        if (info.total_samples != 0) {
            track.params.n_frames = info.total_samples;
        }
        self->tracks_.push_back(std::move(track));
    }

    static void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                         void* data) {
        auto* self = static_cast<FlacReader*>(data);
        if (self->seeking_) {
            return;
        }
        if (status == FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH) {
            self->frame_damaged_ = true;
        } else {
            self->pending_errors_.emplace_back(flac_error_text(status));
        }
    }

    std::unique_ptr<ByteSource> source_;
    std::shared_ptr<DecodedQueue> queue_;
    FLAC__StreamDecoder* decoder_ = nullptr;
    std::vector<Track> tracks_;
    std::vector<std::string> pending_errors_;
    std::optional<std::string> source_error_;
    std::uint32_t rate_ = 0;
    std::uint64_t next_sample_ = 0;
    bool have_info_ = false;
    bool frame_written_ = false;
    bool frame_damaged_ = false;
    bool seeking_ = false;
};

}  // namespace

Result<std::unique_ptr<FormatReader>> open_flac(std::unique_ptr<ByteSource> source,
                                                FlacContainer container) {
    return FlacReader::open(std::move(source), container);
}

}  // namespace kestu::decoder::native
