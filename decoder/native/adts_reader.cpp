/*
 * Splits an AAC stream in ADTS framing into packets without their headers, and seeks in it by
 * time. Opening walks the frame headers once, which yields the length and an index of seek points.
 * After that, next_packet and seek share a byte position and a frame number; the two must change
 * together, because timestamps are computed from the number and data is read from the position.
 * Opening, reading and seeking step through frames with the same read_frame, which jumps over
 * damage, so their frame numbers agree.
 */
#include "decoder/native/adts_reader.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "decoder/native/probe.hpp"
#include "decoder/native/reader_support.hpp"

namespace kestu::decoder::native {

namespace {

// Samples per channel of one AAC raw data block.
constexpr std::uint64_t kFramesPerBlock = 1024;
// How far the reader looks for the first frame, and for the next one after damage.
constexpr std::uint64_t kSyncSearchBytes = 64 * 1024;
// Frames after junk must line up this many times before they are believed.
constexpr int kResyncRun = 2;
// One seek point is kept per this many frames, so the index of even a huge file stays small.
constexpr std::uint64_t kFramesPerSeekPoint = 64;

class AdtsReader final : public FormatReader {
  public:
    static Result<std::unique_ptr<FormatReader>> open(std::unique_ptr<ByteSource> source,
                                                      std::uint64_t start) {
        // The constructor is private, so std::make_unique could not call it.
        return set_up_reader(std::unique_ptr<AdtsReader>(new AdtsReader(std::move(source))),
                             &AdtsReader::open_stream, start);
    }

    const std::vector<Track>& tracks() const override { return tracks_; }

    Result<void> next_packet(Packet& packet) override {
        auto frame = read_frame(position_);
        KESTU_TRY(frame);
        // read_frame reports the end as a result without a header, not as an error.
        if (!frame->header) {
            return std::unexpected(Error{ErrorKind::EndOfFile, "end of file"});
        }
        const AdtsFrameHeader& header = *frame->header;
        packet.track_id = 0;
        packet.ts = frame_index_ * kFramesPerBlock * header.raw_blocks;
        packet.duration = kFramesPerBlock * header.raw_blocks;
        // Counted from the offset of the frame found, not from position_, since read_frame may
        // have moved past damaged bytes.
        const std::uint64_t payload_at = frame->offset + header.header_bytes;
        // The ADTS header is left out; a decoder gets its settings from the track's extra_data
        // instead. A 371-byte frame with a 7-byte header gives 364 bytes.
        packet.data.resize(header.frame_bytes - header.header_bytes);
        KESTU_TRY(source_->seek(payload_at));
        if (auto read = source_->read_exact(packet.data); !read) {
            if (read.error().kind == ErrorKind::EndOfFile) {
                // A frame cut short by the end of the file is not played.
                position_ = frame->offset + header.frame_bytes;
                return std::unexpected(Error{ErrorKind::EndOfFile, "end of file"});
            }
            // Neither position_ nor frame_index_ has moved yet, so a later call tries the same
            // frame again.
            return std::unexpected(std::move(read.error()));
        }
        position_ = frame->offset + header.frame_bytes;
        ++frame_index_;
        return {};
    }

    Result<void> seek(std::uint32_t track_id, double seconds) override {
        (void)track_id;
        // Rounding down starts at or before the wanted time: 10 seconds at 44100 Hz is 430.66
        // blocks, so block 430.
        const double block =
            std::floor(seconds * static_cast<double>(rate_) / static_cast<double>(kFramesPerBlock));
        // Written as a negation so that NaN is refused too. The upper bound keeps the cast in
        // range and the index inside seek_points_, also when no frame was counted.
        if (!(block >= 0) || block >= static_cast<double>(frame_count_)) {
            return std::unexpected(
                Error{ErrorKind::Seek, "seek target beyond the end of the stream"});
        }
        const auto target = static_cast<std::uint64_t>(block);
        const std::uint64_t point = target / kFramesPerSeekPoint;
        // For target 430 this is point 6, the offset of frame 384, and the loop steps over the 46
        // frames from there to the target.
        std::uint64_t offset = seek_points_[point];
        for (std::uint64_t index = point * kFramesPerSeekPoint; index < target; ++index) {
            auto frame = read_frame(offset);
            if (!frame) {
                return std::unexpected(Error{ErrorKind::Seek, std::move(frame.error().text)});
            }
            if (!frame->header) {
                return std::unexpected(
                    Error{ErrorKind::Seek, "seek target beyond the end of the stream"});
            }
            offset = frame->offset + frame->header->frame_bytes;
        }
        // Both are set only once the walk has succeeded, so a failed seek leaves playback where it
        // was. The source's own position needs no restoring, as read_frame seeks before it reads.
        position_ = offset;
        frame_index_ = target;
        return {};
    }

  private:
    // The offset can lie beyond the one asked for when damage was skipped, so callers continue
    // from this one.
    struct FoundFrame {
        std::uint64_t offset = 0;
        std::optional<AdtsFrameHeader> header;  // nullopt: no frame before the end
    };

