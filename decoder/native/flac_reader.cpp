/*
 * Reads FLAC audio, native or in Ogg, through libFLAC and hands it on as queued blocks of
 * interleaved doubles. libFLAC pulls bytes from the ByteSource through static callbacks, and
 * on_write and on_error record what each decoding step produced. next_packet runs decode_one until
 * the queue has an item; decode_one sorts out errors and puts them in order. Separately,
 * frames_held scans the end of a native file for its last frame header, so that a file cut short
 * reports the length it really holds. The headers must be read before any packet or seek.
 */
#include "decoder/native/flac_reader.hpp"

#include <FLAC/stream_decoder.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "decoder/native/reader_support.hpp"

namespace kestu::decoder::native {

// Gives the wording for a libFLAC error status; on_error stores it as the text of a recoverable
// error. A status not listed gets the general text.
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

// Words a decoder state as the reason a step failed, so it makes sense only after a failure:
// END_OF_STREAM, for example, is also how a normal file finishes, yet here it reads as missing
// audio.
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
// How much of a file's end is searched for its last frame when STREAMINFO gives no frame size.
constexpr std::uint64_t kTailBytes = std::uint64_t{1} << 20;

// Bitwise CRC-8 with polynomial 0x07, high bit first, starting from 0; it guards a frame header.
// The single byte 0x01 moves up to 0x80 in seven shifts, and the eighth drops the top bit and
// leaves 0x07.
std::uint8_t crc8(std::span<const std::uint8_t> bytes) {
    std::uint8_t crc = 0;
    for (const std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int i = 0; i < 8; ++i) {
            crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
        }
    }
    return crc;
}

// The same scheme with 16 bits and polynomial 0x8005; it guards a whole frame, header included.
// The single byte 0x01 gives 0x8005.
std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0;
    for (const std::uint8_t byte : bytes) {
        crc ^= static_cast<std::uint16_t>(byte << 8);
        for (int i = 0; i < 8; ++i) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
        }
    }
    return crc;
}

// Where a frame starts in the stream, counted in samples per channel, and how many such samples it
// holds.
struct FrameHeader {
    std::uint64_t first_sample = 0;
    std::uint32_t block_size = 0;
};

