/*
 * Wraps alsa-lib's C calls so that handles have owners and failures travel as negative errno
 * values. A PCM is opened through open_playback, which first redirects the library's messages to
 * the log, and is then brought back to a runnable state with make_ready or drop_and_prepare. Codes
 * that any of these return can be passed to to_error, which sorts them into the device layer's
 * error kinds.
 */
#include "platform/audio/alsa_pcm.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "base/log.hpp"

namespace kestu::platform::audio::alsa {

namespace {

// alsa-lib's messages are diagnostics for developers: kept at debug level.
void library_error_handler(const char* file, int line, const char* function, int err,
                           const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 511 characters plus the terminator.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    KLOG_DEBUG("kestu_platform::audio::alsa", "alsa-lib {}:{} ({}): {}{}{}", file, line, function,
               text, err != 0 ? ": " : "", err != 0 ? snd_strerror(err) : "");
}

}  // namespace

void quiet_library_errors() {
    static std::once_flag once;
    // The handler is process-wide in alsa-lib. Threads racing here wait until the first one has
    // installed it, so none goes on with the old handler.
    std::call_once(once, [] { snd_lib_error_set_handler(&library_error_handler); });
}

std::expected<Pcm, int> open_playback(const std::string& name, int mode) {
    // Must come before the open, whose failure is what makes alsa-lib print.
    quiet_library_errors();
    snd_pcm_t* raw = nullptr;
    const int rc = snd_pcm_open(&raw, name.c_str(), SND_PCM_STREAM_PLAYBACK, mode);
    if (rc < 0) {
        return std::unexpected(rc);
    }
    return Pcm(raw);
}

HwParams new_hw_params() {
    snd_pcm_hw_params_t* raw = nullptr;
    if (snd_pcm_hw_params_malloc(&raw) < 0) {
        return nullptr;
    }
    return HwParams(raw);
}

SwParams new_sw_params() {
    snd_pcm_sw_params_t* raw = nullptr;
    if (snd_pcm_sw_params_malloc(&raw) < 0) {
        return nullptr;
    }
    return SwParams(raw);
}

std::optional<snd_pcm_format_t> to_alsa(SampleFormat format) {
    // There is no default label, so a compiler can warn about a new enumerator; the return after
    // the switch covers values outside the enumeration.
    switch (format) {
        case SampleFormat::I8:
            return SND_PCM_FORMAT_S8;
        case SampleFormat::I16:
            return SND_PCM_FORMAT_S16_LE;
        case SampleFormat::I32:
            return SND_PCM_FORMAT_S32_LE;
        case SampleFormat::U8:
            return SND_PCM_FORMAT_U8;
        case SampleFormat::U16:
            return SND_PCM_FORMAT_U16_LE;
        case SampleFormat::U32:
            return SND_PCM_FORMAT_U32_LE;
        case SampleFormat::F32:
            return SND_PCM_FORMAT_FLOAT_LE;
        case SampleFormat::F64:
            return SND_PCM_FORMAT_FLOAT64_LE;
        case SampleFormat::I64:
        case SampleFormat::U64:
            return std::nullopt;
    }
    return std::nullopt;
}

int make_ready(snd_pcm_t* pcm, snd_pcm_state_t state) {
    switch (state) {
        case SND_PCM_STATE_SETUP:
        case SND_PCM_STATE_XRUN:
            return snd_pcm_prepare(pcm);
        case SND_PCM_STATE_SUSPENDED:
            // Passing -ESTRPIPE selects the suspend branch of snd_pcm_recover, which retries the
            // resume while the driver asks it to wait and prepares the stream if resuming fails.
            // It can therefore block; the final 1 keeps it from printing.
            return snd_pcm_recover(pcm, -ESTRPIPE, 1);
        case SND_PCM_STATE_DISCONNECTED:
            return -ENODEV;
        default:
            return 0;
    }
}

int drop_and_prepare(snd_pcm_t* pcm) {
    const int rc = snd_pcm_drop(pcm);
    // Dropping leaves the stream in the SETUP state, where it accepts no frames until it is
    // prepared.
    return rc < 0 ? rc : snd_pcm_prepare(pcm);
}

bool plays_through_pulseaudio(snd_pcm_t* pcm) {
    snd_output_t* out = nullptr;
    if (snd_output_buffer_open(&out) < 0) {
        return false;
    }
    bool found = false;
    if (snd_pcm_dump(pcm, out) >= 0) {
        char* text = nullptr;
        const std::size_t size = snd_output_buffer_string(out, &text);
        // The text belongs to the output buffer, so the search has to finish before the close
        // below. The explicit size avoids relying on a terminating NUL.
        found = text != nullptr &&
                std::string_view(text, size).find("PulseAudio PCM I/O Plugin") !=
                    std::string_view::npos;
    }
    snd_output_close(out);
    return found;
}

std::string describe(const char* what, int code) {
    return fmt::format("{}: {}", what, snd_strerror(code));
}

Error to_error(const char* what, int code) {
    ErrorKind kind = ErrorKind::BackendSpecific;
    // Codes are compared as negative values. For example, -EBUSY matches neither branch and stays
    // BackendSpecific.
    if (code == -ENODEV || code == -ENOENT || code == -EBADFD || code == -ENXIO) {
        kind = ErrorKind::DeviceNotAvailable;
    } else if (code == -EINVAL) {
        kind = ErrorKind::ConfigNotSupported;
    }
    return Error{kind, describe(what, code)};
}

}  // namespace kestu::platform::audio::alsa