    explicit AdtsReader(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {}

    // The frame at `offset`, or the next one after damage there.
    Result<FoundFrame> read_frame(std::uint64_t offset) {
        // The first attempt reads at the given offset, the second where the search found a new
        // frame. If that header does not parse either, the stream counts as ended.
        for (int attempt = 0; attempt < 2; ++attempt) {
            KESTU_TRY(source_->seek(offset));
            // Nine bytes hold the longest ADTS header: 7, plus 2 for the checksum when there is
            // one.
            std::uint8_t bytes[9] = {};
            std::size_t filled = 0;
            // A read may return fewer bytes than asked for, and 0 marks the end. Near the end
            // fewer than nine may remain, and the parser then gets just those.
            while (filled < sizeof bytes) {
                auto got = source_->read(std::span(bytes).subspan(filled));
                KESTU_TRY(got);
                if (*got == 0) {
                    break;
                }
                filled += *got;
            }
            if (filled == 0) {
                return FoundFrame{offset, std::nullopt};
            }
            if (auto header = parse_adts_header(std::span(bytes, filled)); header) {
                return FoundFrame{offset, header};
            }
            if (attempt == 1) {
                break;
            }
            // Starting one byte further keeps the search from stopping at the same bad place. Its
            // limit is the largest there is, unlike the 64 KiB used when opening, so a long
            // damaged stretch does not end the stream.
            auto next = find_frame_sync(*source_, SyncKind::Adts, offset + 1,
                                        std::numeric_limits<std::uint64_t>::max(), kResyncRun);
            KESTU_TRY(next);
            if (!*next) {
                return FoundFrame{offset, std::nullopt};
            }
            offset = **next;
        }
        return FoundFrame{offset, std::nullopt};
    }

    Result<void> open_stream(std::uint64_t start) {
        // Without a start from the probe, skip ID3v2 tags in front; then find the first frame.
        const bool skip_tags = start == 0;
        // At most eight tags in a row are skipped, which bounds the loop whatever sizes the tags
        // claim.
        for (int tags = 0; tags < 8 && skip_tags; ++tags) {
            std::uint8_t head[10] = {};
            KESTU_TRY(source_->seek(start));
            auto got = source_->read(head);
            KESTU_TRY(got);
            const auto tag = id3v2_tag_size(std::span(head, *got));
            if (!tag) {
                break;
            }
            start += *tag;
        }
        auto first = find_frame_sync(*source_, SyncKind::Adts, start, kSyncSearchBytes, kResyncRun);
        KESTU_TRY(first);
        if (!*first) {
            return std::unexpected(Error{ErrorKind::Unsupported, "no ADTS frames found"});
        }
        auto frame = read_frame(**first);
        KESTU_TRY(frame);
        if (!frame->header) {
            return std::unexpected(Error{ErrorKind::Unsupported, "no ADTS frames found"});
        }
        const AdtsFrameHeader header = *frame->header;
        if (header.channel_config == 0) {
            return std::unexpected(Error{ErrorKind::Unsupported,
                                         "ADTS stream whose channel layout is given in the "
                                         "audio data (channel configuration 0)"});
        }
        rate_ = header.sample_rate;

        // One pass over the frame headers: the exact length, and the points seeks start from.
        std::uint64_t offset = frame->offset;
        // Counted apart from the frames, since one ADTS frame can carry several raw data blocks.
        std::uint64_t blocks = 0;
        for (;;) {
            auto next = read_frame(offset);
            KESTU_TRY(next);
            if (!next->header) {
                break;
            }
            const auto size = source_->size();
            // next_packet does not play a cut frame, so it is kept out of the length and the index
            // too. When the source has no known size, this check is passed over.
            if (size && next->offset + next->header->frame_bytes > *size) {
                break;  // cut short by the end of the file
            }
            // Tested before the count goes up, so frames 0, 64 and 128 become entries 0, 1 and 2,
            // as the division in seek expects.
            if (frame_count_ % kFramesPerSeekPoint == 0) {
                seek_points_.push_back(next->offset);
            }
            ++frame_count_;
            blocks += next->header->raw_blocks;
            offset = next->offset + next->header->frame_bytes;
        }
        // The pass above left position_ alone, and frame_index_ is still 0, so playback begins
        // with the first frame found.
        position_ = frame->offset;

        Track track;
        track.id = 0;
        track.time_base = rate_;
        track.params.codec = CodecId::Aac;
        track.params.sample_rate = rate_;
        // Configurations 1 to 6 equal their channel count, but 7 stands for eight channels.
        track.params.channels = header.channel_config == 7 ? 8U : header.channel_config;
        // Length in samples per channel: 431 blocks give 441,344, about 10 seconds at 44100 Hz.
        track.params.n_frames = blocks * kFramesPerBlock;
        // AudioSpecificConfig: object type (5 bits), rate index (4), channels (4), 3 zero bits.
        track.params.extra_data = {
            static_cast<std::uint8_t>(header.object_type << 3 | header.sample_rate_index >> 1),
            static_cast<std::uint8_t>((header.sample_rate_index & 1) << 7 | header.channel_config
                                                                                << 3)};
        // As an example of the two bytes above, object type 2, rate index 4 and channel
        // configuration 2 give 0x12 and 0x10.
        tracks_.push_back(std::move(track));
        return {};
    }

    std::unique_ptr<ByteSource> source_;
    std::vector<Track> tracks_;
    // Entry i is the byte offset of frame i * kFramesPerSeekPoint.
    std::vector<std::uint64_t> seek_points_;
    std::uint64_t frame_count_ = 0;
    // Where next_packet starts looking for a frame, whose number is frame_index_.
    std::uint64_t position_ = 0;
    std::uint64_t frame_index_ = 0;
    std::uint32_t rate_ = 0;
};

}  // namespace

// The source moves into the reader, so the caller no longer has it even when opening fails.
Result<std::unique_ptr<FormatReader>> open_adts(std::unique_ptr<ByteSource> source,
                                                std::uint64_t start) {
    return AdtsReader::open(std::move(source), start);
}

}  // namespace kestu::decoder::native
