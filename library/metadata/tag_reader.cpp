#include "library/metadata/tag_reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apeitem.h>
#include <taglib/apeproperties.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/flacproperties.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4properties.h>
#include <taglib/mp4tag.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>
#include <taglib/trueaudiofile.h>
#include <taglib/trueaudioproperties.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/wavpackproperties.h>
#include <taglib/wavproperties.h>
#include <taglib/xiphcomment.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "base/os_error.hpp"
#include "base/path.hpp"
#include "decoder/native/probe.hpp"
#include "library/metadata/adts_header.hpp"
#include "library/metadata/tag_fields.hpp"

namespace kestu::library {

namespace {

constexpr std::size_t kSniffBytes = 512;
// What one read at the opening takes in: the whole of a small file, and the tags and headers at
// the front of most others. The readers seek back and forth over the same few blocks, each seek
// of a buffered file stream costing a system call and a read again.
constexpr std::size_t kHeadBytes = 64 * 1024;
// More ID3v2 tags than this in front of the audio is no audio file.
constexpr int kMaxLeadingTags = 8;
// TagLib looks for a frame sync or a header in small blocks (1 KiB), and reads a tag's body in
// one block. Searching is what a file without audio costs: all of it, gigabytes of zeros
// included. Past this many bytes searched the file reads as ended, so TagLib gives up; real
// files search a few KiB between their tags and their audio.
constexpr std::size_t kSearchBlockBytes = 64 * 1024;
constexpr std::uint64_t kSearchBudgetBytes = 16 * 1024 * 1024;

bool starts_with(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view magic) {
    return bytes.size() >= at + magic.size() &&
           std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

std::optional<ContainerType> sniff_ogg(std::span<const std::uint8_t> head) {
    // The first page's header (27 bytes) and segment table, then the first packet.
    if (head.size() < 27) {
        return std::nullopt;
    }
    const std::size_t packet = 27 + head[26];
    if (starts_with(head, packet, "\x01vorbis")) {
        return ContainerType::OggVorbis;
    }
    if (starts_with(head, packet, "OpusHead")) {
        return ContainerType::Opus;
    }
    if (starts_with(head, packet, "Speex   ")) {
        return ContainerType::Speex;
    }
    if (starts_with(head, packet,
                    "\x7F"
                    "FLAC")) {
        return ContainerType::OggFlac;
    }
    return std::nullopt;
}

// An MPEG audio frame header: sync, a known version, layer I to III, a usable bitrate and rate.
bool is_mpeg_frame_header(std::span<const std::uint8_t> head) {
    if (head.size() < 4 || head[0] != 0xFF || (head[1] & 0xE0) != 0xE0) {
        return false;
    }
    const unsigned version = (head[1] >> 3) & 0x03;
    const unsigned layer = (head[1] >> 1) & 0x03;
    const unsigned bitrate = head[2] >> 4;
    const unsigned rate = (head[2] >> 2) & 0x03;
    return version != 1 && layer != 0 && bitrate != 0x0F && rate != 0x03;
}

// The length of the ID3v2 tag `head` begins with (header, body and footer), or 0.
std::uint64_t id3v2_tag_length(std::span<const std::uint8_t> head) {
    if (head.size() < 10 || !starts_with(head, 0, "ID3") || head[3] == 0xFF || head[4] == 0xFF) {
        return 0;
    }
    std::uint64_t size = 0;
    for (std::size_t i = 6; i < 10; ++i) {
        if ((head[i] & 0x80) != 0) {
            return 0;  // sizes are sync-safe: seven bits per byte
        }
        size = (size << 7) | head[i];
    }
    const bool has_footer = (head[5] & 0x10) != 0;
    return 10 + size + (has_footer ? 10 : 0);
}

std::string to_utf8(const TagLib::String& text) {
    return text.to8Bit(true);
}

std::vector<std::uint8_t> to_bytes(const TagLib::ByteVector& data) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(data.data());
    return std::vector<std::uint8_t>(begin, begin + data.size());
}

// The tags a file holds, by kind; null where it holds none.
struct TagSet {
    TagLib::ID3v2::Tag* id3v2 = nullptr;
    TagLib::APE::Tag* ape = nullptr;
    TagLib::Ogg::XiphComment* xiph = nullptr;
    TagLib::MP4::Tag* mp4 = nullptr;
    TagLib::RIFF::Info::Tag* info = nullptr;
    TagLib::ID3v1::Tag* id3v1 = nullptr;
    // FLAC keeps its pictures in blocks of their own, beside the Vorbis comments.
    TagLib::FLAC::File* flac = nullptr;

