// The shared codec factory: decoders for the compressed packets that the hand-written
// containers (MP4, Matroska) and the ADTS reader hand out.

#include <FLAC/stream_decoder.h>
#include <fmt/format.h>
#include <mpg123.h>
#include <neaacdec.h>
#include <vorbis/codec.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "decoder/native/backend.hpp"
#include "decoder/native/flac_reader.hpp"
#include "decoder/native/mpeg_reader.hpp"
#include "decoder/native/reader_support.hpp"

namespace kestu::decoder::native {

namespace {

Error unsupported(std::string text) {
    return Error{ErrorKind::Unsupported, std::move(text)};
}
Error malformed(std::string text) {
    return Error{ErrorKind::Malformed, std::move(text)};
}
// Marks a failure confined to one packet. The decoders below return it from decode with no samples
// left in the block.
Error recoverable(std::string text) {
    return Error{ErrorKind::Recoverable, std::move(text)};
}

// --- AAC (libfaad2) ---------------------------------------------------------------------------

class AacDecoder final : public CodecDecoder {
  public:
    static Result<std::unique_ptr<CodecDecoder>> make(const CodecParams& params) {
        if (params.extra_data.empty()) {
            return std::unexpected(malformed("AAC track without an AudioSpecificConfig"));
        }
        // The decoder object exists before the library handle is opened, so each early return
        // below lets the destructor close whatever has been opened.
        auto decoder = std::unique_ptr<AacDecoder>(new AacDecoder());
        decoder->handle_ = NeAACDecOpen();
        if (decoder->handle_ == nullptr) {
            return std::unexpected(Error{ErrorKind::Fatal, "cannot create an AAC decoder"});
        }
        NeAACDecConfigurationPtr config = NeAACDecGetCurrentConfiguration(decoder->handle_);
        // decode casts the output to float, so this format and that cast must change together.
        config->outputFormat = FAAD_FMT_FLOAT;
        // Multichannel streams keep their channels and are not mixed down to stereo.
        config->downMatrix = 0;
        // A low-rate stream plays at its own rate: faad2 would double every rate up to 24 kHz
        // in case an SBR layer is hidden in it, which ffmpeg and the tag reader do not.
        config->dontUpSampleImplicitSBR = 1;
        NeAACDecSetConfiguration(decoder->handle_, config);
        // The config is copied because faad2 takes it through a non-const pointer, which the
        // caller's const parameters cannot supply.
        decoder->config_ = params.extra_data;
        unsigned long rate = 0;
        unsigned char channels = 0;
        if (NeAACDecInit2(decoder->handle_, decoder->config_.data(),
                          static_cast<unsigned long>(decoder->config_.size()), &rate,
                          &channels) < 0) {
            return std::unexpected(malformed("invalid AAC AudioSpecificConfig"));
        }
        // faad2 answers the doubled rate for every stream up to 24 kHz, SBR or not; until the
        // first frame shows what comes out, the container's rate stands.
        decoder->rate_ = params.sample_rate.value_or(static_cast<std::uint32_t>(rate));
        // faad2 keeps back the first frame's output, as if the container always skipped a
        // frame of priming; where it does not (ADTS), that frame is audio and is played.
        if (!params.container_skips_priming) {
            NeAACDecPostSeekReset(decoder->handle_, 1);
        }
        decoder->channels_ = channels;
        // faad2 turns mono into stereo in case parametric stereo follows; a mono stream without
        // it stays mono, as the file says.
        decoder->mono_ = params.channels == 1u;
        if (decoder->mono_) {
            decoder->channels_ = 1;
        }
        return std::unique_ptr<CodecDecoder>(std::move(decoder));
    }

    ~AacDecoder() override {
        if (handle_ != nullptr) {
            NeAACDecClose(handle_);
        }
    }

