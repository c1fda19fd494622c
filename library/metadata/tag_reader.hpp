#pragma once

// The adapter over TagLib: which container a file is, its stream properties, the tag to read and
// that tag's items and pictures. Used by the metadata reader and the local artwork helpers.
//
// The container is told from the file's content first and only then from its extension, so a
// FLAC file named .mp3 is read as FLAC. Raw AAC (ADTS) has its properties from our own header
// reader and its tags through TagLib's MPEG reader. ASF (WMA) is refused: the FFmpeg probe reads
// it, with FFmpeg's codec names.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/tag_texts.hpp"
#include "core/duration.hpp"
#include "library/metadata/extract_metadata.hpp"

namespace TagLib {
class File;
class IOStream;
}  // namespace TagLib

namespace kestu::library {

enum class ContainerType : std::uint8_t {
    Aac,  // ADTS frames
    Aiff,
    Ape,
    Flac,
    Mpeg,
    Mp4,
    Musepack,
    Opus,
    OggVorbis,
    Speex,
    Wav,
    WavPack,
    OggFlac,
    TrueAudio,
    Asf,
};

// "AAC", "AIFF", "APE", "FLAC", "MPEG", "MP4", "Musepack", "Opus", "Vorbis", "Speex", "WAV",
// "WavPack", "OggFLAC", "TrueAudio", "ASF".
std::string_view container_type_name(ContainerType type);

// The stored codec name of a container: "AAC", "AIFF", "APE", "FLAC", "MP3", "ALAC/AAC" (every
// MP4), "Opus", "Vorbis", "WAV", "WavPack"; "Unknown" for Musepack, Speex and the rest.
std::string_view container_codec_name(ContainerType type);

// The container whose signature `head` begins with: the first bytes of the audio, after any
// ID3v2 tags. nullopt when no signature matches.
std::optional<ContainerType> sniff_container(std::span<const std::uint8_t> head);
// The container an extension (lower-cased, without the dot) names.
std::optional<ContainerType> container_from_extension(std::string_view extension);

// The tag formats, in the order the first tag of a file is chosen from.
enum class TagKind : std::uint8_t { Id3v2, Ape, Xiph, Mp4, RiffInfo, Id3v1 };

// The first value of each item whose key the track table names (taglib_tag_keys), exactly as
// stored.
using TagItems = base::TagTexts;

struct StreamProperties {
    core::Duration duration;
    std::optional<std::uint32_t> sample_rate;  // none when the reader says 0
    std::optional<std::uint8_t> bit_depth;     // none for formats without one (MP3, Vorbis, ...)
    std::optional<std::uint8_t> channels;
    std::optional<std::uint32_t> bitrate;  // kbit/s

    bool operator==(const StreamProperties&) const = default;
};

// One file opened through TagLib. Not shared between threads; each call opens its own.
class TagFile {
  public:
    // Opens and reads the file: the tags always, the stream properties when asked. The error is a
    // parse error with a short text of our own (TagLib gives none).
    static std::expected<TagFile, MetadataError> open(const std::filesystem::path& path,
                                                      bool read_properties);
    // The same over a regular file of `length` bytes that the caller opened read-only as `fd`,
    // which the file owns from now on, also on failure.
    static std::expected<TagFile, MetadataError> open(const std::filesystem::path& path, int fd,
                                                      std::int64_t length, bool read_properties);

    TagFile(TagFile&&) noexcept;
    TagFile& operator=(TagFile&&) noexcept;
    ~TagFile();

    ContainerType type() const { return type_; }
    // Only when opened with read_properties.
    const StreamProperties& properties() const { return properties_; }

    // The tag kind native to the container when the file holds one, else the first kind it
    // holds (TagKind order), else none.
    std::optional<TagKind> chosen_tag() const;
    // The items of a tag the file holds.
    TagItems items(TagKind kind) const;
    // A copy of the data of the first picture in a tag the file holds.
    std::optional<std::vector<std::uint8_t>> first_picture(TagKind kind) const;

  private:
    static std::expected<TagFile, MetadataError> read(const std::filesystem::path& path,
                                                      std::unique_ptr<TagLib::IOStream> stream,
                                                      bool read_properties);
    TagFile(ContainerType type, std::unique_ptr<TagLib::IOStream> stream,
            std::unique_ptr<TagLib::File> file);

    ContainerType type_;
    // The file reads from the stream, so it is declared after it and goes first.
    std::unique_ptr<TagLib::IOStream> stream_;
    std::unique_ptr<TagLib::File> file_;
    StreamProperties properties_;
};

}  // namespace kestu::library