    bool holds(TagKind kind) const {
        switch (kind) {
            case TagKind::Id3v2:
                return id3v2 != nullptr;
            case TagKind::Ape:
                return ape != nullptr;
            case TagKind::Xiph:
                return xiph != nullptr || (flac != nullptr && !flac->pictureList().isEmpty());
            case TagKind::Mp4:
                return mp4 != nullptr;
            case TagKind::RiffInfo:
                return info != nullptr;
            case TagKind::Id3v1:
                return id3v1 != nullptr;
        }
        return false;
    }

    // The tag's items by TagLib's property names. Tag::properties() is not virtual in this TagLib
    // and answers only the basic fields, so each format's own map is asked for.
    std::optional<TagLib::PropertyMap> properties(TagKind kind) const {
        switch (kind) {
            case TagKind::Id3v2:
                return id3v2 == nullptr ? std::nullopt : std::optional(id3v2->properties());
            case TagKind::Ape:
                return ape == nullptr ? std::nullopt : std::optional(ape->properties());
            case TagKind::Xiph:
                return xiph == nullptr ? std::nullopt : std::optional(xiph->properties());
            case TagKind::Mp4:
                return mp4 == nullptr ? std::nullopt : std::optional(mp4->properties());
            case TagKind::RiffInfo:
                return info == nullptr ? std::nullopt : std::optional(info->properties());
            case TagKind::Id3v1:
                return id3v1 == nullptr ? std::nullopt : std::optional(id3v1->properties());
        }
        return std::nullopt;
    }
};

// An Ogg stream always carries a comment header; it counts as a tag once it holds anything.
template <class OggFile>
TagLib::Ogg::XiphComment* ogg_comment(TagLib::File& file) {
    TagLib::Ogg::XiphComment* comment = static_cast<OggFile&>(file).tag();
    return comment != nullptr && (comment->fieldCount() > 0 || !comment->pictureList().isEmpty())
               ? comment
               : nullptr;
}

// The ID3v2, APE, ID3v1 and RIFF INFO tags the file holds, of the kinds its format's reader
// offers; the others are left as they are.
template <class Format>
void add_tags(TagSet& tags, TagLib::File& file) {
    auto& f = static_cast<Format&>(file);
    if constexpr (requires { f.ID3v2Tag(); }) {
        tags.id3v2 = f.hasID3v2Tag() ? f.ID3v2Tag() : nullptr;
    }
    if constexpr (requires { f.APETag(); }) {
        tags.ape = f.hasAPETag() ? f.APETag() : nullptr;
    }
    if constexpr (requires { f.ID3v1Tag(); }) {
        tags.id3v1 = f.hasID3v1Tag() ? f.ID3v1Tag() : nullptr;
    }
    if constexpr (requires { f.InfoTag(); }) {
        tags.info = f.hasInfoTag() ? f.InfoTag() : nullptr;
    }
}

TagSet tags_of(ContainerType type, TagLib::File& file) {
    TagSet tags;
    switch (type) {
        case ContainerType::Aac:
        case ContainerType::Mpeg:
            add_tags<TagLib::MPEG::File>(tags, file);
            break;
        case ContainerType::Flac: {
            auto& flac = static_cast<TagLib::FLAC::File&>(file);
            tags.flac = &flac;
            tags.xiph = flac.hasXiphComment() ? flac.xiphComment() : nullptr;
            add_tags<TagLib::FLAC::File>(tags, file);
            break;
        }
        case ContainerType::OggVorbis:
            tags.xiph = ogg_comment<TagLib::Ogg::Vorbis::File>(file);
            break;
        case ContainerType::Opus:
            tags.xiph = ogg_comment<TagLib::Ogg::Opus::File>(file);
            break;
        case ContainerType::Speex:
            tags.xiph = ogg_comment<TagLib::Ogg::Speex::File>(file);
            break;
        case ContainerType::OggFlac: {
            auto& flac = static_cast<TagLib::Ogg::FLAC::File&>(file);
            tags.xiph = flac.hasXiphComment() ? flac.tag() : nullptr;
            break;
        }
        case ContainerType::Mp4: {
            auto& mp4 = static_cast<TagLib::MP4::File&>(file);
            tags.mp4 = mp4.hasMP4Tag() && !mp4.tag()->itemMap().isEmpty() ? mp4.tag() : nullptr;
            break;
        }
        case ContainerType::Wav:
            add_tags<TagLib::RIFF::WAV::File>(tags, file);
            break;
        case ContainerType::Aiff: {
            // Its ID3v2 tag is the file's tag().
            auto& aiff = static_cast<TagLib::RIFF::AIFF::File&>(file);
            tags.id3v2 = aiff.hasID3v2Tag() ? aiff.tag() : nullptr;
            break;
        }
        case ContainerType::Ape:
            add_tags<TagLib::APE::File>(tags, file);
            break;
        case ContainerType::WavPack:
            add_tags<TagLib::WavPack::File>(tags, file);
            break;
        case ContainerType::Musepack:
            add_tags<TagLib::MPC::File>(tags, file);
            break;
        case ContainerType::TrueAudio:
            add_tags<TagLib::TrueAudio::File>(tags, file);
            break;
        case ContainerType::Asf:
            break;
    }
    return tags;
}

// The tag kind native to each container; none for the containers outside that table.
std::optional<TagKind> native_tag(ContainerType type) {
    switch (type) {
        case ContainerType::Aac:
        case ContainerType::Aiff:
        case ContainerType::Mpeg:
        case ContainerType::Wav:
            return TagKind::Id3v2;
        case ContainerType::Ape:
        case ContainerType::Musepack:
        case ContainerType::WavPack:
            return TagKind::Ape;
        case ContainerType::Flac:
        case ContainerType::Opus:
        case ContainerType::OggVorbis:
        case ContainerType::Speex:
            return TagKind::Xiph;
        case ContainerType::Mp4:
            return TagKind::Mp4;
        case ContainerType::OggFlac:
        case ContainerType::TrueAudio:
        case ContainerType::Asf:
            return std::nullopt;
    }
    return std::nullopt;
}

std::unique_ptr<TagLib::File> make_file(ContainerType type, TagLib::IOStream* stream,
                                        bool read_properties) {
    using Style = TagLib::AudioProperties::ReadStyle;
    constexpr Style kStyle = Style::Average;
    auto* frames = TagLib::ID3v2::FrameFactory::instance();
    switch (type) {
        case ContainerType::Aac:
            // TagLib's MPEG reader finds the tags; its properties would look for MPEG frames.
            return std::make_unique<TagLib::MPEG::File>(stream, frames, false, kStyle);
        case ContainerType::Mpeg:
            return std::make_unique<TagLib::MPEG::File>(stream, frames, read_properties, kStyle);
        case ContainerType::Flac:
            return std::make_unique<TagLib::FLAC::File>(stream, frames, read_properties, kStyle);
        case ContainerType::OggVorbis:
            return std::make_unique<TagLib::Ogg::Vorbis::File>(stream, read_properties, kStyle);
        case ContainerType::Opus:
            return std::make_unique<TagLib::Ogg::Opus::File>(stream, read_properties, kStyle);
        case ContainerType::Speex:
            return std::make_unique<TagLib::Ogg::Speex::File>(stream, read_properties, kStyle);
        case ContainerType::OggFlac:
            return std::make_unique<TagLib::Ogg::FLAC::File>(stream, read_properties, kStyle);
        case ContainerType::Mp4:
            return std::make_unique<TagLib::MP4::File>(stream, read_properties, kStyle);
        case ContainerType::Wav:
            return std::make_unique<TagLib::RIFF::WAV::File>(stream, read_properties, kStyle);
        case ContainerType::Aiff:
            return std::make_unique<TagLib::RIFF::AIFF::File>(stream, read_properties, kStyle);
        case ContainerType::Ape:
            return std::make_unique<TagLib::APE::File>(stream, read_properties, kStyle);
        case ContainerType::WavPack:
            return std::make_unique<TagLib::WavPack::File>(stream, read_properties, kStyle);
        case ContainerType::Musepack:
            return std::make_unique<TagLib::MPC::File>(stream, read_properties, kStyle);
        case ContainerType::TrueAudio:
            return std::make_unique<TagLib::TrueAudio::File>(stream, read_properties, kStyle);
        case ContainerType::Asf:
            return nullptr;
    }
    return nullptr;
}

std::optional<std::uint8_t> bit_depth_of(const TagLib::AudioProperties& properties) {
    int bits = 0;
    if (const auto* flac = dynamic_cast<const TagLib::FLAC::Properties*>(&properties)) {
        bits = flac->bitsPerSample();
    } else if (const auto* wav = dynamic_cast<const TagLib::RIFF::WAV::Properties*>(&properties)) {
        bits = wav->bitsPerSample();
    } else if (const auto* aiff =
                   dynamic_cast<const TagLib::RIFF::AIFF::Properties*>(&properties)) {
        bits = aiff->bitsPerSample();
    } else if (const auto* ape = dynamic_cast<const TagLib::APE::Properties*>(&properties)) {
        bits = ape->bitsPerSample();
    } else if (const auto* wavpack =
                   dynamic_cast<const TagLib::WavPack::Properties*>(&properties)) {
        bits = wavpack->bitsPerSample();
    } else if (const auto* mp4 = dynamic_cast<const TagLib::MP4::Properties*>(&properties)) {
        bits = mp4->bitsPerSample();
    } else if (const auto* tta = dynamic_cast<const TagLib::TrueAudio::Properties*>(&properties)) {
        bits = tta->bitsPerSample();
    }
    if (bits <= 0) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(std::min(bits, 255));
}

template <class T>
std::optional<T> positive(int value) {
    if (value <= 0) {
        return std::nullopt;
    }
    return static_cast<T>(std::min<long long>(value, std::numeric_limits<T>::max()));
}

StreamProperties properties_of(const TagLib::AudioProperties& properties) {
    StreamProperties out;
    out.duration = core::Duration::from_millis(
        static_cast<std::uint64_t>(std::max(properties.lengthInMilliseconds(), 0)));
    out.sample_rate = positive<std::uint32_t>(properties.sampleRate());
    out.channels = positive<std::uint8_t>(properties.channels());
    out.bitrate = positive<std::uint32_t>(properties.bitrate());
    out.bit_depth = bit_depth_of(properties);
    return out;
}

// The item names as the maps hold them: every map below keeps its keys upper-cased, so a plain
// look-up finds what PropertyMap::find (which upper-cases the key asked for) finds. Made once:
// a key made per look-up is an allocation and a conversion each. The keys are those the track
// table names.
const std::vector<std::pair<std::string_view, TagLib::String>>& item_keys() {
    static const auto keys = [] {
        std::vector<std::pair<std::string_view, TagLib::String>> made;
        for (const std::string_view key : taglib_tag_keys()) {
            made.emplace_back(key, TagLib::String(std::string(key), TagLib::String::UTF8));
        }
        return made;
    }();
    return keys;
}

std::optional<std::string> first_value(const TagLib::SimplePropertyMap& map,
                                       const TagLib::String& key) {
    const auto found = map.find(key);
    if (found == map.end()) {
        return std::nullopt;
    }
    // A frame kept with no text at all (ID3v2) is an empty text, not a missing item.
    return found->second.isEmpty() ? std::string() : to_utf8(found->second.front());
}

// The first of the pictures `owner` lists (FLAC picture blocks, pictures in Vorbis comments).
template <class Owner>
std::optional<std::vector<std::uint8_t>> first_listed_picture(Owner* owner) {
    if (owner == nullptr) {
        return std::nullopt;
    }
    const auto pictures = owner->pictureList();
    if (pictures.isEmpty()) {
        return std::nullopt;
    }
    return to_bytes(pictures.front()->data());
}

std::optional<std::vector<std::uint8_t>> first_ape_picture(const TagLib::APE::Tag& tag) {
    // Keys are kept upper-cased and sorted, so this is the first cover by name, not by position.
    for (const auto& [key, item] : tag.itemListMap()) {
        if (item.type() != TagLib::APE::Item::Binary || !key.startsWith("COVER ART (")) {
            continue;
        }
        const TagLib::ByteVector data = item.binaryData();
        // A file name and a NUL come before the image.
        const int nul = data.find('\0');
        return to_bytes(nul < 0 ? data : data.mid(static_cast<unsigned>(nul) + 1));
    }
    return std::nullopt;
}

// A container's name, and the name of the codec the library stores for its tracks.
struct ContainerNames {
    std::string_view type;
    std::string_view codec;
};

ContainerNames container_names(ContainerType type) {
    switch (type) {
        case ContainerType::Aac:
            return {"AAC", "AAC"};
        case ContainerType::Aiff:
            return {"AIFF", "AIFF"};
        case ContainerType::Ape:
            return {"APE", "APE"};
        case ContainerType::Flac:
            return {"FLAC", "FLAC"};
        case ContainerType::Mpeg:
            return {"MPEG", "MP3"};
        case ContainerType::Mp4:
            return {"MP4", "ALAC/AAC"};
        case ContainerType::Musepack:
            return {"Musepack", "Unknown"};
        case ContainerType::Opus:
            return {"Opus", "Opus"};
        case ContainerType::OggVorbis:
            return {"Vorbis", "Vorbis"};
        case ContainerType::Speex:
            return {"Speex", "Unknown"};
        case ContainerType::Wav:
            return {"WAV", "WAV"};
        case ContainerType::WavPack:
            return {"WavPack", "WavPack"};
        case ContainerType::OggFlac:
            return {"OggFLAC", "Unknown"};
        case ContainerType::TrueAudio:
            return {"TrueAudio", "Unknown"};
        case ContainerType::Asf:
            return {"ASF", "Unknown"};
    }
    return {"Unknown", "Unknown"};
}

}  // namespace

// A read-only stream over an open file whose first kHeadBytes are read at the opening; reads
// past them go to the file. Its length is the file's at the opening.
class HeadCachedStream final : public TagLib::IOStream {
  public:
    static std::unique_ptr<HeadCachedStream> open(const std::filesystem::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return nullptr;
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return nullptr;
        }
        return adopt(path, fd, info.st_size);
    }