    // Decodes block after block until the packet is used up and appends the output of each. The
    // first frame with a known rate also settles rate_ and channels_ through learn, even when its
    // samples are about to be dropped after a reset.
    Result<void> decode(const Packet& packet, Block& out) override {
        out.samples.clear();
        out.channels = channels_;
        out.frame_capacity = kMaxFrames;
        // faad2 reads the packet through a non-const pointer without writing it.
        auto* data = const_cast<unsigned char*>(packet.data.data());
        unsigned long left = static_cast<unsigned long>(packet.data.size());
        // A packet may hold more than one raw data block.
        while (left > 0) {
            NeAACDecFrameInfo info{};
            void* samples = NeAACDecDecode(handle_, &info, data, left);
            // An error in a later block also throws away what earlier blocks of the same packet
            // gave, so the caller gets a whole packet or nothing.
            if (info.error != 0) {
                out.samples.clear();
                return std::unexpected(recoverable(NeAACDecGetErrorMessage(info.error)));
            }
            if (!learned_ && info.samplerate != 0) {
                learn(info);
            }
            // discard_next_ holds for the whole packet, not just for its first block, because it
            // is cleared only after the loop.
            if (samples != nullptr && info.samples > 0 && !discard_next_) {
                const auto* floats = static_cast<const float*>(samples);
                if (mono_ && info.channels == 2 && info.ps == 0) {
                    // Both channels are the one mono channel.
                    out.channels = 1;
                    // info.samples counts values over all channels: a mono frame given as stereo
                    // has 2048 interleaved values, and taking every second one leaves 1024.
                    for (unsigned long i = 0; i < info.samples; i += 2) {
                        out.samples.push_back(floats[i]);
                    }
                } else {
                    out.channels = info.channels;
                    out.samples.insert(out.samples.end(), floats, floats + info.samples);
                }
            }
            // With nothing consumed the loop would not end, and with more consumed than is left
            // the unsigned subtraction would wrap to a huge count.
            if (info.bytesconsumed == 0 || info.bytesconsumed > left) {
                break;
            }
            data += info.bytesconsumed;
            left -= info.bytesconsumed;
        }
        // Not reached when a block fails, so after a reset the drop still applies to the next
        // packet that decodes.
        discard_next_ = false;
        return {};
    }

    // The first block after a reset is only half built (its overlap was lost) and belongs to
    // the frame before the packet: it is dropped, so output starts with the packet's own frame.
    void reset() override {
        // A frame number of -1 leaves faad2's frame counter as it is, unlike the 1 passed in make,
        // which moves it past the first frame.
        NeAACDecPostSeekReset(handle_, -1);
        discard_next_ = true;
    }

    // Until a frame has been decoded, rate_ and channels_ are only what the container and the
    // config announced, so refine_params has its final answer after the first packet.
    bool learns_from_first_packet() const override { return true; }

    void refine_params(CodecParams& params) const override {
        // faad2 doubles the rate of streams up to 24 kHz (implicit SBR) and gives mono as
        // stereo; the track must be timed and described by what comes out.
        if (rate_ != 0 && params.sample_rate != rate_) {
            // The frame count is scaled before the rate is overwritten, because the ratio needs
            // the old rate: 100000 frames at 22050 Hz become 200000 at 44100 Hz. A second call
            // finds the rates equal and does not scale again. When the ratio is not whole, the
            // count stays as it was.
            if (params.n_frames && params.sample_rate && *params.sample_rate != 0 &&
                rate_ % *params.sample_rate == 0) {
                *params.n_frames *= rate_ / *params.sample_rate;
            }
            params.sample_rate = rate_;
        }
        if (channels_ != 0) {
            params.channels = channels_;
        }
    }

  private:
    // Two blocks of 1024 (SBR doubles the frame length), up to 8 channels.
    static constexpr std::size_t kMaxFrames = 2048;

    AacDecoder() = default;

    // What faad2 puts out is what plays: SBR, announced or found in the frame, sets the rate,
    // and a mono core with SBR comes out as stereo, since parametric stereo may follow.
    void learn(const NeAACDecFrameInfo& info) {
        // Set first and not cleared by reset, so rate and channels are settled once, by the first
        // frame that reports a rate.
        learned_ = true;
        rate_ = static_cast<std::uint32_t>(info.samplerate);
        // Clearing mono_ makes decode pass both channels on from this frame onwards, in step with
        // the count that channels_ takes below.
        if (info.sbr != NO_SBR || info.ps != 0) {
            mono_ = false;
        }
        channels_ = mono_ ? 1u : info.channels;
    }

