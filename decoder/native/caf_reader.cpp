/*
 * Turns an ALAC track in a CAF file into a list of packets with byte offsets and frame times, and
 * hands them out one by one. Opening walks the chunks once, keeps the description, cookie and
 * packet table, and notes where the audio lies. The packet table is parsed after that walk,
 * because it can be read only with the description's fixed sizes and the length of the audio data.
 * From then on reading and seeking share one packet index: seeking moves it, reading fetches the
 * bytes it points to and steps it forward.
 */
#include "decoder/native/caf_reader.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "decoder/native/reader_support.hpp"

namespace kestu::decoder::native {

namespace {

// Each byte is widened before its shift, so a top byte of 0x80 or more does not land in the sign
// bit of an int. The caller must have four readable bytes at p.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

std::uint64_t be64(const std::uint8_t* p) {
    return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}

Error malformed(std::string text) {
    return Error{ErrorKind::Malformed, std::move(text)};
}

// The largest chunk whose whole body is read into memory (the cookie and the packet table).
constexpr std::uint64_t kMaxTableBytes = std::uint64_t{256} * 1024 * 1024;

// The description fields that the reader uses. A zero in bytes_per_packet or frames_per_packet
// means that the value differs from packet to packet and stands in the packet table.
struct Description {
    double sample_rate = 0;
    std::uint32_t format = 0;
    std::uint32_t bytes_per_packet = 0;
    std::uint32_t frames_per_packet = 0;
    std::uint32_t channels = 0;
};

// One BER-coded unsigned number of the packet table: 7 bits a byte, the high bit set on all
// bytes but the last.
std::optional<std::uint64_t> read_varint(const std::vector<std::uint8_t>& bytes, std::size_t& at) {
    // The most significant group comes first, so earlier bits move up as each byte arrives: 0x81
    // 0x48 gives (1 << 7) | 0x48 = 200. The result is empty when the bytes run out, or when ten
    // bytes pass without one that ends the number.
    std::uint64_t value = 0;
    for (int i = 0; i < 10 && at < bytes.size(); ++i) {
        const std::uint8_t byte = bytes[at++];
        value = (value << 7) | (byte & 0x7FU);
        if ((byte & 0x80) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

class CafAlacReader final : public FormatReader {
  public:
    // The constructor does no reading; set_up_reader gets the bare reader together with
    // read_header, the step that fills in the track and the packet index.
    static Result<std::unique_ptr<FormatReader>> open(std::unique_ptr<ByteSource> source) {
        return set_up_reader(std::unique_ptr<CafAlacReader>(new CafAlacReader(std::move(source))),
                             &CafAlacReader::read_header);
    }

    const std::vector<Track>& tracks() const override { return tracks_; }

    Result<void> next_packet(Packet& packet) override {
        if (next_ >= packet_offsets_.size()) {
            return std::unexpected(Error{ErrorKind::EndOfFile, "end of file"});
        }
        const std::uint64_t offset = packet_offsets_[next_];
        // Sizes are not stored: a packet runs to the next one's offset, and the last to data_end_,
        // which build_packet_index has set to the end of the last indexed packet.
        const std::uint64_t end =
            next_ + 1 < packet_offsets_.size() ? packet_offsets_[next_ + 1] : data_end_;
        packet.track_id = 0;
        packet.ts = frame_start(next_);
        packet.duration = frame_start(next_ + 1) - packet.ts;
        packet.data.resize(static_cast<std::size_t>(end - offset));
        KESTU_TRY(source_->seek(data_start_ + offset));
        KESTU_TRY(source_->read_exact(packet.data));
        // Moved on only after the bytes have been read, so a failed read leaves the same packet
        // next in line.
        ++next_;
        return {};
    }

    Result<void> seek(std::uint32_t track_id, double seconds) override {
        (void)track_id;
        // Seeking does no I/O: it picks the packet that holds the target frame, and next_packet
        // then reports that packet's own start in ts. The caller has to skip from there to the
        // exact frame.
        const double frame = std::floor(seconds * description_.sample_rate);
        const std::uint64_t total = frame_start(packet_offsets_.size());
        // Written as a negated comparison so that NaN is refused along with negative times. The
        // upper bound keeps the index computed below inside packet_offsets_.
        if (!(frame >= 0) || frame >= static_cast<double>(total)) {
            return std::unexpected(
                Error{ErrorKind::Seek, "seek target beyond the end of the stream"});
        }
        const auto target = static_cast<std::uint64_t>(frame);
        if (frame_starts_.empty()) {
            // At 44100 Hz with 4096 frames a packet, 1.0 s is frame 44100 and gives packet 10,
            // which starts at frame 40960. The divisor is not zero here, because a zero
            // frames_per_packet fills frame_starts_.
            next_ = static_cast<std::size_t>(target / description_.frames_per_packet);
        } else {
            // The last packet that starts at or before the target.
            const auto after = std::upper_bound(frame_starts_.begin(), frame_starts_.end(), target);
            // The first start is 0, so upper_bound lands past the first element and the
            // subtraction cannot wrap. With starts 0, 4096 and 6000, target 4096 finds index 2 and
            // gives packet 1.
            next_ = static_cast<std::size_t>(after - frame_starts_.begin()) - 1;
        }
        return {};
    }

  private:
    explicit CafAlacReader(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {}

    // Also accepts the index one past the last packet, which next_packet needs for the last
    // duration and seek for the total length. In a variable-length stream that index gives
    // total_frames_.
    std::uint64_t frame_start(std::size_t packet) const {
        if (frame_starts_.empty()) {
            return static_cast<std::uint64_t>(packet) * description_.frames_per_packet;
        }
        return packet < frame_starts_.size() ? frame_starts_[packet] : total_frames_;
    }

    Result<std::vector<std::uint8_t>> read_body(std::uint64_t size) {
        // Checked before the allocation, so a corrupt size field cannot ask for a huge buffer. A
        // size that passes but runs beyond the end of the file fails in the read below.
        if (size > kMaxTableBytes || (source_->size() && size > *source_->size())) {
            return std::unexpected(malformed("CAF chunk larger than the file"));
        }
        std::vector<std::uint8_t> body(static_cast<std::size_t>(size));
        if (auto read = source_->read_exact(body); !read) {
            return std::unexpected(malformed("CAF chunk cut short"));
        }
        return body;
    }

    // Chunks may come in any order, and a repeated one replaces the earlier. A file that is not
    // CAF, or not ALAC, gives Unsupported; one with broken or absent parts gives Malformed.
    Result<void> read_header() {
        std::uint8_t file_header[8];
        if (!source_->seek(0) || !source_->read_exact(file_header) ||
            std::memcmp(file_header, "caff", 4) != 0) {
            return std::unexpected(Error{ErrorKind::Unsupported, "not a CAF file"});
        }
        std::optional<Description> description;
        std::vector<std::uint8_t> cookie;
        std::vector<std::uint8_t> table;
        bool have_table = false;
        for (;;) {
            std::uint8_t chunk[12];
            auto read = source_->read_exact(chunk);
            if (!read) {
                // Running out of bytes where a chunk header should start is the normal end of the
                // walk; whether the needed chunks were seen is checked after the loop.
                if (read.error().kind == ErrorKind::EndOfFile) {
                    break;
                }
                return std::unexpected(std::move(read.error()));
            }
            const std::uint64_t size = be64(chunk + 4);
            // Taken before any of the body is read, so the seek at the bottom of the loop reaches
            // the next chunk however much of this one was consumed.
            const std::uint64_t body_at = source_->tell();
            if (std::memcmp(chunk, "desc", 4) == 0) {
                auto body = read_body(size);
                KESTU_TRY(body);
                if (body->size() < 32) {
                    return std::unexpected(malformed("CAF description too short"));
                }
                Description d;
                // The rate is stored as the bits of a big-endian double, so the integer is
                // reinterpreted, not converted.
                d.sample_rate = std::bit_cast<double>(be64(body->data()));
                d.format = be32(body->data() + 8);
                d.bytes_per_packet = be32(body->data() + 16);
                d.frames_per_packet = be32(body->data() + 20);
                d.channels = be32(body->data() + 24);
                description = d;
            } else if (std::memcmp(chunk, "kuki", 4) == 0) {
                auto body = read_body(size);
                KESTU_TRY(body);
                cookie = std::move(*body);
            } else if (std::memcmp(chunk, "pakt", 4) == 0) {
                auto body = read_body(size);
                KESTU_TRY(body);
                table = std::move(*body);
                have_table = true;
            } else if (std::memcmp(chunk, "data", 4) == 0) {
                // 4 bytes of edit count come before the audio; a size of -1 runs to the end.
                const auto file_size = source_->size();
                data_start_ = body_at + 4;
                if (size == std::numeric_limits<std::uint64_t>::max()) {
                    if (!file_size) {
                        return std::unexpected(malformed("CAF data of unknown size"));
                    }
                    data_end_ = *file_size;
                } else {
                    if (size < 4) {
                        return std::unexpected(malformed("CAF data chunk too short"));
                    }
                    data_end_ = body_at + size;
                    if (file_size && data_end_ > *file_size) {
                        data_end_ = *file_size;  // cut short: play what is there
                    }
                }
                // Here data_end_ changes from a file position to a length counted from
                // data_start_, the same origin as the packet offsets. A body at 100 with size 1004
                // gives start 104, end 1104 and length 1000. It becomes 0 when the file stops
                // within the edit count.
                data_end_ = data_end_ > data_start_ ? data_end_ - data_start_ : 0;
                have_data_ = true;
                if (size == std::numeric_limits<std::uint64_t>::max()) {
                    break;
                }
            }
            if (size == std::numeric_limits<std::uint64_t>::max()) {
                break;
            }
            // Keeps body_at + size from wrapping round, which would send the walk back to an
            // earlier place in the file.
            if (size > std::numeric_limits<std::uint64_t>::max() - body_at) {
                break;
            }
            KESTU_TRY(source_->seek(body_at + size));
            if (source_->size() && body_at + size >= *source_->size()) {
                break;
            }
        }
        if (!description || description->format != 0x616C6163 /* 'alac' */) {
            return std::unexpected(Error{ErrorKind::Unsupported, "not an ALAC CAF file"});
        }
        if (!have_data_ || !have_table) {
            return std::unexpected(malformed("CAF file without audio data or packet table"));
        }
        description_ = *description;
        // The negated test also refuses NaN, and the upper limit keeps the cast to 32 bits below
        // in range.
        if (!(description_.sample_rate > 0) || description_.sample_rate > 4.0e9) {
            return std::unexpected(malformed("invalid CAF sample rate"));
        }
        // Needs description_ and data_end_ in place, and sets the total_frames_ that the track
        // reports below.
        KESTU_TRY(build_packet_index(table));

        Track track;
        track.id = 0;
        track.params.codec = CodecId::Alac;
        track.params.sample_rate = static_cast<std::uint32_t>(description_.sample_rate);
        // One tick per frame, which is why packet times can be plain frame counts.
        track.time_base = *track.params.sample_rate;
        track.params.channels = description_.channels;
        track.params.n_frames = total_frames_;
        // The bit depth has to be read before the next line moves the cookie away.
        track.params.bits_per_sample = cookie_bit_depth(cookie);
        track.params.extra_data = std::move(cookie);
        tracks_.push_back(std::move(track));
        return {};
    }

    // Adds up packet sizes and lengths to get each packet's offset and start. With 4096 fixed
    // frames and the table bytes 0x81 0x48 0x64, the sizes are 200 and 100: packets start at 0 and
    // 200, data_end_ becomes 300 and the frame count 8192.
    Result<void> build_packet_index(const std::vector<std::uint8_t>& table) {
        if (table.size() < 24) {
            return std::unexpected(malformed("CAF packet table too short"));
        }
        const std::uint64_t packets = be64(table.data());
        const std::uint64_t valid_frames = be64(table.data() + 8);
        const bool variable_frames = description_.frames_per_packet == 0;
        std::size_t at = 24;
        // A packet's byte or frame count: the description's, else (0 there) the table's next.
        const auto packet_field = [&](std::uint32_t fixed) -> std::optional<std::uint64_t> {
            return fixed != 0 ? std::optional<std::uint64_t>(fixed) : read_varint(table, at);
        };
        std::uint64_t offset = 0;
        std::uint64_t frames = 0;
        // Each entry takes at least one byte, so the table's size bounds the count.
        for (std::uint64_t i = 0; i < packets && at < table.size(); ++i) {
            // The byte count must be read before the frame count: when both vary, the table stores
            // them in that order and both reads advance the same position.
            const std::optional<std::uint64_t> bytes = packet_field(description_.bytes_per_packet);
            const std::optional<std::uint64_t> packet_frames =
                packet_field(description_.frames_per_packet);
            if (!bytes || !packet_frames) {
                return std::unexpected(malformed("invalid CAF packet table"));
            }
            // offset does not pass data_end_, so the subtraction cannot wrap. Packets before the
            // cut stay playable.
            if (*bytes > data_end_ - offset) {
                break;  // the data ends before this packet does
            }
            packet_offsets_.push_back(offset);
            if (variable_frames) {
                frame_starts_.push_back(frames);
            }
            offset += *bytes;
            frames += *packet_frames;
        }
        if (packet_offsets_.empty()) {
            return std::unexpected(malformed("CAF file without audio packets"));
        }
        data_end_ = offset;
        // The table's own count can leave out padding at the end: 8000 of 8192 counted frames is
        // accepted. Zero, or more than the packets hold, falls back to the sum.
        total_frames_ = valid_frames != 0 && valid_frames <= frames ? valid_frames : frames;
        return {};
    }

    // The bit depth byte of the ALACSpecificConfig, after any 'frma' and 'alac' atom headers.
    static std::optional<std::uint32_t> cookie_bit_depth(const std::vector<std::uint8_t>& cookie) {
        std::size_t at = 0;
        // Each atom header is 12 bytes with its name at byte 4. With both present the config
        // starts at 24 and the depth is byte 29.
        if (cookie.size() >= at + 12 && std::memcmp(cookie.data() + at + 4, "frma", 4) == 0) {
            at += 12;
        }
        if (cookie.size() >= at + 12 && std::memcmp(cookie.data() + at + 4, "alac", 4) == 0) {
            at += 12;
        }
        // A cookie too short for the config leaves the bit depth unset; opening goes on.
        if (cookie.size() < at + 24) {
            return std::nullopt;
        }
        return cookie[at + 5];
    }

    std::unique_ptr<ByteSource> source_;
    std::vector<Track> tracks_;
    Description description_;
    std::vector<std::uint64_t> packet_offsets_;  // from the start of the audio data
    std::vector<std::uint64_t> frame_starts_;    // only when packets vary in length
    std::uint64_t data_start_ = 0;
    std::uint64_t data_end_ = 0;  // bytes of audio data
    std::uint64_t total_frames_ = 0;
    std::size_t next_ = 0;
    bool have_data_ = false;
};

}  // namespace

bool is_caf_alac(std::span<const std::uint8_t> head) {
    // The file header takes 8 bytes and the chunk header 12, so the description starts at byte 20
    // and its format field at 28.
    return head.size() >= 32 && std::memcmp(head.data(), "caff", 4) == 0 &&
           std::memcmp(head.data() + 8, "desc", 4) == 0 &&
           std::memcmp(head.data() + 28, "alac", 4) == 0;
}

Result<std::unique_ptr<FormatReader>> open_caf_alac(std::unique_ptr<ByteSource> source) {
    return CafAlacReader::open(std::move(source));
}

}  // namespace kestu::decoder::native