// The frame header at the start of `at`, when it is one (sync code, valid fields and CRC-8).
// `nominal_block` is the block size of a fixed-block stream, whose headers count frames.
std::optional<FrameHeader> parse_frame_header(std::span<const std::uint8_t> at,
                                              std::uint32_t nominal_block) {
    // Six bytes are the shortest possible header: four fixed bytes, a one-byte number and the
    // CRC-8. The mask leaves out the lowest bit of the second byte, which tells fixed from
    // variable block size.
    if (at.size() < 6 || at[0] != 0xFF || (at[1] & 0xFE) != 0xF8) {
        return std::nullopt;
    }
    const bool variable = (at[1] & 1) != 0;
    const unsigned size_code = at[2] >> 4;
    const unsigned rate_code = at[2] & 0x0F;
    const unsigned channels = at[3] >> 4;
    const unsigned bits_code = (at[3] >> 1) & 7;
    // These codes are reserved or invalid in FLAC. Refusing them early spares the CRC for most
    // chance matches of the sync code in audio data.
    if (size_code == 0 || rate_code == 15 || channels > 10 || bits_code == 3 || (at[3] & 1)) {
        return std::nullopt;
    }
    // The UTF-8-like coded frame or sample number.
    std::size_t pos = 4;
    const std::uint8_t lead = at[pos++];
    int extra = 0;
    std::uint64_t number = 0;
    if (lead < 0x80) {
        number = lead;
    } else if (lead >= 0xC0 && lead < 0xFE) {
        // The lead byte gives the count of continuation bytes, and the mask keeps its own value
        // bits. For 0xC2 0x80, `extra` is 1 and the mask 0x1F leaves 2; the next byte makes it (2
        // << 6) | 0 = 128.
        extra = lead >= 0xFC ? 5 : lead >= 0xF8 ? 4 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
        number = lead & (0x3F >> extra);
    } else if (lead == 0xFE) {
        // This lead byte has no value bits of its own; six continuation bytes carry 36 bits, the
        // widest sample number.
        extra = 6;
    } else {
        return std::nullopt;
    }
    for (int i = 0; i < extra; ++i) {
        if (pos >= at.size() || (at[pos] & 0xC0) != 0x80) {
            return std::nullopt;
        }
        number = (number << 6) | (at[pos++] & 0x3F);
    }
    std::uint32_t block = 0;
    if (size_code == 1) {
        block = 192;
    } else if (size_code <= 5) {
        // Codes 2 to 5 give 576, 1152, 2304 and 4608.
        block = 576u << (size_code - 2);
    } else if (size_code == 6 || size_code == 7) {
        // The size is stored less one after the coded number, in one byte or two: 0x0F 0xFF means
        // 4096. These bytes come before those of the sample rate, so the order of the two steps
        // matters.
        const std::size_t n = size_code == 6 ? 1 : 2;
        if (pos + n > at.size()) {
            return std::nullopt;
        }
        block = (n == 1 ? at[pos] : (at[pos] << 8) | at[pos + 1]) + 1u;
        pos += n;
    } else {
        // Codes 8 to 15 give the powers of two from 256 to 32768.
        block = 256u << (size_code - 8);
    }
    // The rate itself is not needed, but its extra bytes must be stepped over to reach the CRC-8.
    if (rate_code >= 12) {
        pos += rate_code == 12 ? 1 : 2;
    }
    // `pos` now stands on the CRC byte, which covers everything before it. The bounds test comes
    // first because the skip above does not check the length.
    if (pos >= at.size() || crc8(at.first(pos)) != at[pos]) {
        return std::nullopt;
    }
    // A fixed-block header counts frames, which cannot be turned into samples without the nominal
    // block size.
    if (!variable && nominal_block == 0) {
        return std::nullopt;
    }
    // Frame 10 of a stream with 4096-sample blocks starts at sample 40960. The nominal size is
    // used for the start because the last frame's own block may be shorter.
    return FrameHeader{variable ? number : number * nominal_block, block};
}

// The frames a FLAC file holds when it was cut short: the stream up to the end of its last whole
// frame, found from the end of the file. None when the file is whole as far as can be told (its
// last frame reaches the length STREAMINFO gives) or cannot be read.
std::optional<std::uint64_t> frames_held(ByteSource& source, std::uint64_t total,
                                         std::uint32_t min_block, std::uint32_t max_block,
                                         std::uint32_t max_frame_bytes) {
    const auto size = source.size();
    if (!size || total == 0) {
        return std::nullopt;
    }
    // Twice the largest frame leaves room for a whole frame followed by a partial one. The window
    // never exceeds the file.
    const std::uint64_t want = std::min<std::uint64_t>(
        *size, max_frame_bytes != 0 ? 2ull * max_frame_bytes + 64 : kTailBytes);
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(want));
    const std::uint64_t start = *size - want;
    // The decoder shares this source and reads on from its current position, so the position has
    // to be put back on success and on failure alike.
    const std::uint64_t back = source.tell();
    if (!source.seek(start) || !source.read_exact(tail) || !source.seek(back)) {
        (void)source.seek(back);
        return std::nullopt;
    }
    // Differing block sizes give 0, which makes parse_frame_header accept only headers that carry
    // a sample number.
    const std::uint32_t nominal = min_block == max_block ? min_block : 0;
    // Goes backwards, so the first header accepted is the last in the file. It starts 6 bytes from
    // the end, as nothing shorter can be a header; a smaller tail is tried once at 0 and gives
    // nothing.
    for (std::size_t i = tail.size() >= 6 ? tail.size() - 6 : 0;; --i) {
        const std::span<const std::uint8_t> at = std::span(tail).subspan(i);
        if (const auto header = parse_frame_header(at, nominal);
            header && header->first_sample < total) {
            const std::uint64_t end = header->first_sample + header->block_size;
            if (end >= total) {
                return std::nullopt;  // the last frame is there
            }
            // Whole when its CRC-16 over everything to the end of the file checks out.
            const bool whole = at.size() > 2 && crc16(at.first(at.size() - 2)) ==
                                                    ((at[at.size() - 2] << 8) | at[at.size() - 1]);
            // A complete last frame counts up to its end, a partial one is left out. If the last
            // header starts at sample 40960 with 4096 samples, the answer is 45056 when the CRC
            // matches and 40960 otherwise.
            return whole ? end : header->first_sample;
        }
        if (i == 0) {
            return std::nullopt;
        }
    }
}

