#pragma once

// Small owners and helpers around alsa-lib shared by the ALSA host and the ALSA endpoints.
// Internal to the audio layer.

#include <alsa/asoundlib.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/host.hpp"

namespace kestu::platform::audio::alsa {

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* params) const { snd_pcm_hw_params_free(params); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

struct SwParamsFree {
    void operator()(snd_pcm_sw_params_t* params) const { snd_pcm_sw_params_free(params); }
};
using SwParams = std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree>;

// Routes alsa-lib's own error printing away from standard error, once per process: a machine
// without a sound card would otherwise print a few lines for every device probe.
void quiet_library_errors();

// Opens `name` for playback; `mode` as snd_pcm_open takes it. The error is negative errno.
std::expected<Pcm, int> open_playback(const std::string& name, int mode);

// A fresh parameter block; nullptr only when memory runs out.
HwParams new_hw_params();
SwParams new_sw_params();

// The ALSA format of a sample format; nullopt for those ALSA has no native form of (I64, U64).
std::optional<snd_pcm_format_t> to_alsa(SampleFormat format);

// Makes a stream in `state` (snd_pcm_state of it) ready to run again: prepares it after its
// set-up or an underrun and resumes it after a suspend. 0, or a negative errno (ENODEV once the
// device is gone); other states are left as they are.
int make_ready(snd_pcm_t* pcm, snd_pcm_state_t state);

// Drops what the device holds and prepares the stream again; 0 or a negative errno.
int drop_and_prepare(snd_pcm_t* pcm);

// Whether `pcm` plays through PulseAudio's ALSA plug-in (on its own or under other plug-ins),
// as the PCM's own description names it.
bool plays_through_pulseaudio(snd_pcm_t* pcm);

// "{what}: {snd_strerror(code)}".
std::string describe(const char* what, int code);

// The device-layer error for an ALSA failure code: ENODEV, ENOENT, EBADFD and ENXIO mean the
// device is gone; EINVAL means the configuration was refused; everything else is back-end
// specific.
Error to_error(const char* what, int code);

}  // namespace kestu::platform::audio::alsa