    NeAACDecHandle handle_ = nullptr;
    std::vector<std::uint8_t> config_;
    // The output rate: provisional from make until learn replaces it.
    std::uint32_t rate_ = 0;
    std::uint32_t channels_ = 0;
    // True while faad2's two equal channels are to be folded back into one.
    bool mono_ = false;
    // Set by reset; the next packet that decodes is then decoded for its overlap alone.
    bool discard_next_ = false;
    bool learned_ = false;
};

// --- FLAC frames (libFLAC fed from memory) ------------------------------------------------------

class FlacFrameDecoder final : public CodecDecoder {
  public:
    // libFLAC expects a stream that opens with its metadata, while containers hand over loose
    // frames. So a stream header is taken from extra_data, or built from it, and run through the
    // decoder once; after that decode can feed it single frames.
    static Result<std::unique_ptr<CodecDecoder>> make(const CodecParams& params) {
        std::vector<std::uint8_t> header;
        const auto& extra = params.extra_data;
        if (extra.size() >= 4 && std::memcmp(extra.data(), "fLaC", 4) == 0) {
            header = extra;  // a whole stream header, as Matroska stores it
        } else if (extra.size() >= 34) {
            // "fLaC" and a STREAMINFO block marked as the last metadata block.
            header = {'f', 'L', 'a', 'C', 0x80, 0x00, 0x00, 34};
            header.insert(header.end(), extra.begin(), extra.begin() + 34);
        } else {
            return std::unexpected(malformed("FLAC track without STREAMINFO"));
        }
        auto decoder = std::unique_ptr<FlacFrameDecoder>(new FlacFrameDecoder());
        decoder->decoder_ = FLAC__stream_decoder_new();
        if (decoder->decoder_ == nullptr) {
            return std::unexpected(Error{ErrorKind::Fatal, "cannot create a FLAC decoder"});
        }
        // The checksum in STREAMINFO covers the whole stream, while this decoder is fed single
        // packets and may be reset between them.
        FLAC__stream_decoder_set_md5_checking(decoder->decoder_, false);
        // The null callbacks are seek, tell, length and end-of-file, so libFLAC treats the input
        // as unseekable. The callbacks get the object's raw address, which stays valid when the
        // unique_ptr is moved, since the object itself does not move.
        if (FLAC__stream_decoder_init_stream(decoder->decoder_, &FlacFrameDecoder::on_read, nullptr,
                                             nullptr, nullptr, nullptr, &FlacFrameDecoder::on_write,
                                             &FlacFrameDecoder::on_metadata,
                                             &FlacFrameDecoder::on_error, decoder.get()) !=
            FLAC__STREAM_DECODER_INIT_STATUS_OK) {
            return std::unexpected(Error{ErrorKind::Fatal, "cannot start the FLAC decoder"});
        }
        decoder->input_ = header;
        // Success alone is not enough: on_metadata must also have seen a STREAMINFO block, since
        // that is where channels_ comes from.
        if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder->decoder_) ||
            !decoder->have_info_) {
            return std::unexpected(malformed("invalid FLAC STREAMINFO"));
        }
        // input_ is a view of the local header, so it must be dropped before that vector goes out
        // of scope.
        decoder->input_ = {};
        decoder->input_at_ = 0;
        return std::unique_ptr<CodecDecoder>(std::move(decoder));
    }

    ~FlacFrameDecoder() override {
        if (decoder_ != nullptr) {
            FLAC__stream_decoder_delete(decoder_);
        }
    }

    // Lends the packet and the block to the callbacks for one libFLAC call: on_read supplies the
    // bytes, on_write fills the block, on_error notes what went wrong. Both loans end straight
    // after the call, so no view of the caller's memory is kept.
    Result<void> decode(const Packet& packet, Block& out) override {
        out_ = &out;
        out.samples.clear();
        out.channels = channels_;
        // The largest block size that the format's 16-bit field allows.
        out.frame_capacity = 65535;
        error_.reset();
        wrote_ = false;
        input_ = packet.data;  // read in place: libFLAC copies what it reads
        input_at_ = 0;
        const bool ok = FLAC__stream_decoder_process_single(decoder_);
        out_ = nullptr;
        input_ = {};
        // The state must be read before the flush, which changes it.
        const auto state = FLAC__stream_decoder_get_state(decoder_);
        if (state == FLAC__STREAM_DECODER_END_OF_STREAM || !ok) {
            // The packet ran out inside a frame; start the next packet afresh.
            FLAC__stream_decoder_flush(decoder_);
        }
        // An error wins over samples already written, so a damaged frame is reported and not
        // played in part.
        if (error_) {
            out.samples.clear();
            return std::unexpected(recoverable(*error_));
        }
        // libFLAC can return without an error and without a frame, for instance when the packet
        // holds no frame start; this keeps that from passing as an empty success.
        if (!wrote_) {
            return std::unexpected(recoverable("no FLAC frame in the packet"));
        }
        return {};
    }

    void reset() override {
        FLAC__stream_decoder_flush(decoder_);
        input_ = {};
        input_at_ = 0;
    }

  private:
    FlacFrameDecoder() = default;