// Owns both the source and the libFLAC decoder. The callbacks run inside calls to the decoder and
// get this object as their `data` pointer, so they share its fields with the method that made the
// call.
class FlacReader final : public QueueReader {
  public:
    static Result<std::unique_ptr<FormatReader>> open(std::unique_ptr<ByteSource> source,
                                                      FlacContainer container) {
        return set_up_reader(std::unique_ptr<FlacReader>(new FlacReader(std::move(source))),
                             &FlacReader::open_stream, container);
    }

    // The decoder is still null when open_stream never ran or could not create one.
    ~FlacReader() override {
        if (decoder_ != nullptr) {
            FLAC__stream_decoder_delete(decoder_);
        }
    }

    Result<void> next_packet(Packet& packet) override {
        // One step may queue nothing, as with a metadata block or when the stream ends, so the
        // state is looked at again before each step. Items already queued are handed out before
        // the end is reported.
        while (queue_->empty()) {
            if (FLAC__stream_decoder_get_state(decoder_) == FLAC__STREAM_DECODER_END_OF_STREAM) {
                return std::unexpected(Error{ErrorKind::EndOfFile, "end of file"});
            }
            KESTU_TRY(decode_one());
        }
        return queued_packet(packet, 0, 0, 0);
    }

    Result<void> seek(std::uint32_t track_id, double seconds) override {
        (void)track_id;
        // Rounds to the nearest sample: 1.5 seconds at 44100 Hz is sample 66150.
        const double sample = std::floor(seconds * static_cast<double>(rate_) + 0.5);
        // Written as a negation so that NaN is refused too. The upper bound keeps the conversion
        // to a 64-bit integer defined.
        if (!(sample >= 0) || sample >= 0x1p64) {
            return std::unexpected(Error{ErrorKind::Seek, "seek target out of range"});
        }
        const auto target = static_cast<FLAC__uint64>(sample);
        // Kept as the place to return to, since the queue is emptied before it is known whether
        // the seek works.
        const std::uint64_t previous = next_sample_;
        queue_->clear();
        // While set, on_error ignores what libFLAC meets as it probes for the target, and on_write
        // leaves `next_sample_` alone.
        seeking_ = true;
        const bool done = FLAC__stream_decoder_seek_absolute(decoder_, target);
        seeking_ = false;
        if (done) {
            // libFLAC has already delivered the frame that holds the target, cut to start there.
            next_sample_ = target;
            return {};
        }
        // Must be taken before the flush, which changes the decoder state that state_text() words.
        // A read error from the source explains more than the state, so it comes first.
        const std::string why = source_error_ ? *source_error_ : state_text();
        // A failed seek leaves libFLAC unusable until it is flushed; go back to where we were.
        queue_->clear();
        source_error_.reset();
        FLAC__stream_decoder_flush(decoder_);
        seeking_ = true;
        // At 0 the decoder is rewound and the headers are read again; on_metadata ignores the
        // second STREAMINFO. Elsewhere a seek to the old sample queues the frame there again.
        const bool restored = previous == 0
                                  ? FLAC__stream_decoder_reset(decoder_) &&
                                        FLAC__stream_decoder_process_until_end_of_metadata(decoder_)
                                  : FLAC__stream_decoder_seek_absolute(decoder_, previous);
        seeking_ = false;
        // Takes the decoder out of its seek error state. The caller gets the error of the original
        // seek whether or not the return worked.
        if (!restored) {
            FLAC__stream_decoder_flush(decoder_);
        }
        return std::unexpected(Error{ErrorKind::Seek, why});
    }