    // Over a file the caller opened for reading and looked at: `fd` is the stream's from now on.
    static std::unique_ptr<HeadCachedStream> adopt(const std::filesystem::path& path, int fd,
                                                   off_t length) {
        std::unique_ptr<HeadCachedStream> stream(new HeadCachedStream(path, fd));
        stream->length_ = static_cast<long>(std::max<off_t>(length, 0));
        const std::size_t wanted = std::min(kHeadBytes, static_cast<std::size_t>(stream->length_));
        stream->head_ = read_at(fd, 0, wanted);
        return stream;
    }

    HeadCachedStream(const HeadCachedStream&) = delete;
    HeadCachedStream& operator=(const HeadCachedStream&) = delete;
    ~HeadCachedStream() override { ::close(fd_); }

    TagLib::FileName name() const override { return path_.c_str(); }

    TagLib::ByteVector readBlock(unsigned long length) override {
        if (position_ >= length_) {
            return {};
        }
        // A length read from a broken header asks for no more than the file holds, nor more than
        // one block can hold.
        const auto at = static_cast<std::size_t>(position_);
        const std::size_t count = std::min<std::size_t>(
            {length, static_cast<std::size_t>(length_) - at, std::numeric_limits<unsigned>::max()});
        if (at + count <= head_.size()) {
            position_ += static_cast<long>(count);
            return head_.mid(static_cast<unsigned>(at), static_cast<unsigned>(count));
        }
        if (count <= kSearchBlockBytes) {
            if (searched_ >= kSearchBudgetBytes) {
                return {};
            }
            searched_ += count;
        }
        TagLib::ByteVector block = read_at(fd_, at, count);
        position_ += static_cast<long>(block.size());
        return block;
    }

