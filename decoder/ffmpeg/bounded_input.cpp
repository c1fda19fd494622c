/*
 * Opens an FFmpeg context whose reads can be cut off: FFmpeg calls stop_reading while it works,
 * which compares the bytes read since start_ with limit_. The allowance is the header's during
 * opening and the smaller search one afterwards, and renew moves the starting mark up to the
 * present count. Once the limit is passed, exhausted_ stays set and every later check asks FFmpeg
 * to stop, until restart clears it.
 */
#include "decoder/ffmpeg/bounded_input.hpp"

#include <fmt/format.h>

#include <array>

namespace kestu::decoder::ffmpeg {

std::string ffmpeg_error_text(const FfmpegEntryPoints& api, int code) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> words{};
    if (api.av_strerror == nullptr || api.av_strerror(code, words.data(), words.size()) < 0) {
        return fmt::format("{}", code);
    }
    return fmt::format("{} ({})", code, words.data());
}

int BoundedInput::open(const FfmpegEntryPoints& api, OwnedFormatContext& format, const char* url) {
    AVFormatContext* context = api.avformat_alloc_context();
    if (context == nullptr) {
        return AVERROR(ENOMEM);
    }
    // Set before avformat_open_input, which already reads the header; the callback holds this
    // object's address, so the object must stay where it is.
    context->interrupt_callback.callback = &BoundedInput::stop_reading;
    context->interrupt_callback.opaque = this;
    format_ = context;
    const int result = api.avformat_open_input(&context, url, nullptr, nullptr);
    if (result < 0 || context == nullptr) {
        // FFmpeg frees a context whose opening failed.
        format_ = nullptr;
        return result < 0 ? result : AVERROR_UNKNOWN;
    }
    format = own<OwnedFormatContext>(api, context);
    renew();
    limit_ = kSearchBytes;
    return result;
}

void BoundedInput::renew() {
    start_ = bytes_read();
}

void BoundedInput::restart() {
    renew();
    exhausted_ = false;
}

std::int64_t BoundedInput::bytes_read() const {
    // pb is null until FFmpeg has its I/O open, and that counts as nothing read.
    return format_ != nullptr && format_->pb != nullptr ? format_->pb->bytes_read : 0;
}

std::string BoundedInput::error_text(const FfmpegEntryPoints& api, int code) const {
    if (!exhausted_) {
        return ffmpeg_error_text(api, code);
    }
    return fmt::format("{} (no audio found in {} MiB read)", code < 0 ? code : AVERROR_EXIT,
                       limit_ >> 20);
}

int BoundedInput::stop_reading(void* self) {
    auto* input = static_cast<BoundedInput*>(self);
    if (input->exhausted_) {
        return 1;
    }
    // Exactly limit_ bytes still pass; one more stops the reads.
    if (input->bytes_read() - input->start_ > input->limit_) {
        input->exhausted_ = true;
        return 1;
    }
    return 0;
}

}  // namespace kestu::decoder::ffmpeg