    // Gives libFLAC as much as it asks for or as much as is left, whichever is less. Once the
    // packet is used up it reports the end of the stream, which puts libFLAC in the state that
    // decode clears with a flush.
    static FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                 size_t* bytes, void* data) {
        auto* self = static_cast<FlacFrameDecoder*>(data);
        const std::size_t left = self->input_.size() - self->input_at_;
        if (left == 0) {
            *bytes = 0;
            return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
        }
        const std::size_t count = std::min(left, *bytes);
        std::memcpy(buffer, self->input_.data() + self->input_at_, count);
        self->input_at_ += count;
        *bytes = count;
        return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }

    static FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*,
                                                   const FLAC__Frame* frame,
                                                   const FLAC__int32* const buffer[], void* data) {
        auto* self = static_cast<FlacFrameDecoder*>(data);
        // Frames that arrive outside a decode call, or after an error in the same packet, are
        // accepted and ignored, so libFLAC carries on without touching a block.
        if (self->out_ == nullptr || self->error_) {
            return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
        }
        const unsigned channels = frame->header.channels;
        const unsigned frames = frame->header.blocksize;
        // The scale comes from the frame's own header, so it fits the samples just decoded.
        const double scale = scale_for_bits(frame->header.bits_per_sample);
        std::vector<double>& samples = self->out_->samples;
        // New frames go after what the block already holds, so a second write in one call would
        // not overwrite the first.
        const std::size_t base = samples.size();
        samples.resize(base + static_cast<std::size_t>(frames) * channels);
        for (unsigned c = 0; c < channels; ++c) {
            const FLAC__int32* in = buffer[c];
            double* out = samples.data() + base + c;
            for (unsigned i = 0; i < frames; ++i) {
                // libFLAC gives one array per channel and the block is interleaved: in stereo,
                // frame 3 of channel 1 goes to index 1 + 3 * 2 = 7 past base.
                out[static_cast<std::size_t>(i) * channels] = static_cast<double>(in[i]) * scale;
            }
        }
        self->out_->channels = channels;
        self->wrote_ = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata,
                            void* data) {
        auto* self = static_cast<FlacFrameDecoder*>(data);
        if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO) {
            self->have_info_ = true;
            self->channels_ = metadata->data.stream_info.channels;
        }
    }

    static void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                         void* data) {
        auto* self = static_cast<FlacFrameDecoder*>(data);
        // The first error is kept, and later ones in the same packet do not replace it.
        if (!self->error_) {
            self->error_ = std::string(flac_error_text(status));
        }
    }

    FLAC__StreamDecoder* decoder_ = nullptr;
    // The bytes being decoded (the packet's, or the stream header's while it is created).
    std::span<const std::uint8_t> input_;
    // How much of input_ on_read has handed out; set back to 0 whenever input_ gets a new packet.
    std::size_t input_at_ = 0;
    // Set only while decode is inside libFLAC; null tells on_write to drop its output.
    Block* out_ = nullptr;
    std::optional<std::string> error_;
    std::uint32_t channels_ = 0;
    bool have_info_ = false;
    bool wrote_ = false;
};

// --- Vorbis (libvorbis synthesis) ---------------------------------------------------------------

// The three header packets from Xiph lacing: a count byte (packets - 1), then the sizes of all
// packets but the last, each as a run of 255s ended by a smaller byte.
std::optional<std::array<std::vector<std::uint8_t>, 3>> split_xiph_headers(
    const std::vector<std::uint8_t>& data) {
    // The count byte is one less than the number of packets, so three headers give 2.
    if (data.empty() || data[0] != 2) {
        return std::nullopt;
    }
    std::size_t at = 1;
    std::array<std::size_t, 2> sizes{};
    // The bytes 2, 30, 255, 45 give the sizes 30 and 255 + 45 = 300, with the first packet at byte
    // 4, the second at 34 and the third at 334. A size of exactly 255 is written as 255 and 0,
    // since only a smaller byte ends a run.
    for (auto& size : sizes) {
        for (;;) {
            if (at >= data.size()) {
                return std::nullopt;
            }
            const std::uint8_t byte = data[at++];
            size += byte;
            if (byte != 255) {
                break;
            }
        }
    }
    // Compared by subtraction so that large sizes cannot overflow a sum. The second test relies on
    // the first having passed: otherwise its own subtraction could wrap.
    if (sizes[0] > data.size() - at || sizes[1] > data.size() - at - sizes[0]) {
        return std::nullopt;
    }
    std::array<std::vector<std::uint8_t>, 3> packets;
    packets[0].assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                      data.begin() + static_cast<std::ptrdiff_t>(at + sizes[0]));
    at += sizes[0];
    packets[1].assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                      data.begin() + static_cast<std::ptrdiff_t>(at + sizes[1]));
    at += sizes[1];
    // The third packet has no stated size and takes whatever is left, which may be nothing;
    // libvorbis then refuses it as a header.
    packets[2].assign(data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
    return packets;
}

