#include "library/metadata/extract_metadata.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/decimal.hpp"
#include "base/duration.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "decoder/decoder_factory.hpp"
#include "decoder/ffmpeg/loader.hpp"
#include "decoder/ffmpeg/metadata.hpp"
#include "decoder/ffmpeg/probe.hpp"
#include "decoder/native/backend.hpp"
#include "decoder/native/flac_reader.hpp"
#include "decoder/native_decoder.hpp"
#include "library/metadata/audio_properties.hpp"
#include "library/metadata/tag_fields.hpp"
#include "library/metadata/tag_reader.hpp"

namespace kestu::library {

namespace {

constexpr std::string_view kTarget = "kestu_library::metadata";
// Header and stream lengths of a whole file differ by rounding and a codec's priming; a file cut
// short or extended by fragments differs by more.
constexpr core::Duration kHeldDurationTolerance = core::Duration::from_millis(250);

std::string io_text(std::error_code error) {
    return base::os_error_text(error);
}

struct FileFacts {
    std::uint64_t size = 0;
    std::int64_t modified_at = 0;
    bool regular = true;
};

FileFacts facts_of(const struct stat& info) {
    FileFacts facts;
    facts.size = static_cast<std::uint64_t>(info.st_size);
    // tv_sec is already rounded down, also before 1970.
    facts.modified_at =
        info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(info.st_mtim.tv_sec);
    facts.regular = S_ISREG(info.st_mode);
    return facts;
}

// Size and modification time, through links.
MetadataResult<FileFacts> read_file_facts(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::unexpected(
            MetadataError::io_error(std::error_code(errno, std::generic_category())));
    }
    return facts_of(info);
}

// The file opened for the tag reader and looked at through that descriptor: one look-up of the
// path instead of two. Without blocking, so that a pipe does not wait for a writer; only a
// regular file is read. None when it cannot be opened so; the caller then goes the long way,
// which tells the failure as it always has.
struct OpenedFile {
    int fd = -1;
    FileFacts facts;
};

std::optional<OpenedFile> open_for_tags(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return OpenedFile{fd, facts_of(info)};
}

std::string shown(const std::filesystem::path& path) {
    return base::utf8_lossy(path.native());
}

std::string shown(core::Duration duration) {
    return base::format_duration(duration.seconds(), duration.nanos());
}

// The year: leading white space skipped, then exactly four ASCII digits (more are ignored).
std::optional<std::uint32_t> year_from_text(std::string_view text) {
    // Trimming both ends is harmless: only the digits right after the leading white space count.
    const std::string_view rest = base::trim_white_space(text);
    std::uint32_t year = 0;
    std::size_t digits = 0;
    while (digits < 4 && digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
        year = year * 10 + static_cast<std::uint32_t>(rest[digits] - '0');
        ++digits;
    }
    if (digits != 4) {
        return std::nullopt;
    }
    return year;
}

// "3/12" is number 3 of 12: the number alone, the total dropped.
std::optional<std::uint32_t> number_from_text(std::string_view text) {
    return base::parse_decimal<std::uint32_t>(text.substr(0, text.find('/')));
}

// How the tag reader's texts become numbers and years; FFmpeg's probe reads its own way.
constexpr TagParsers kTagReaderParsers{.number = number_from_text, .year = year_from_text};
constexpr TagParsers kFfmpegParsers{.number = decoder::ffmpeg::parse_tag_number,
                                    .year = decoder::ffmpeg::parse_u32_tag};

Track new_track(const std::filesystem::path& path, std::int64_t library_id,
                const FileFacts& facts) {
    Track track;
    track.path = path;
    track.file_size = facts.size;
    track.modified_at = facts.modified_at;
    track.library_id = library_id;
    return track;
}

// The tag reader's attempt: steps 1 to 12.
MetadataResult<Track> read_with_tag_reader(const std::filesystem::path& path,
                                           std::int64_t library_id) {
    std::optional<OpenedFile> opened = open_for_tags(path);
    MetadataResult<FileFacts> facts =
        opened ? MetadataResult<FileFacts>(opened->facts) : read_file_facts(path);
    if (!facts) {
        return std::unexpected(facts.error());
    }
    // Opening a pipe or a device would wait for a writer or read without end.
    if (!facts->regular) {
        return std::unexpected(MetadataError::parse_error("not a regular file"));
    }
    auto file = opened
                    ? TagFile::open(path, opened->fd, static_cast<std::int64_t>(facts->size), true)
                    : TagFile::open(path, true);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    const StreamProperties& properties = file->properties();
    if (!properties.sample_rate) {
        KLOG_DEBUG(kTarget, "Tag reader returned sample_rate=0 for {}, triggering FFmpeg fallback",
                   shown(path));
        return std::unexpected(
            MetadataError::parse_error("Invalid audio properties (sample_rate=0)"));
    }
    // A rate no stream has is a broken header, not a stream to store.
    if (!core::is_playable_sample_rate(*properties.sample_rate)) {
        return std::unexpected(MetadataError::parse_error(
            fmt::format("Invalid audio properties (sample_rate={})", *properties.sample_rate)));
    }

    Track track = new_track(path, library_id, *facts);
    set_audio_properties(track, {.sample_rate = *properties.sample_rate,
                                 .bit_depth = properties.bit_depth.value_or(16),
                                 .channels = properties.channels.value_or(2),
                                 .bitrate = properties.bitrate,
                                 .codec = std::string(container_codec_name(file->type()))});
    track.duration = properties.duration;

    const std::optional<TagKind> tag = file->chosen_tag();
    KLOG_DEBUG(kTarget, "Tag reader extracted tags for {}: tag_found={}, file_type={}", shown(path),
               tag.has_value(), container_type_name(file->type()));
    track.title = title_from_file_name(path);  // unless the tags give one
    if (tag) {
        const TagItems items = file->items(*tag);
        fill_tag_fields(track, kTagReaderParsers, [&](const columns::TagKeys& keys) {
            return items.first_present(keys.taglib.keys());
        });
        if (!track.artist && !track.album) {
            KLOG_WARN(kTarget, "Tag present but no artist/album metadata found for {}",
                      shown(path));
        }
    } else {
        KLOG_WARN(kTarget, "No tags found in file {}", shown(path));
    }

    KLOG_DEBUG(kTarget,
               "[META] Tag reader succeeded for {}: sample_rate={}, bit_depth={}, channels={}, "
               "duration={}",
               shown(path), track.sample_rate, track.bit_depth, track.channels,
               shown(track.duration));
    return track;
}

// The fewest bits a second of the track's stream can take: uncompressed and ADPCM audio at one
// bit per sample and channel at least, MPEG audio at its lowest bit rate, others at the floor.
std::uint64_t lowest_bit_rate(const Track& track) {
    const std::string codec = base::to_lower_ascii(track.codec);
    if (codec == "wav" || codec == "aiff" || codec.starts_with("pcm")) {
        return std::uint64_t{track.sample_rate} * std::max<std::uint64_t>(track.channels, 1);
    }
    if (codec == "mp3" || codec == "mp2") {
        return core::kLowestMp3BitRate;
    }
    return core::kLowestBitRate;
}

// A duration that the file's size cannot hold came from a broken header: it counts as unknown
// (zero), so that the next source's count is asked.
void drop_impossible_duration(Track& track) {
    if (core::duration_fits_file(track.duration, track.file_size, lowest_bit_rate(track))) {
        return;
    }
    KLOG_WARN(kTarget, "[META] Ignoring a duration of {} that {} bytes cannot hold: {}",
              shown(track.duration), track.file_size, shown(track.path));
    track.duration = core::Duration::zero();
}

// A track without a duration may be a header with no audio behind it: it is kept only when the
// decoder gets at least one frame out of it. Its length is then the one the decoder finds (the
// built-in reader counts an MP3's frames), else the length of everything it decodes.
MetadataResult<core::Duration> measure_audio(const std::filesystem::path& path) {
    const auto failed = [](const core::AudioError& error) {
        return std::unexpected(MetadataError::parse_error(error.text()));
    };
    auto decoder = decoder::open_decoder(path.native());
    if (!decoder) {
        return failed(decoder.error());
    }
    const core::TrackFormat& format = (*decoder)->format();
    std::uint64_t frames = 0;
    // A few empty buffers may come first (a codec's priming); a stream that gives only those
    // has no audio either.
    for (int empty = 0; empty < 64;) {
        auto buffer = (*decoder)->next_buffer();
        if (!buffer) {
            if (frames == 0) {
                return failed(buffer.error());
            }
            break;  // what played up to the damage is the length
        }
        if (!*buffer) {
            break;
        }
        if ((*buffer)->frames() == 0) {
            ++empty;
            continue;
        }
        if (frames == 0 && format.duration && *format.duration > core::Duration::zero()) {
            return *format.duration;
        }
        frames += (*buffer)->frames();
    }
    if (frames == 0) {
        return failed(core::AudioError::decode("No audio frames could be decoded from file"));
    }
    return core::Duration::from_frames(frames, format.sample_rate);
}

// What the built-in decoder plays of an MP4 file: the length of the samples that lie inside the
// file (its movie fragments included), and the rate and channels its codec puts out. None when
// it does not read the file.
std::optional<core::TrackFormat> mp4_played_format(const std::filesystem::path& path) {
    auto decoder = decoder::NativeDecoder::open(path.native());
    if (!decoder) {
        return std::nullopt;
    }
    return (*decoder)->format();
}

// MP4 and FLAC headers tell the length the file was written with; a file cut short, or an MP4
// whose fragments hold more than its main index, lasts what the built-in reader finds in it,
// which is also what plays. An MP4 sample entry's rate and channels may also differ from what
// the codec's configuration says (a mono AAC entry that says 2, HE-AAC's core rate): the track
// keeps what plays.
void prefer_held_stream(Track& track) {
    std::optional<core::Duration> held;
    if (track.codec == "FLAC") {
        // Only a file cut short can differ; finding that out reads its start and its end.
        std::FILE* file = std::fopen(track.path.c_str(), "rbe");
        if (file == nullptr) {
            return;
        }
        decoder::native::FileSource source(file);
        if (const auto frames = decoder::native::flac_frames_held(source)) {
            held = core::Duration::from_frames(*frames, track.sample_rate);
        }
    } else if (track.codec == "ALAC/AAC") {
        const std::optional<core::TrackFormat> played = mp4_played_format(track.path);
        if (!played) {
            return;
        }
        const std::uint8_t channels =
            core::ChannelLayout::channel_count(played->layout, played->channels);
        if (played->sample_rate != track.sample_rate || channels != track.channels) {
            KLOG_INFO(kTarget, "[META] Using the codec's {} Hz, {} channels for {} (its entry says "
                      "{} Hz, {} channels)", played->sample_rate, channels, shown(track.path),
                      track.sample_rate, track.channels);
            track.sample_rate = played->sample_rate;
            track.channels = channels;
        }
        held = played->duration;
    }
    if (!held) {
        return;
    }
    const core::Duration difference =
        *held > track.duration ? *held - track.duration : track.duration - *held;
    if (difference < kHeldDurationTolerance) {
        return;
    }
    KLOG_INFO(kTarget, "[META] Using the length the file holds for {}: {} (its header says {})",
              shown(track.path), shown(*held), shown(track.duration));
    track.duration = *held;
}

// FFmpeg's failures to open a file carry only its error number ("error code -22 (Invalid
// argument)" for an empty file, "-5 (Input/output error)" for a cut one), which reads like a fault
// of the disk, or say no more than that no audio was found. The built-in reader names what is
// wrong with the file ("the file is empty"); its text is shown instead.
MetadataError clearer_failure(const std::filesystem::path& path, MetadataError probe_error) {
    const std::string text = probe_error.text();
    // The failures before FFmpeg has found any audio; later ones say more than our reader.
    const bool before_audio =
        text.find("Failed to open file: error code ") != std::string::npos ||
        text.find("Failed to find stream info: error code ") != std::string::npos ||
        text.ends_with("No audio stream found");
    if (!before_audio) {
        return probe_error;
    }
    auto native = decoder::NativeDecoder::open(path.native());
    if (native) {
        return probe_error;
    }
    return MetadataError::parse_error(native.error().text());
}

}  // namespace