    // Read-only: nothing is ever written.
    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    void truncate(long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return true; }

    // As a file's seek: a place before the start is refused and the position stays.
    void seek(long offset, Position from) override {
        const long base = from == Beginning ? 0 : from == Current ? position_ : length_;
        if (const long to = base + offset; to >= 0) {
            position_ = to;
        }
    }
    long tell() const override { return position_; }
    long length() override { return length_; }

  private:
    HeadCachedStream(const std::filesystem::path& path, int fd) : path_(path.native()), fd_(fd) {}

    // Up to `count` bytes from `offset` on: fewer at the end of the file or after an error.
    static TagLib::ByteVector read_at(int fd, std::size_t offset, std::size_t count) {
        TagLib::ByteVector block(static_cast<unsigned>(count), '\0');
        std::size_t filled = 0;
        while (filled < count) {
            const ssize_t got = ::pread(fd, block.data() + filled, count - filled,
                                        static_cast<off_t>(offset + filled));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            filled += static_cast<std::size_t>(got);
        }
        block.resize(static_cast<unsigned>(filled));
        return block;
    }

    std::string path_;
    int fd_;
    long length_ = 0;
    long position_ = 0;
    std::uint64_t searched_ = 0;  // bytes of small reads past the head
    TagLib::ByteVector head_;
};