class VorbisDecoder final : public CodecDecoder {
  public:
    // libvorbis is built up in stages: the three headers fill info_, info_ sets up dsp_, and dsp_
    // sets up block_. Each stage needs the one before it, and the ready flags record how far it
    // got.
    static Result<std::unique_ptr<CodecDecoder>> make(const CodecParams& params) {
        auto headers = split_xiph_headers(params.extra_data);
        if (!headers) {
            return std::unexpected(malformed("Vorbis track without its three header packets"));
        }
        auto decoder = std::unique_ptr<VorbisDecoder>(new VorbisDecoder());
        for (std::size_t i = 0; i < headers->size(); ++i) {
            auto& bytes = (*headers)[i];
            ogg_packet packet{};
            packet.packet = bytes.data();
            packet.bytes = static_cast<long>(bytes.size());
            // libvorbis accepts the identification header only in a packet marked as the beginning
            // of the stream.
            packet.b_o_s = i == 0 ? 1 : 0;
            packet.packetno = static_cast<ogg_int64_t>(i);
            if (vorbis_synthesis_headerin(&decoder->info_, &decoder->comment_, &packet) != 0) {
                return std::unexpected(malformed("invalid Vorbis header packet"));
            }
        }
        if (vorbis_synthesis_init(&decoder->dsp_, &decoder->info_) != 0) {
            return std::unexpected(malformed("invalid Vorbis set-up"));
        }
        // Set as soon as the stage succeeds, so that a failure in the next one still lets the
        // destructor clear this one.
        decoder->dsp_ready_ = true;
        if (vorbis_block_init(&decoder->dsp_, &decoder->block_) != 0) {
            return std::unexpected(Error{ErrorKind::Fatal, "cannot start the Vorbis decoder"});
        }
        decoder->block_ready_ = true;
        return std::unique_ptr<CodecDecoder>(std::move(decoder));
    }

    ~VorbisDecoder() override {
        // Cleared in the reverse order of set-up, because the block refers to the DSP state and
        // the DSP state to info_. The comment and info are cleared without a flag, since the
        // constructor initialises them.
        if (block_ready_) {
            vorbis_block_clear(&block_);
        }
        if (dsp_ready_) {
            vorbis_dsp_clear(&dsp_);
        }
        vorbis_comment_clear(&comment_);
        vorbis_info_clear(&info_);
    }

    // A packet is decoded into block_, overlapped into dsp_, and the finished frames are then
    // taken out. Output needs two neighbouring blocks, so the first packet after the start or a
    // reset gives no frames and returns success with an empty block.
    Result<void> decode(const Packet& packet, Block& out) override {
        out.samples.clear();
        out.channels = static_cast<std::uint32_t>(info_.channels);
        // The long block size is an upper bound: overlapping two long blocks of 2048 finishes 1024
        // frames.
        out.frame_capacity = static_cast<std::size_t>(vorbis_info_blocksize(&info_, 1));
        ogg_packet op{};
        op.packet = const_cast<unsigned char*>(packet.data.data());
        op.bytes = static_cast<long>(packet.data.size());
        op.packetno = packet_number_++;
        // Tells libvorbis that the position is unknown; the timing is the container's business.
        op.granulepos = -1;
        if (const int code = vorbis_synthesis(&block_, &op); code != 0) {
            return std::unexpected(recoverable(code == OV_ENOTAUDIO ? "not an audio packet"
                                                                    : "invalid Vorbis packet"));
        }
        if (vorbis_synthesis_blockin(&dsp_, &block_) != 0) {
            return std::unexpected(recoverable("Vorbis block out of sequence"));
        }
        float** pcm = nullptr;
        const int frames = vorbis_synthesis_pcmout(&dsp_, &pcm);
        if (frames > 0) {
            const auto channels = static_cast<std::size_t>(info_.channels);
            out.samples.resize(static_cast<std::size_t>(frames) * channels);
            for (std::size_t c = 0; c < channels; ++c) {
                for (int i = 0; i < frames; ++i) {
                    // libvorbis keeps one float array per channel, while the block wants them
                    // interleaved.
                    out.samples[static_cast<std::size_t>(i) * channels + c] = pcm[c][i];
                }
            }
            // Marks the frames as taken; without it the next pcmout would return them again.
            vorbis_synthesis_read(&dsp_, frames);
        }
        return {};
    }