MetadataError MetadataError::io_error(std::error_code error) {
    return MetadataError(Kind::IoError, error, {});
}

MetadataError MetadataError::parse_error(std::string message) {
    return MetadataError(Kind::ParseError, {}, std::move(message));
}

MetadataError MetadataError::unsupported_format() {
    return MetadataError(Kind::UnsupportedFormat, {}, {});
}

std::optional<std::error_code> MetadataError::cause() const {
    if (kind_ == Kind::IoError) {
        return io_;
    }
    return std::nullopt;
}

std::string MetadataError::text() const {
    switch (kind_) {
        case Kind::IoError:
            return "Failed to read file: " + io_text(io_);
        case Kind::ParseError:
            return "Failed to parse audio file: " + message_;
        case Kind::UnsupportedFormat:
            return "Unsupported format";
    }
    return "Unsupported format";
}

std::string MetadataError::debug() const {
    switch (kind_) {
        case Kind::IoError:
            return fmt::format("IoError({})", io_text(io_));
        case Kind::ParseError:
            return fmt::format("ParseError({})", base::quote_for_log(message_));
        case Kind::UnsupportedFormat:
            return "UnsupportedFormat";
    }
    return "UnsupportedFormat";
}

std::string title_from_file_name(const std::filesystem::path& path) {
    const std::string& text = path.native();
    std::string_view name = text;
    while (!name.empty() && name.back() == '/') {
        name.remove_suffix(1);
    }
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    if (name.empty() || name == "." || name == "..") {
        return "Unknown";
    }
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
        name = name.substr(0, dot);
    }
    return base::utf8_lossy(name);
}