  private:
    explicit FlacReader(std::unique_ptr<ByteSource> source)
        : QueueReader(kMaxBlockFrames), source_(std::move(source)) {}

    // Creates the decoder, registers the callbacks and reads all metadata, which fills `tracks_`
    // through on_metadata. A failure part way leaves the decoder to the destructor.
    Result<void> open_stream(FlacContainer container) {
        decoder_ = FLAC__stream_decoder_new();
        if (decoder_ == nullptr) {
            return std::unexpected(Error{ErrorKind::Fatal, "cannot create a FLAC decoder"});
        }
        FLAC__stream_decoder_set_md5_checking(decoder_, false);
        const auto init = container == FlacContainer::Ogg ? FLAC__stream_decoder_init_ogg_stream
                                                          : FLAC__stream_decoder_init_stream;
        // Passing `this` ties the decoder to this object's address, so the object must stay where
        // it is while the decoder lives.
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
        // Reading can succeed without any STREAMINFO, so both are tested; the code below relies on
        // `tracks_` having an entry.
        if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder_) || !have_info_) {
            const std::string why = source_error_ ? *source_error_
                                    : have_info_  ? state_text()
                                                  : std::string("no FLAC stream information found");
            return std::unexpected(Error{ErrorKind::Unsupported, why});
        }
        // Errors met while reading the headers are not about any audio frame.
        pending_errors_.clear();
        // A file cut short lasts what it holds, not what STREAMINFO promised.
        if (auto& n_frames = tracks_.front().params.n_frames;
            n_frames && container == FlacContainer::Native) {
            // Looks for raw frames at the end of the file, which is why it is limited to the
            // native container: in Ogg they are wrapped in pages.
            if (const auto held =
                    frames_held(*source_, *n_frames, min_block_, max_block_, max_frame_bytes_)) {
                n_frames = *held;
            }
        }
        return {};
    }

    // Decodes one metadata block or frame and queues what it gave.
    Result<void> decode_one() {
        // The callbacks set these during the next call, so they have to describe that one step
        // only.
        frame_written_ = false;
        frame_damaged_ = false;
        pending_errors_.clear();
        const bool ok = FLAC__stream_decoder_process_single(decoder_);
        // Tested before `ok`, because a failed read also aborts the decoder and the source's own
        // text would be lost behind the general state text.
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
                // next_packet calls this only with an empty queue, so the item taken out is the
                // block on_write has just added. It goes back in after the error.
                frame = queue_->pop();
            }
            // Several errors from one step are reported once, with the text of the first. When the
            // frame itself is damaged, on_write has already queued an error and this branch is
            // skipped.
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
            // libFLAC passes on only a status, so the text is kept here for the method that called
            // the decoder.
            self->source_error_ = got.error().text;
            *bytes = 0;
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }
        *bytes = *got;
        // A short read is fine and libFLAC asks again; only zero bytes mean the end.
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
        // With an unknown size this answers false, and the end shows up in on_read as a read of
        // zero bytes.
        return size && self->source_->tell() >= *size;
    }

    static FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*,
                                                   const FLAC__Frame* frame,
                                                   const FLAC__int32* const buffer[], void* data) {
        auto* self = static_cast<FlacReader*>(data);
        const unsigned channels = frame->header.channels;
        const unsigned frames = frame->header.blocksize;
        const double scale = scale_for_bits(frame->header.bits_per_sample);
        // Reuses the storage of an earlier block where the queue has one; a block that is not
        // queued goes back through give_back.
        std::vector<double> samples = self->queue_->take_spare();
        samples.resize(static_cast<std::size_t>(frames) * channels);
        for (unsigned c = 0; c < channels; ++c) {
            const FLAC__int32* in = buffer[c];
            double* out = samples.data() + c;
            for (unsigned i = 0; i < frames; ++i) {
                // libFLAC gives one array per channel, the queue takes them interleaved: with two
                // channels, sample 3 of channel 1 goes to index 1 + 3 * 2 = 7.
                out[static_cast<std::size_t>(i) * channels] = static_cast<double>(in[i]) * scale;
            }
        }
        // During a seek the target is recorded by seek() itself.
        if (!self->seeking_ && frame->header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER) {
            // The sample after this frame, which a failed seek returns to.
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
        // The first STREAMINFO wins. Rewinding in seek() delivers it again, and a second track
        // must not be added.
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
        // FLAC writes 0 for an unknown length, so `n_frames` stays empty and open_stream does not
        // look for a cut.
        if (info.total_samples != 0) {
            track.params.n_frames = info.total_samples;
        }
        self->min_block_ = info.min_blocksize;
        self->max_block_ = info.max_blocksize;
        self->max_frame_bytes_ = info.max_framesize;
        self->tracks_.push_back(std::move(track));
    }

    static void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                         void* data) {
        auto* self = static_cast<FlacReader*>(data);
        if (self->seeking_) {
            return;
        }
        // libFLAC reports the mismatch before it calls on_write for the same frame, so the flag
        // lets on_write queue an error in place of the samples.
        if (status == FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH) {
            self->frame_damaged_ = true;
        } else {
            self->pending_errors_.emplace_back(flac_error_text(status));
        }
    }

    std::unique_ptr<ByteSource> source_;
    FLAC__StreamDecoder* decoder_ = nullptr;
    // Texts of errors other than CRC mismatches met in the current step; decode_one empties it
    // before each step.
    std::vector<std::string> pending_errors_;
    // Set by on_read when the source fails, and looked at after the decoder call returns.
    std::optional<std::string> source_error_;
    std::uint32_t rate_ = 0;
    std::uint32_t min_block_ = 0;
    std::uint32_t max_block_ = 0;
    std::uint32_t max_frame_bytes_ = 0;
    // In samples per channel; 0 until a frame has been decoded or a seek has succeeded.
    std::uint64_t next_sample_ = 0;
    bool have_info_ = false;
    bool frame_written_ = false;
    bool frame_damaged_ = false;
    bool seeking_ = false;
};

}  // namespace