    // Forgets the overlap of the last block but keeps the headers, so decoding can go on at any
    // packet without a new set-up.
    void reset() override { vorbis_synthesis_restart(&dsp_); }

  private:
    VorbisDecoder() {
        // Both must be initialised before the first header packet is read, and also let the
        // destructor run after a failure at any stage.
        vorbis_info_init(&info_);
        vorbis_comment_init(&comment_);
    }

    vorbis_info info_{};
    vorbis_comment comment_{};
    vorbis_dsp_state dsp_{};
    vorbis_block block_{};
    bool dsp_ready_ = false;
    bool block_ready_ = false;
    // The three header packets took numbers 0 to 2.
    ogg_int64_t packet_number_ = 3;
};

// --- MPEG audio (libmpg123 in feed mode) --------------------------------------------------------

class MpegFeedDecoder final : public CodecDecoder {
  public:
    // The container's parameters are not needed: libmpg123 finds layer, rate and channels in the
    // frame headers, and decode learns the channel count from its new-format notice.
    static Result<std::unique_ptr<CodecDecoder>> make(const CodecParams& params) {
        (void)params;
        auto decoder = std::unique_ptr<MpegFeedDecoder>(new MpegFeedDecoder());
        std::string error;
        decoder->handle_ = new_mpg123_handle(error);
        if (decoder->handle_ == nullptr) {
            return std::unexpected(Error{ErrorKind::Fatal, error});
        }
        if (mpg123_open_feed(decoder->handle_) != MPG123_OK) {
            return std::unexpected(Error{ErrorKind::Fatal, mpg123_strerror(decoder->handle_)});
        }
        return std::unique_ptr<CodecDecoder>(std::move(decoder));
    }

    ~MpegFeedDecoder() override {
        if (handle_ != nullptr) {
            mpg123_close(handle_);
            mpg123_delete(handle_);
        }
    }

    // Packets and frames need not match one to one, since libmpg123 buffers what it is fed. The
    // loop therefore takes out each frame that is ready, and a packet that completes none returns
    // success with no samples.
    Result<void> decode(const Packet& packet, Block& out) override {
        out.samples.clear();
        out.channels = channels_;
        out.frame_capacity = 1152;
        // An empty packet is not fed, but frames still waiting in the library are taken out all
        // the same.
        if (!packet.data.empty() &&
            mpg123_feed(handle_, packet.data.data(), packet.data.size()) != MPG123_OK) {
            return std::unexpected(Error{ErrorKind::Fatal, mpg123_strerror(handle_)});
        }
        for (;;) {
            off_t number = 0;
            unsigned char* audio = nullptr;
            std::size_t bytes = 0;
            const int code = mpg123_decode_frame(handle_, &number, &audio, &bytes);
            // The normal way out: the library has used up its input and waits for the next packet.
            if (code == MPG123_NEED_MORE || code == MPG123_DONE) {
                return {};
            }
            // This notice carries no audio. The channel count has to be stored before the loop
            // goes on, as the samples that follow are interleaved by it.
            if (code == MPG123_NEW_FORMAT) {
                long rate = 0;
                int channels = 0;
                int encoding = 0;
                mpg123_getformat(handle_, &rate, &channels, &encoding);
                channels_ = static_cast<std::uint32_t>(channels);
                out.channels = channels_;
                continue;
            }
            if (code != MPG123_OK) {
                out.samples.clear();
                return std::unexpected(recoverable(mpg123_strerror(handle_)));
            }
            // The bytes are read as floats, so the handle from new_mpg123_handle must be set to
            // float output. A stereo frame of 1152 is 9216 bytes, hence 2304 values.
            const auto* floats = reinterpret_cast<const float*>(audio);
            out.samples.insert(out.samples.end(), floats, floats + bytes / sizeof(float));
            // Several frames can come out of one packet, so the capacity grows past 1152 when they
            // do.
            out.frame_capacity = std::max(out.frame_capacity, out.frames());
        }
    }

    void reset() override {
        // Reopening the feed forgets the bit reservoir and any partial frame.
        mpg123_close(handle_);
        // channels_ keeps its value, so a block that comes back empty before the next format
        // notice still has a channel count.
        mpg123_open_feed(handle_);
    }

  private:
    MpegFeedDecoder() = default;

    mpg123_handle* handle_ = nullptr;
    std::uint32_t channels_ = 0;
};

// --- PCM --------------------------------------------------------------------------------------

enum class SampleLayout : std::uint8_t { Signed, Unsigned, Float, Alaw, Mulaw };