std::int64_t unix_seconds_or_zero(std::filesystem::file_time_type time) {
    const auto since_epoch = std::chrono::file_clock::to_sys(time).time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

MetadataResult<Track> extract_metadata(const std::filesystem::path& path, std::int64_t library_id) {
    return extract_metadata(path, library_id, extract_metadata_ffmpeg);
}

MetadataResult<Track> extract_metadata(const std::filesystem::path& path, std::int64_t library_id,
                                       const MetadataProbe& probe) {
    // Stored as text, such a path would name no file; the scan reports it instead.
    if (!base::is_valid_utf8(path.native())) {
        return std::unexpected(MetadataError::parse_error(std::string(kPathNotUtf8)));
    }
    auto attempt = read_with_tag_reader(path, library_id);
    if (attempt) {
        drop_impossible_duration(*attempt);
        prefer_held_stream(*attempt);
        if (attempt->duration == core::Duration::zero()) {
            auto probed = probe(path, library_id);
            if (probed) {
                drop_impossible_duration(*probed);
            }
            if (probed && probed->duration != core::Duration::zero()) {
                KLOG_INFO(kTarget, "[META] Using FFmpeg duration for {}: {}", shown(path),
                          shown(probed->duration));
                attempt->duration = probed->duration;
            } else {
                auto measured = measure_audio(path);
                KESTU_TRY(measured);
                attempt->duration = *measured;
            }
        }
        return attempt;
    }

    KLOG_INFO(kTarget, "[META] Tag reader failed for {}, trying FFmpeg: {}", shown(path),
              attempt.error().text());
    auto probed = probe(path, library_id);
    if (probed) {
        KLOG_INFO(kTarget,
                  "[META] FFmpeg succeeded for {}: sample_rate={}, bit_depth={}, channels={}",
                  shown(path), probed->sample_rate, probed->bit_depth, probed->channels);
        drop_impossible_duration(*probed);
        if (probed->duration == core::Duration::zero()) {
            auto measured = measure_audio(path);
            KESTU_TRY(measured);
            probed->duration = *measured;
        }
        return probed;
    }
    if (probed.error().kind() == MetadataError::Kind::ParseError) {
        return std::unexpected(clearer_failure(path, std::move(probed.error())));
    }
    return probed;
}

MetadataResult<Track> extract_metadata_ffmpeg(const std::filesystem::path& path,
                                              std::int64_t library_id) {
    if (!decoder::ffmpeg::ffmpeg_loaded()) {
        KLOG_DEBUG(kTarget, "FFmpeg not available for metadata extraction");
        return std::unexpected(MetadataError::unsupported_format());
    }
    const auto facts = read_file_facts(path);
    if (!facts) {
        return std::unexpected(facts.error());
    }
    auto probed = decoder::ffmpeg::probe_stream_metadata(path, ffmpeg_tag_keys());
    if (!probed) {
        return std::unexpected(MetadataError::parse_error(probed.error().text()));
    }
    decoder::ffmpeg::FfmpegStreamMetadata& stream = *probed;
    Track track = new_track(path, library_id, *facts);
    track.title = title_from_file_name(path);  // unless the tags give one
    fill_tag_fields(track, kFfmpegParsers, [&](const columns::TagKeys& keys) {
        return stream.tags.first_present(keys.ffmpeg.keys());
    });
    track.duration = stream.duration;
    set_audio_properties(track, {.sample_rate = stream.sample_rate,
                                 .bit_depth = stream.bit_depth,
                                 .channels = stream.channels,
                                 .bitrate = stream.bitrate,
                                 .codec = std::move(stream.codec)});
    return track;
}

}  // namespace kestu::library