// Does the same check without a decoder, from the first bytes of the file. The source is put back
// where it was, and a file too short for these headers gives nothing.
std::optional<std::uint64_t> flac_frames_held(ByteSource& source) {
    // "fLaC", the first block's header, then STREAMINFO: block sizes (2 x 16 bits), frame sizes
    // (2 x 24 bits), rate, channels and bits (32 bits with the top of the length), length.
    std::array<std::uint8_t, 8 + 26> head{};
    const std::uint64_t back = source.tell();
    const bool read = source.seek(0).has_value() && source.read_exact(head).has_value();
    (void)source.seek(back);
    // The top bit of the block header only marks the last metadata block, so it is masked off; the
    // remaining type must be 0, STREAMINFO.
    if (!read || std::memcmp(head.data(), "fLaC", 4) != 0 || (head[4] & 0x7F) != 0) {
        return std::nullopt;
    }
    const auto* info = head.data() + 8;
    const std::uint32_t min_block = (info[0] << 8) | info[1];
    const std::uint32_t max_block = (info[2] << 8) | info[3];
    const std::uint32_t max_frame = (info[7] << 16) | (info[8] << 8) | info[9];
    // The length has 36 bits: the low half of this byte, then four whole bytes. F0 00 00 AC 44
    // gives 0xAC44, or 44100 samples.
    std::uint64_t total = info[13] & 0x0F;
    for (int i = 14; i < 18; ++i) {
        total = (total << 8) | info[i];
    }
    return frames_held(source, total, min_block, max_block, max_frame);
}

Result<std::unique_ptr<FormatReader>> open_flac(std::unique_ptr<ByteSource> source,
                                                FlacContainer container) {
    return FlacReader::open(std::move(source), container);
}

}  // namespace kestu::decoder::native