// G.711 expansions to 16-bit linear values.
std::int16_t alaw_to_linear(std::uint8_t value) {
    // A-law is sent with every second bit inverted, and this undoes it. 0xD5 becomes 0x80, segment
    // 0 with the sign bit set, and gives +8; 0x2A becomes 0x7F and gives -((240 + 0x108) << 6) =
    // -32256.
    value ^= 0x55;
    int magnitude = (value & 0x0F) << 4;
    const int segment = (value & 0x70) >> 4;
    if (segment == 0) {
        magnitude += 8;
    } else {
        // 0x108 is the implied leading one, 0x100, plus half a step, 8, which puts the value in
        // the middle of its interval. Segment 0 has no leading one and adds only the half step.
        magnitude += 0x108;
        if (segment > 1) {
            magnitude <<= segment - 1;
        }
    }
    return static_cast<std::int16_t>((value & 0x80) != 0 ? magnitude : -magnitude);
}

std::int16_t mulaw_to_linear(std::uint8_t value) {
    // Mu-law is sent with all bits inverted. 0xFF becomes 0 and gives 0x84 - 0x84 = 0; 0x00
    // becomes 0xFF and gives 0x84 - (252 << 7) = -32124.
    value = static_cast<std::uint8_t>(~value);
    // The bias 0x84 is added before the shift and taken off after it, so the segments join up
    // without gaps. In this code a set sign bit means negative, the reverse of A-law above.
    int magnitude = ((value & 0x0F) << 3) + 0x84;
    magnitude <<= (value & 0x70) >> 4;
    return static_cast<std::int16_t>((value & 0x80) != 0 ? 0x84 - magnitude : magnitude - 0x84);
}

class PcmDecoder final : public CodecDecoder {
  public:
    static Result<std::unique_ptr<CodecDecoder>> make(const CodecParams& params) {
        // A zero count would make the frame size in decode zero, and decode divides by it.
        if (!params.channels || *params.channels == 0) {
            return std::unexpected(malformed("PCM track without a channel count"));
        }
        auto decoder = std::unique_ptr<PcmDecoder>(new PcmDecoder());
        decoder->channels_ = *params.channels;
        decoder->big_endian_ = params.big_endian;
        switch (params.codec) {
            case CodecId::PcmS8:
                decoder->set(1, SampleLayout::Signed);
                break;
            case CodecId::PcmU8:
                decoder->set(1, SampleLayout::Unsigned);
                break;
            case CodecId::PcmS16:
                decoder->set(2, SampleLayout::Signed);
                break;
            case CodecId::PcmU16:
                decoder->set(2, SampleLayout::Unsigned);
                break;
            case CodecId::PcmS24:
                decoder->set(3, SampleLayout::Signed);
                break;
            case CodecId::PcmU24:
                decoder->set(3, SampleLayout::Unsigned);
                break;
            case CodecId::PcmS32:
                decoder->set(4, SampleLayout::Signed);
                break;
            case CodecId::PcmU32:
                decoder->set(4, SampleLayout::Unsigned);
                break;
            case CodecId::PcmF32:
                decoder->set(4, SampleLayout::Float);
                break;
            case CodecId::PcmF64:
                decoder->set(8, SampleLayout::Float);
                break;
            case CodecId::PcmAlaw:
                decoder->set(1, SampleLayout::Alaw);
                break;
            case CodecId::PcmMulaw:
                decoder->set(1, SampleLayout::Mulaw);
                break;
            default:
                return std::unexpected(unsupported(
                    fmt::format("no built-in decoder for {}", codec_id_name(params.codec))));
        }
        return std::unique_ptr<CodecDecoder>(std::move(decoder));
    }

    // Only whole frames are converted: 20 bytes of 24-bit stereo, 6 bytes a frame, give 3 frames,
    // and the last 2 bytes are ignored. They are not kept for the next packet.
    Result<void> decode(const Packet& packet, Block& out) override {
        const std::size_t frame_bytes = bytes_ * channels_;
        const std::size_t frames = packet.data.size() / frame_bytes;
        out.channels = channels_;
        // Only raises the capacity that the block came in with, so a short packet does not shrink
        // it.
        out.frame_capacity = std::max(out.frame_capacity, frames);
        // The old samples need no clearing, because the loop below writes each element.
        out.samples.resize(frames * channels_);
        const std::uint8_t* in = packet.data.data();
        for (std::size_t i = 0; i < frames * channels_; ++i, in += bytes_) {
            out.samples[i] = convert(in);
        }
        return {};
    }

    // Nothing is carried from one packet to the next, so there is nothing to forget.
    void reset() override {}

  private:
    PcmDecoder() = default;

