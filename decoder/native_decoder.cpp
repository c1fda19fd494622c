/*
 * Opens an audio file and turns its packets into buffers of samples with a running position.
 * Opening checks that the path is a regular file, picks a reader, takes the first track with a
 * known codec, makes its decoder and then settles the output format. Some decoders must see a
 * packet before the format is known, so that packet is decoded early and its result waits for the
 * first request for a buffer. After that each request loops over packets, skipping recoverable
 * errors, until it has a block, a fatal error or the end. A seek moves the reader first and resets
 * the rest only if that worked.
 */
#include "decoder/native_decoder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/enum_names.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "decoder/native/probe.hpp"
#include "decoder/native/reader_support.hpp"

namespace kestu::decoder {

namespace {

constexpr std::string_view kTarget = "kestu_decoder::native_decoder";

constexpr std::array<std::uint32_t, 13> kCommonRates = {
    8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};

constexpr std::uint32_t kDefaultRate = 44100;

template <class T>
std::string optional_text(const std::optional<T>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

// The text after the last '.' of the last component; none for "name", ".hidden", "..", and
// for text that is not valid UTF-8.
std::optional<std::string_view> extension_hint(std::string_view path) {
    // Trailing slashes go first, so "a/b.flac/" still gives "flac". A path of just "/" keeps its
    // slash and ends with an empty name.
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    // Only the last dot counts: "x.tar.gz" gives "gz". A name ending in a dot gives an empty hint,
    // not none. The result is a view into `path` and must not outlive it.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    const std::string_view extension = name.substr(dot + 1);
    if (!base::is_valid_utf8(extension)) {
        return std::nullopt;
    }
    return extension;
}

core::AudioError open_error(std::string_view path, int error) {
    return core::AudioError::file_open(fmt::format("{}: {}", path, std::strerror(error)));
}

// Opens only regular files: a FIFO would block the open and a device could be read for ever.
core::AudioResult<std::FILE*> open_file(std::string_view path) {
    const std::string text(path);
    // c_str() would end at an embedded zero byte, and a different, shorter path would be opened.
    if (text.find('\0') != std::string::npos) {
        return std::unexpected(open_error(path, EINVAL));
    }
    // O_NONBLOCK makes opening a FIFO return at once, so the type check below can reject it.
    // Checking the open descriptor, not the path, means the file tested is the file read.
    const int fd = ::open(text.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::unexpected(open_error(path, errno));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return std::unexpected(open_error(path, error));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        if (S_ISDIR(info.st_mode)) {
            return std::unexpected(open_error(path, EISDIR));
        }
        return std::unexpected(
            core::AudioError::file_open(fmt::format("{}: not a regular file", path)));
    }
    // Non-blocking mode was wanted only for the open, so it is taken off before the file is read.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    // On success the FILE owns the descriptor; on failure it is still ours to close.
    std::FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(open_error(path, error));
    }
    return file;
}

// The rates streams usually have. Others are kept as they are, with a warning.
bool is_common_sample_rate(std::uint32_t rate) {
    return std::find(kCommonRates.begin(), kCommonRates.end(), rate) != kCommonRates.end();
}

// The fewest bits a second of the stream can take: PCM at its sample size (8 bits and up),
// MPEG audio at its lowest bit rate, anything else at the common floor.
std::uint64_t lowest_bit_rate(const native::CodecParams& params, const core::TrackFormat& format) {
    using native::CodecId;
    // Widened to 64 bits so that the product with the rate cannot wrap.
    const std::uint64_t channels = core::ChannelLayout::channel_count(format.layout,
                                                                      format.channels);
    const CodecId codec = params.codec;
    if (native::is_linear_pcm(codec) || codec == CodecId::PcmPlanar ||
        codec == CodecId::PcmAlaw || codec == CodecId::PcmMulaw) {
        // Counts 8 bits a sample whatever the real width, so wider PCM gets a loose floor. 44100
        // Hz stereo gives 705600 bits a second, though at 16 bits it really takes 1411200.
        return std::uint64_t{format.sample_rate} * channels * 8;
    }
    if (codec == CodecId::Mp1 || codec == CodecId::Mp2 || codec == CodecId::Mp3) {
        return core::kLowestMp3BitRate;
    }
    return core::kLowestBitRate;
}

// Reads packets (into `packet`, reused) up to the track's next one and decodes it into
// `block`. A reader's failure other than the end of the file ends the stream (Fatal, its text
// kept); only the codec's own failures can be Recoverable.
native::Result<void> decode_track_packet(native::FormatReader& reader,
                                         native::CodecDecoder& codec, std::uint32_t track_id,
                                         native::Packet& packet, native::Block& block) {
    // Packets of other tracks are read and dropped until one with the wanted id arrives or the
    // reader fails.
    for (;;) {
        if (auto read = reader.next_packet(packet); !read) {
            // The end of the file must keep its kind, because next_buffer treats it as a normal
            // finish. Other reader failures become Fatal, which stops next_buffer from calling a
            // broken reader over and over.
            if (read.error().kind != native::ErrorKind::EndOfFile) {
                read.error().kind = native::ErrorKind::Fatal;
            }
            return std::unexpected(std::move(read.error()));
        }
        if (packet.track_id == track_id) {
            return codec.decode(packet, block);
        }
    }
}

}  // namespace

// Display names for the format description. Codecs without an entry, such as PcmS8 and Mp2, are
// looked up with "PCM" as the name to fall back on.
constexpr base::EnumName<native::CodecId> kNativeCodecNames[] = {
    {native::CodecId::PcmS32, "PCM32"},  {native::CodecId::PcmS24, "PCM24"},
    {native::CodecId::PcmS16, "PCM16"},  {native::CodecId::PcmU8, "PCM8"},
    {native::CodecId::PcmF32, "PCM32F"}, {native::CodecId::PcmF64, "PCM64F"},
    {native::CodecId::PcmAlaw, "ALAW"},  {native::CodecId::PcmMulaw, "ULAW"},
    {native::CodecId::Vorbis, "OGG"},    {native::CodecId::Mp3, "MP3"},
    {native::CodecId::Aac, "AAC"},       {native::CodecId::Opus, "OPUS"},
    {native::CodecId::Flac, "FLAC"},     {native::CodecId::WavPack, "WV"},
    {native::CodecId::Alac, "ALAC"},
};

std::string_view native_codec_name(native::CodecId codec) {
    return base::enum_name(kNativeCodecNames, codec, "PCM");
}

NativeDecoder::NativeDecoder(core::TrackFormat format, std::unique_ptr<native::FormatReader> reader,
                             std::unique_ptr<native::CodecDecoder> codec, std::uint32_t track_id)
    : position_(std::move(format)),
      reader_(std::move(reader)),
      codec_(std::move(codec)),
      track_id_(track_id) {
    // The same packet is used for each read, so reserving once avoids growing it early in the
    // stream.
    packet_.data.reserve(native::kPacketReserve);
}

NativeDecoder::~NativeDecoder() = default;

// Each stage returns its own kind of error: a path that cannot be opened gives a file error, and
// bytes that no reader accepts give an unsupported format.
core::AudioResult<std::unique_ptr<NativeDecoder>> NativeDecoder::open(std::string_view path) {
    auto file = open_file(path);
    KESTU_TRY(file);
    auto source = std::make_unique<native::FileSource>(*file);
    // Asked for now, because the source is about to move into the reader. The size is needed later
    // to judge the duration.
    const std::optional<std::uint64_t> file_size = source->size();
    auto reader = native::open_reader(std::move(source), extension_hint(path));
    if (!reader) {
        return std::unexpected(
            core::AudioError::unsupported_format(std::move(reader.error().text)));
    }
    return open_reader(path, std::move(*reader), file_size);
}

core::AudioResult<std::unique_ptr<NativeDecoder>> NativeDecoder::open_reader(
    std::string_view path, std::unique_ptr<native::FormatReader> reader,
    std::optional<std::uint64_t> file_size) {
    // A reference into the reader, as is `track` below, so both are good only while the reader
    // lives.
    const auto& tracks = reader->tracks();
    // Takes the first track whose codec is known; later ones are not considered.
    const auto track = std::find_if(tracks.begin(), tracks.end(), [](const native::Track& t) {
        return t.params.codec != native::CodecId::Unknown;
    });
    if (track == tracks.end()) {
        // An audio track in a codec only FFmpeg has (AC-3 in MP4) is named, not hidden.
        const auto missing = std::find_if(tracks.begin(), tracks.end(), [](const native::Track& t) {
            return !t.params.missing_codec.empty();
        });
        if (missing != tracks.end()) {
            return std::unexpected(core::AudioError::unsupported_format(
                native::no_built_in_decoder(missing->params.missing_codec).text));
        }
        return std::unexpected(core::AudioError::decode("No audio track found"));
    }
    // A copy, because refine_params may change it below. The reader's own track keeps the
    // container's values.
    native::CodecParams params = track->params;
    KLOG_DEBUG(kTarget,
               "[DECODER] Codec params: codec={}, sample_rate={}, channels={}, n_frames={}, "
               "bits_per_sample={}",
               native::codec_id_name(params.codec), optional_text(params.sample_rate),
               optional_text(params.channels), optional_text(params.n_frames),
               optional_text(params.bits_per_sample));

    // The decoder is made before the stream is described, because some decoders know its real
    // rate and channels better than the container does.
    auto codec = reader->make_decoder(*track);
    if (!codec) {
        return std::unexpected(core::AudioError::decode(std::move(codec.error().text)));
    }
    // A null decoder without an error means the reader has none of its own for this track, so one
    // is made from the codec parameters.
    if (!*codec) {
        codec = native::make_codec_decoder(params);
        if (!codec) {
            return std::unexpected(core::AudioError::decode(std::move(codec.error().text)));
        }
    }
    std::optional<native::Result<void>> first;
    native::Block first_block;
    native::Packet first_packet;
    // Must come before refine_params, so that the decoder has seen a packet when it is asked for
    // the real values. A failure here does not stop the opening: it is kept and reported by the
    // first next_buffer call.
    if ((*codec)->learns_from_first_packet()) {
        first = decode_track_packet(*reader, **codec, track->id, first_packet, first_block);
    }
    (*codec)->refine_params(params);

    core::TrackFormat format;
    // Only a missing rate gets the default. A rate that is present but 0 goes to the playable
    // check instead.
    if (!params.sample_rate) {
        KLOG_WARN(kTarget, "[DECODER] No sample rate in metadata, defaulting to 44100Hz");
        format.sample_rate = kDefaultRate;
    } else if (!core::is_playable_sample_rate(*params.sample_rate)) {
        return std::unexpected(core::AudioError::decode(
            fmt::format("Invalid sample rate {}Hz", *params.sample_rate)));
    } else {
        format.sample_rate = *params.sample_rate;
        // The real rate is kept: played at any other rate the stream would sound wrong.
        if (!is_common_sample_rate(format.sample_rate)) {
            KLOG_WARN(kTarget, "[DECODER] Uncommon sample rate {}Hz, keeping {}Hz",
                      format.sample_rate, format.sample_rate);
        }
    }

    if (!params.channels) {
        KLOG_WARN(kTarget, "[DECODER] No channel info in metadata, defaulting to stereo");
        format.layout = core::ChannelLayout::kStereo;
        format.channels = 2;
    } else {
        // Maps the count to a layout. A count without one ends the opening, and 0 gets its own
        // message.
        const auto choice = core::ChannelLayout::layout_for_channels(*params.channels);
        if (!choice) {
            return std::unexpected(core::AudioError::decode(
                *params.channels == 0
                    ? std::string("No audio channels")
                    : fmt::format("Unsupported channel count {}", *params.channels)));
        }
        format.layout = choice->layout;
        format.channels = choice->channels;
    }

    if (!params.bits_per_sample) {
        // Codecs without a stored width, such as Vorbis, are described as 16-bit.
        format.bit_depth = core::BitDepth::kBits16;
    } else {
        const std::uint32_t bits = *params.bits_per_sample;
        // 8-bit samples are widened to the 16-bit depth.
        if (bits == 8 || bits == 16) {
            format.bit_depth = core::BitDepth::kBits16;
        } else if (bits == 24) {
            format.bit_depth = core::BitDepth::kBits24;
        } else if (bits == 32) {
            format.bit_depth = core::BitDepth::kBits32;
        } else {
            // Widths without a match go to 16 or 24 bits, split at 24: 20 becomes 16 and 64
            // becomes 24.
            const bool wide = bits >= 24;
            KLOG_WARN(kTarget, "[DECODER] Unusual bit depth {}, treating as {}-bit", bits,
                      wide ? 24 : 16);
            format.bit_depth = wide ? core::BitDepth::kBits24 : core::BitDepth::kBits16;
        }
    }

    // Needs the rate and layout set above. 441000 frames at 44100 Hz make 10 s, and stereo PCM of
    // that length takes at least 882000 bytes by the floor. If the file cannot hold the claimed
    // length, the duration is dropped but the stream still opens. Without a file size the claim is
    // kept.
    if (params.n_frames) {
        format.duration = core::Duration::from_frames(*params.n_frames, format.sample_rate);
        if (file_size && !core::duration_fits_file(*format.duration, *file_size,
                                                   lowest_bit_rate(params, format))) {
            KLOG_WARN(kTarget, "[DECODER] Ignoring a duration of {}s that {} bytes cannot hold",
                      format.duration->seconds(), *file_size);
            format.duration.reset();
        }
    }
    format.codec = std::string(native_codec_name(params.codec));
    format.path = std::string(path);

    const std::uint32_t track_id = track->id;
    auto decoder = std::unique_ptr<NativeDecoder>(
        new NativeDecoder(std::move(format), std::move(reader), std::move(*codec), track_id));
    // The early result and its block must move in together: decode_packet returns the stored
    // result and expects the samples to be in block_ already.
    decoder->pending_ = std::move(first);
    decoder->block_ = std::move(first_block);
    return decoder;
}

native::Result<void> NativeDecoder::decode_packet() {
    // Hands out the result from opening once, then goes on to read packets. When it is a success,
    // block_ already holds that packet's samples.
    if (pending_) {
        native::Result<void> decoded = std::move(*pending_);
        pending_.reset();
        return decoded;
    }
    return decode_track_packet(*reader_, *codec_, track_id_, packet_, block_);
}

// Returns one buffer, or no value at the end of the stream. Recoverable errors are passed over
// inside the loop, so one call may read many packets.
core::AudioResult<std::optional<core::AudioBuffer>> NativeDecoder::next_buffer() {
    for (;;) {
        if (auto decoded = decode_packet(); !decoded) {
            if (decoded.error().kind == native::ErrorKind::EndOfFile) {
                // A file that ends without having given a buffer is an error, not an empty stream.
                // The count survives a seek, so seeking to the end after playing some audio
                // finishes normally.
                if (buffers_decoded_ == 0) {
                    return std::unexpected(
                        core::AudioError::decode("No audio frames could be decoded from file"));
                }
                return std::nullopt;
            }
            if (decoded.error().kind != native::ErrorKind::Recoverable) {
                return std::unexpected(core::AudioError::decode(std::move(decoded.error().text)));
            }
            const std::uint32_t before = decode_errors_;
            // Stops at the largest value instead of wrapping to 0, which would make a later
            // failure look like the first.
            if (decode_errors_ != UINT32_MAX) {
                ++decode_errors_;
            }
            // Logs the first failure of a run and then numbers 100, 200 and so on, so a badly
            // damaged file does not flood the log.
            if (before == 0 || decode_errors_ % 100 == 0) {
                KLOG_WARN(kTarget, "[DECODER] Decode error #{} for {}: {}", decode_errors_,
                          base::quote_for_log(format().path), decoded.error().text);
            }
            continue;
        }
        // A good packet ends the run, so the count covers failures in a row, not the total.
        decode_errors_ = 0;

        std::size_t channels = block_.channels;
        // Zero channels must be dealt with before the division below.
        if (channels == 0) {
            if (!block_.samples.empty()) {
                return std::unexpected(
                    core::AudioError::decode("the decoder gave samples without channels"));
            }
            // An empty block: a buffer without samples, shaped like the stream.
            channels = core::ChannelLayout::channel_count(format().layout, format().channels);
        }
        const std::size_t frames = block_.samples.size() / channels;
        // The block's storage becomes the buffer, and the last buffer's takes its place.
        std::vector<double> samples = std::exchange(block_.samples, std::move(spare_));
        // Cuts off an incomplete last frame: 7 samples in 2 channels make 3 frames, so 6 are kept.
        samples.resize(frames * channels);
        frames_since_seek_ += frames;
        // Worked out from the total frames since the seek, not by adding up buffer lengths, so
        // rounding does not build up. 4096 frames at 44100 Hz are not a whole number of
        // nanoseconds. The position is the end of the returned buffer.
        position_.set(seek_target_ +
                      core::Duration::from_frames(frames_since_seek_, format().sample_rate));
        ++buffers_decoded_;
        return core::AudioBuffer(std::move(samples), channels);
    }
}

// Moves the reader first. If that fails, the position, frame count and waiting first packet stay
// as they were.
core::AudioResult<void> NativeDecoder::seek(core::Duration position) {
    // Joins whole seconds and nanoseconds: 1 s and 500000000 ns become 1.5.
    const double seconds = static_cast<double>(position.seconds()) +
                           static_cast<double>(position.nanos()) / 1'000'000'000.0;
    if (auto sought = reader_->seek(track_id_, seconds); !sought) {
        return std::unexpected(
            core::AudioError::decode(fmt::format("Seek failed: {}", sought.error().text)));
    }
    position_.set(position);
    // Later positions are counted from the requested time, with the frame count starting again at
    // 0.
    seek_target_ = position;
    frames_since_seek_ = 0;
    // A packet decoded during opening belongs to the start of the stream and must not be played
    // after the seek.
    pending_.reset();
    // The next packet does not follow the last one decoded, so the codec is told to start afresh.
    codec_->reset();
    return {};
}

// Compares the position with the duration. Without a known duration it stays false, and the end
// shows only when next_buffer returns no value.
bool NativeDecoder::is_finished() const {
    const auto& duration = format().duration;
    return duration && position() >= *duration;
}

// Going back to the start is an ordinary seek, so it can fail like one and leaves the count of
// decoded buffers alone.
core::AudioResult<void> NativeDecoder::reset() {
    return seek(core::Duration::zero());
}

}  // namespace kestu::decoder