std::string_view container_type_name(ContainerType type) {
    return container_names(type).type;
}

std::string_view container_codec_name(ContainerType type) {
    return container_names(type).codec;
}

std::optional<ContainerType> sniff_container(std::span<const std::uint8_t> head) {
    if (starts_with(head, 0, "fLaC")) {
        return ContainerType::Flac;
    }
    if (starts_with(head, 0, "OggS")) {
        return sniff_ogg(head);
    }
    if (starts_with(head, 0, "RIFF") && starts_with(head, 8, "WAVE")) {
        return ContainerType::Wav;
    }
    if (starts_with(head, 0, "FORM") &&
        (starts_with(head, 8, "AIFF") || starts_with(head, 8, "AIFC"))) {
        return ContainerType::Aiff;
    }
    if (starts_with(head, 0, "MAC ")) {
        return ContainerType::Ape;
    }
    if (starts_with(head, 0, "wvpk")) {
        return ContainerType::WavPack;
    }
    if (starts_with(head, 0, "MPCK") || starts_with(head, 0, "MP+")) {
        return ContainerType::Musepack;
    }
    if (starts_with(head, 4, "ftyp")) {
        return ContainerType::Mp4;
    }
    if (starts_with(head, 0, "TTA1")) {
        return ContainerType::TrueAudio;
    }
    if (starts_with(head, 0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11")) {
        return ContainerType::Asf;
    }
    if (decoder::native::parse_adts_header(head)) {
        return ContainerType::Aac;
    }
    if (is_mpeg_frame_header(head)) {
        return ContainerType::Mpeg;
    }
    return std::nullopt;
}

std::optional<ContainerType> container_from_extension(std::string_view extension) {
    struct Entry {
        std::string_view extension;
        ContainerType type;
    };
    static constexpr Entry kEntries[] = {
        {"mp3", ContainerType::Mpeg},      {"mp2", ContainerType::Mpeg},
        {"flac", ContainerType::Flac},     {"ogg", ContainerType::OggVorbis},
        {"oga", ContainerType::OggVorbis}, {"opus", ContainerType::Opus},
        {"spx", ContainerType::Speex},     {"m4a", ContainerType::Mp4},
        {"m4b", ContainerType::Mp4},       {"mp4", ContainerType::Mp4},
        {"aac", ContainerType::Aac},       {"wav", ContainerType::Wav},
        {"aif", ContainerType::Aiff},      {"aiff", ContainerType::Aiff},
        {"aifc", ContainerType::Aiff},     {"ape", ContainerType::Ape},
        {"wv", ContainerType::WavPack},    {"mpc", ContainerType::Musepack},
        {"tta", ContainerType::TrueAudio}, {"wma", ContainerType::Asf},
        {"asf", ContainerType::Asf},
    };
    for (const Entry& entry : kEntries) {
        if (entry.extension == extension) {
            return entry.type;
        }
    }
    return std::nullopt;
}

TagFile::TagFile(ContainerType type, std::unique_ptr<TagLib::IOStream> stream,
                 std::unique_ptr<TagLib::File> file)
    : type_(type), stream_(std::move(stream)), file_(std::move(file)) {}
TagFile::TagFile(TagFile&&) noexcept = default;
TagFile& TagFile::operator=(TagFile&&) noexcept = default;
TagFile::~TagFile() = default;

std::expected<TagFile, MetadataError> TagFile::open(const std::filesystem::path& path,
                                                    bool read_properties) {
    // Read-only on purpose: a file opened for writing and closed again looks modified to a
    // folder watcher, even when nothing was written.
    errno = 0;
    std::unique_ptr<TagLib::IOStream> stream = HeadCachedStream::open(path);
    if (!stream) {
        const int error = errno != 0 ? errno : EIO;
        return std::unexpected(
            MetadataError::parse_error("cannot open the file: " + base::os_error_text(error)));
    }
    return read(path, std::move(stream), read_properties);
}

std::expected<TagFile, MetadataError> TagFile::open(const std::filesystem::path& path, int fd,
                                                    std::int64_t length, bool read_properties) {
    return read(path, HeadCachedStream::adopt(path, fd, static_cast<off_t>(length)),
                read_properties);
}

std::expected<TagFile, MetadataError> TagFile::read(const std::filesystem::path& path,
                                                    std::unique_ptr<TagLib::IOStream> stream,
                                                    bool read_properties) {
    // Past any ID3v2 tags to the first bytes of the audio.
    std::uint64_t audio_offset = 0;
    TagLib::ByteVector head;
    for (int tags = 0; tags <= kMaxLeadingTags; ++tags) {
        if (audio_offset > static_cast<std::uint64_t>(std::numeric_limits<long>::max())) {
            break;
        }
        stream->seek(static_cast<long>(audio_offset));
        head = stream->readBlock(kSniffBytes);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(head.data());
        const std::uint64_t tag_length = id3v2_tag_length({bytes, head.size()});
        if (tag_length == 0) {
            break;
        }
        audio_offset += tag_length;
    }
    stream->seek(0);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(head.data());
    std::optional<ContainerType> type = sniff_container({bytes, head.size()});
    if (!type) {
        type = container_from_extension(base::lowercase_extension(path.native()));
    }
    if (!type) {
        return std::unexpected(MetadataError::parse_error("not a file type the tag reader knows"));
    }
    if (*type == ContainerType::Asf) {
        return std::unexpected(
            MetadataError::parse_error("ASF (WMA) files are read through FFmpeg"));
    }

    std::unique_ptr<TagLib::File> file = make_file(*type, stream.get(), read_properties);
    if (!file || !file->isValid()) {
        return std::unexpected(MetadataError::parse_error(
            fmt::format("not a valid {} file", container_type_name(*type))));
    }
    TagFile opened(*type, std::move(stream), std::move(file));
    if (!read_properties) {
        return opened;
    }
    if (*type == ContainerType::Aac) {
        const auto adts = read_adts_stream_info(path, audio_offset);
        if (!adts) {
            return std::unexpected(MetadataError::parse_error("no ADTS frames found"));
        }
        opened.properties_.duration = adts->duration;
        opened.properties_.sample_rate = adts->sample_rate;
        if (adts->channels > 0) {
            opened.properties_.channels = adts->channels;
        }
        opened.properties_.bitrate = adts->bitrate;
        return opened;
    }
    const TagLib::AudioProperties* properties = opened.file_->audioProperties();
    if (properties == nullptr) {
        return std::unexpected(MetadataError::parse_error(
            fmt::format("no stream properties in the {} file", container_type_name(*type))));
    }
    opened.properties_ = properties_of(*properties);
    return opened;
}

std::optional<TagKind> TagFile::chosen_tag() const {
    const TagSet tags = tags_of(type_, *file_);
    if (const auto native = native_tag(type_); native && tags.holds(*native)) {
        return native;
    }
    for (const TagKind kind : {TagKind::Id3v2, TagKind::Ape, TagKind::Xiph, TagKind::Mp4,
                               TagKind::RiffInfo, TagKind::Id3v1}) {
        if (tags.holds(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

TagItems TagFile::items(TagKind kind) const {
    const TagSet tags = tags_of(type_, *file_);
    TagItems items;
    const auto read = [&items](const TagLib::SimplePropertyMap& map) {
        for (const auto& [key, tag_key] : item_keys()) {
            items.add(key, first_value(map, tag_key));
        }
    };
    // Vorbis comments are read where they are kept: their property map is a copy of that map.
    if (kind == TagKind::Xiph && tags.xiph != nullptr) {
        read(tags.xiph->fieldListMap());
        return items;
    }
    if (const std::optional<TagLib::PropertyMap> properties = tags.properties(kind)) {
        read(*properties);
    }
    return items;
}

std::optional<std::vector<std::uint8_t>> TagFile::first_picture(TagKind kind) const {
    const TagSet tags = tags_of(type_, *file_);
    switch (kind) {
        case TagKind::Id3v2: {
            if (tags.id3v2 == nullptr) {
                return std::nullopt;
            }
            const TagLib::ID3v2::FrameList& frames = tags.id3v2->frameListMap()["APIC"];
            for (const TagLib::ID3v2::Frame* frame : frames) {
                if (const auto* picture =
                        dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
                    return to_bytes(picture->picture());
                }
            }
            return std::nullopt;
        }
        case TagKind::Xiph: {
            // FLAC's picture blocks first, then pictures kept inside the comments.
            if (auto block = first_listed_picture(tags.flac)) {
                return block;
            }
            return first_listed_picture(tags.xiph);
        }
        case TagKind::Mp4: {
            if (tags.mp4 == nullptr || !tags.mp4->contains("covr")) {
                return std::nullopt;
            }
            const TagLib::MP4::CoverArtList covers = tags.mp4->item("covr").toCoverArtList();
            if (covers.isEmpty()) {
                return std::nullopt;
            }
            return to_bytes(covers.front().data());
        }
        case TagKind::Ape:
            return tags.ape == nullptr ? std::nullopt : first_ape_picture(*tags.ape);
        case TagKind::RiffInfo:
        case TagKind::Id3v1:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace kestu::library