    // Width and layout must fit together: convert reads a single byte for A-law and mu-law, and
    // takes a float that is not 4 bytes wide for a double.
    void set(std::size_t bytes, SampleLayout layout) {
        bytes_ = bytes;
        layout_ = layout;
    }

    std::uint64_t read_unsigned(const std::uint8_t* in) const {
        std::uint64_t value = 0;
        for (std::size_t b = 0; b < bytes_; ++b) {
            // Only the shift depends on the byte order: the bytes 01 02 03 give 0x010203 as
            // big-endian and 0x030201 as little-endian. Building the value this way works the same
            // on any host and needs no aligned input.
            const std::size_t shift = big_endian_ ? (bytes_ - 1 - b) * 8 : b * 8;
            value |= std::uint64_t{in[b]} << shift;
        }
        return value;
    }

    // Integer and G.711 samples are scaled to the range from -1 up to, but not including, 1. Float
    // samples pass through as they are, without scaling or clipping.
    double convert(const std::uint8_t* in) const {
        const int bits = static_cast<int>(bytes_ * 8);
        switch (layout_) {
            case SampleLayout::Alaw:
                // The expansion gives 16-bit values, so the scale is 1/32768 although the stored
                // sample has 8 bits.
                return static_cast<double>(alaw_to_linear(*in)) * 0x1p-15;
            case SampleLayout::Mulaw:
                return static_cast<double>(mulaw_to_linear(*in)) * 0x1p-15;
            case SampleLayout::Float: {
                const std::uint64_t raw = read_unsigned(in);
                if (bytes_ == 4) {
                    float value = 0;
                    // Narrowed to 32 bits first, so that the copy takes the right four bytes
                    // whatever the host's byte order.
                    const auto word = static_cast<std::uint32_t>(raw);
                    std::memcpy(&value, &word, sizeof value);
                    return value;
                }
                double value = 0;
                std::memcpy(&value, &raw, sizeof value);
                return value;
            }
            case SampleLayout::Unsigned: {
                // Unsigned samples have their silence at half range: for 8 bits, 128 becomes 0, 0
                // becomes -1.0 and 255 becomes 127/128. The 64-bit type holds the difference even
                // for 32-bit samples.
                const std::int64_t centred =
                    static_cast<std::int64_t>(read_unsigned(in)) - (std::int64_t{1} << (bits - 1));
                return static_cast<double>(centred) * std::ldexp(1.0, 1 - bits);
            }
            case SampleLayout::Signed: {
                const std::uint64_t raw = read_unsigned(in);
                // Sign-extend from the sample's own width.
                const std::int64_t value =
                    static_cast<std::int64_t>(raw << (64 - bits)) >> (64 - bits);
                // The 24-bit value 0xFFFFFF, shifted up by 40 and back, becomes -1, which scales
                // to -1/8388608.
                return static_cast<double>(value) * std::ldexp(1.0, 1 - bits);
            }
        }
        return 0.0;
    }

    std::uint32_t channels_ = 0;
    // These defaults do not reach decode: make sets width and layout for each codec that it
    // accepts and fails for the rest.
    std::size_t bytes_ = 2;
    SampleLayout layout_ = SampleLayout::Signed;
    bool big_endian_ = false;
};

}  // namespace

Result<std::unique_ptr<CodecDecoder>> make_codec_decoder(const CodecParams& params) {
    // The linear formats are settled first; A-law and mu-law have their own cases in the switch
    // and reach the same PcmDecoder.
    if (is_linear_pcm(params.codec)) {
        return PcmDecoder::make(params);
    }
    switch (params.codec) {
        case CodecId::Aac:
            return AacDecoder::make(params);
        case CodecId::Flac:
            return FlacFrameDecoder::make(params);
        case CodecId::Vorbis:
            return VorbisDecoder::make(params);
        case CodecId::Mp1:
        case CodecId::Mp2:
        case CodecId::Mp3:
            return MpegFeedDecoder::make(params);
        case CodecId::Alac:
            return make_alac_decoder(params);
        case CodecId::PcmAlaw:
        case CodecId::PcmMulaw:
            return PcmDecoder::make(params);
        default:
            // The error names the codec as exactly as it can: the container's name for a codec
            // without an id of its own comes first, then a fixed name for Opus, then the name that
            // belongs to the id.
            return std::unexpected(no_built_in_decoder(
                !params.missing_codec.empty()   ? std::string_view(params.missing_codec)
                : params.codec == CodecId::Opus ? std::string_view("Opus")
                                                : codec_id_name(params.codec)));
    }
}

}  // namespace kestu::decoder::native
