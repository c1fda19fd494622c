/*
 * Runs playback on one engine thread, which owns the queue and the playback state, while each
 * track's sound is made on an audio thread of its own. A command travels from the channel through
 * command_loop and execute() to the handle() overload for its payload, which changes the state
 * and, where the status or a caller needs it, publishes and replies. Engine and audio thread meet
 * in the shared PlaybackShared: flags and requests go one way, position, failure and end of track
 * come back. A track starts only after the previous audio thread has been joined, since both would
 * use the same flags. An audio thread that ends by itself posts a wake-up to the loop, which then
 * moves the queue on or records the failure.
 */
#include "engine/engine.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "core/buffer.hpp"
#include "core/decoder.hpp"
#include "core/track_format.hpp"
#include "decoder/cue_decoder.hpp"
#include "decoder/decoder_factory.hpp"
#include "engine/audio_thread.hpp"
#include "engine/log_values.hpp"

namespace kestu::engine {

namespace asio = base::asio;
using core::AudioError;
using core::AudioResult;
using core::Duration;
using output::OutputBackend;

namespace {

constexpr std::string_view kTarget = kEngineLogTarget;
constexpr std::string_view kHandleTarget = "kestu_engine::handle";

// Both the engine thread and the audio threads.
constexpr std::size_t kThreadStackBytes = 2 * 1024 * 1024;

// Only the error's text crosses to the caller; success becomes an empty value.
CommandResult to_reply(const AudioResult<void>& result) {
    if (!result) {
        return std::unexpected(result.error().text());
    }
    return {};
}

// The decoder of a track: the stretch of its file that a cue entry names, or the whole file.
AudioResult<std::unique_ptr<core::AudioDecoder>> open_track_decoder(
    const std::string& path, std::optional<std::uint64_t> cue_start_ms,
    std::optional<std::uint64_t> cue_end_ms) {
    // The start decides: an end given without a start is ignored and the whole file is opened.
    if (!cue_start_ms) {
        return decoder::open_decoder(path);
    }
    const Duration start = Duration::from_millis(*cue_start_ms);
    const std::optional<Duration> end =
        cue_end_ms ? std::optional(Duration::from_millis(*cue_end_ms)) : std::nullopt;
    KLOG_INFO(kTarget, "[ENGINE DIAG] Using CUE decoder: start={}, end={}", duration_text(start),
              optional_duration(end));
    auto inner = decoder::open_decoder(path);
    KESTU_TRY(inner);
    return decoder::CueDecoder::create(std::move(*inner), start, end);
}

// ---- Threads -----------------------------------------------------------------------------------

// An operating-system thread with a stack of a chosen size, which std::thread cannot give.
class NativeThread {
  public:
    // Runs `body` on a new thread; a detached one cannot be joined. The error is the system's.
    template <class F>
    static std::expected<NativeThread, std::string> spawn(F body, bool detached) {
        // On the heap, because the new thread may first run after this function has returned.
        // Until the thread exists the unique_ptr still owns the body, so a failed creation frees
        // it.
        auto owned = std::make_unique<F>(std::move(body));
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, kThreadStackBytes);
        // Set before creation, so that there is no moment at which the thread is joinable with
        // nobody to join it.
        if (detached) {
            pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        }
        pthread_t id{};
        const int created = pthread_create(&id, &attributes, &run<F>, owned.get());
        pthread_attr_destroy(&attributes);
        // pthread_create returns the error number itself and does not set errno.
        if (created != 0) {
            return std::unexpected(platform::errno_text(created));
        }
        // The thread may already have run and deleted the body by now; release() only forgets the
        // pointer and does not touch the object.
        owned.release();  // the thread owns it now
        return NativeThread(id, !detached);
    }

    // The source stops being joinable, so exactly one object is left to join or detach the thread.
    NativeThread(NativeThread&& other) noexcept
        : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}
    NativeThread& operator=(NativeThread&&) = delete;
    NativeThread(const NativeThread&) = delete;
    NativeThread& operator=(const NativeThread&) = delete;
    ~NativeThread() {
        // Not joined: let it run out on its own rather than leak its resources.
        if (joinable_) {
            pthread_detach(id_);
        }
    }

    // Blocks until the body has returned. A second call does nothing, because joining the same
    // pthread twice is undefined.
    void join() {
        if (joinable_) {
            pthread_join(id_, nullptr);
            joinable_ = false;
        }
    }

  private:
    NativeThread(pthread_t id, bool joinable) : id_(id), joinable_(joinable) {}

    // Takes the body over from spawn() and destroys it, captures included, before the thread ends.
    // A join therefore also waits for the release of whatever the body captured.
    template <class F>
    static void* run(void* argument) {
        std::unique_ptr<F> body(static_cast<F*>(argument));
        (*body)();
        return nullptr;
    }

    pthread_t id_;
    // True while this object still has to join or detach the thread; false for a detached, joined
    // or moved-from one.
    bool joinable_;
};

// The presence of a seed is tested, not its value, so 0 is a seed like any other.
PlayQueue make_queue(const std::optional<std::uint64_t>& seed) {
    return seed ? PlayQueue(*seed) : PlayQueue();
}

}  // namespace

// Defined here so that the pthread wrapper stays out of the header. The engine holds it by
// pointer, and a null pointer means that no audio thread is left to join.
struct AudioEngine::AudioThread {
    NativeThread thread;
};

// ---- AudioEngine: creation and release ---------------------------------------------------------

AudioEngine::AudioEngine(std::shared_ptr<StatusSlot> status, EngineOptions options,
                         std::function<void()> wake)
    : status_(std::move(status)),
      options_(std::move(options)),
      wake_(wake ? std::move(wake) : std::function<void()>([] {})),
      shared_(std::make_shared<PlaybackShared>()),
      queue_(make_queue(options_.shuffle_seed)) {
    // One call is enough: tracks come and go, but the same shared object is reused from one start
    // to the next.
    status_->follow_playback(shared_);
}

// The joined thread may call wake_ up to its last moment, so whatever wake_ refers to has to
// outlive the engine.
AudioEngine::~AudioEngine() {
    stop_audio_thread();
}

// ---- Track start and stop ----------------------------------------------------------------------

AudioResult<void> AudioEngine::play_track(const std::string& path,
                                          std::optional<std::uint64_t> cue_start_ms,
                                          std::optional<std::uint64_t> cue_end_ms) {
    KLOG_INFO(
        kTarget, "[ENGINE DIAG] play_track() called with path: {}, cue_start: {}, cue_end: {}",
        base::quote_for_log(path), optional_number(cue_start_ms), optional_number(cue_end_ms));
    // The old track is stopped before the new one is tried, so a path that cannot be opened still
    // ends what was playing.
    stop_audio_thread();
    return start_track(path, cue_start_ms, cue_end_ms);
}

// Leaves the queue and the title, artist, album and artwork alone; clients set those through their
// own commands.
AudioResult<void> AudioEngine::play_file(const std::string& path) {
    KLOG_INFO(kTarget, "[ENGINE DIAG] play_file() called with path: {}", base::quote_for_log(path));
    stop_audio_thread();
    return start_track(path, std::nullopt, std::nullopt);
}

// The track start after the previous audio thread has been joined.
AudioResult<void> AudioEngine::start_track(const std::string& path,
                                           std::optional<std::uint64_t> cue_start_ms,
                                           std::optional<std::uint64_t> cue_end_ms) {
    // Cleared after the join, so the old thread's ending is never taken for the new one's.
    shared_->finished_flag.exchange(false);
    shared_->failure.set(std::nullopt);
    // Loading holds only within this call: the failing returns go through fail_start() to Stopped,
    // the good one sets Playing.
    state_ = PlaybackState::Loading;
    current_path_ = path;
    KLOG_INFO(kTarget, "[ENGINE DIAG] Opening decoder...");

    auto opened = open_track_decoder(path, cue_start_ms, cue_end_ms);
    if (!opened) {
        KLOG_ERROR(kTarget, "[ENGINE DIAG] Failed to open {}: {}",
                   cue_start_ms ? "CUE decoder" : "decoder", opened.error().text());
        // Has to come before the return, which moves the error away.
        fail_start(opened.error());
        return std::unexpected(std::move(opened.error()));
    }
    KLOG_INFO(kTarget, "[ENGINE DIAG] {} opened successfully",
              cue_start_ms ? "CUE decoder" : "Decoder");
    std::unique_ptr<core::AudioDecoder> source = std::move(*opened);

    // A copy, because the decoder moves to the audio thread below and may be released there before
    // this function ends. For the same reason nothing reads `format` after that move.
    const core::AudioSpec spec = source->spec();
    const core::TrackFormat& format = source->format();
    const std::uint8_t bits = core::BitDepth::bits(spec.bit_depth);
    const std::uint8_t channels = core::ChannelLayout::channel_count(spec.layout, spec.channels);
    KLOG_INFO(kTarget,
              "[ENGINE DIAG] Track info: codec={}, sample_rate={}Hz, bit_depth={}, channels={}, "
              "duration={}",
              format.codec, spec.sample_rate, bits, channels, optional_duration(format.duration));
    track_format_summary_ = {format.codec, spec.sample_rate, bits, channels};
    // Written before the thread exists; afterwards it could overwrite a position the thread had
    // already published.
    shared_->track_timing.set({format.duration, Duration::zero()});

    // Retuned to the track's rate, and cleared so that nothing of the previous track (or a value
    // that went non-finite) rings into this one.
    const double rate = double(spec.sample_rate);
    shared_->equaliser.with([&](dsp::ParametricEq& eq) {
        eq.retune(rate);
        eq.clear_memory();
    });
    shared_->crossfeed.with([&](dsp::Crossfeed& crossfeed) {
        crossfeed.retune(rate);
        crossfeed.clear_memory();
    });

    KLOG_INFO(kTarget, "[ENGINE DIAG] Spawning audio thread...");
    // The values follow the order of AudioTrack's fields. The output configuration is copied, so a
    // later change does not reach this track.
    AudioTrack track{
        std::move(source),   spec, output_config_, shared_, options_.audio, options_.scheduler,
        options_.pause_wait, wake_};
    // The closure is mutable because it moves the track out of its own capture, so it can run only
    // once. The final false makes the thread joinable, which stop_audio_thread() relies on.
    auto thread = NativeThread::spawn(
        [track = std::move(track)]() mutable { audio_thread_entry(std::move(track)); }, false);
    // After a failed spawn the closure is already destroyed, and the decoder inside it too.
    if (!thread) {
        KLOG_ERROR(kTarget, "[ENGINE DIAG] Failed to spawn audio thread: {}", thread.error());
        AudioError error =
            AudioError::playback(fmt::format("Failed to start audio thread: {}", thread.error()));
        fail_start(error);
        return std::unexpected(std::move(error));
    }
    audio_thread_ = std::make_unique<AudioThread>(AudioThread{std::move(*thread)});
    // The thread may have ended already, but the engine takes note of that only in a later wake-up
    // or GetStatus, so it cannot be undone by this assignment.
    state_ = PlaybackState::Playing;
    // Only a start that worked clears the last error; stop() leaves it in the status.
    playback_error_.reset();
    KLOG_INFO(kTarget, "[ENGINE DIAG] Audio thread spawned, state=Playing");
    return {};
}

// A failed start leaves nothing of the previous track but the path that failed, and the
// reason in the status until the next track starts: a queue that stops at a track that cannot
// start says why.
void AudioEngine::fail_start(const AudioError& error) {
    playback_error_ = error.text();
    state_ = PlaybackState::Stopped;
    track_format_summary_ = {};
    shared_->track_timing.set({});
    shared_->output_info.set(std::nullopt);
}

// Raises the stop flag, waits for the thread, then resets what the thread was reading. The engine
// thread handles no other command during the wait. Without a running thread only the flags and the
// seek are reset, so repeated calls do no harm.
void AudioEngine::stop_audio_thread() {
    shared_->stop_flag.exchange(true);
    // Moving the pointer out leaves audio_thread_ empty, so a later call finds nothing to join.
    if (auto running = std::move(audio_thread_)) {
        running->thread.join();
    }
    // Lowered after the join, so that the next thread starts neither stopped, paused nor with an
    // old seek.
    shared_->stop_flag.exchange(false);
    shared_->pause_flag.exchange(false);
    // The request and its flag change under one lock, so whoever holds the lock finds the two in
    // agreement.
    shared_->seek_request.with([&](std::optional<Duration>& pending) {
        pending.reset();
        shared_->seek_pending.store(false);
    });
}

// The queue is left as it is, so a later play() can start again from its current entry.
void AudioEngine::stop() {
    stop_audio_thread();
    state_ = PlaybackState::Stopped;
    // A track that ended just before the stop must not start the next one by itself.
    shared_->finished_flag.exchange(false);
    shared_->failure.set(std::nullopt);
    shared_->track_timing.set({});
    current_path_.reset();
    current_title_.reset();
    current_artist_.reset();
    current_album_.reset();
    current_artwork_.reset();
    track_format_summary_ = {};
    shared_->output_info.set(std::nullopt);
}

AudioResult<void> AudioEngine::play() {
    KLOG_INFO(kTarget, "[ENGINE DIAG] play() called, current state={}",
              playback_state_name(state_));
    switch (state_) {
        case PlaybackState::Paused:
            KLOG_INFO(kTarget, "[ENGINE DIAG] Resuming from paused state");
            // A paused audio thread is still there with its decoder and output, so lowering the
            // flag is enough and nothing is reopened.
            shared_->pause_flag.exchange(false);
            state_ = PlaybackState::Playing;
            return {};
        case PlaybackState::Playing:
        case PlaybackState::Loading:
            KLOG_INFO(kTarget, "[ENGINE DIAG] play() called in state {}, ignoring",
                      playback_state_name(state_));
            return {};
        case PlaybackState::Stopped:
            break;
    }
    KLOG_INFO(kTarget, "[ENGINE DIAG] Starting from stopped state");
    if (const QueueTrack* current = queue_.current()) {
        // Copied, so that the start does not depend on a pointer into the queue.
        const QueueTrack entry = *current;
        KLOG_INFO(kTarget, "[ENGINE DIAG] Playing current queue item: {}",
                  base::quote_for_log(entry.path));
        return play_track(entry.path, entry.cue_start_ms, entry.cue_end_ms);
    }
    // Tried only when the queue has no current entry.
    if (const QueueTrack* next = queue_.next()) {
        const QueueTrack entry = *next;
        KLOG_INFO(kTarget, "[ENGINE DIAG] Playing next queue item: {}",
                  base::quote_for_log(entry.path));
        return play_track(entry.path, entry.cue_start_ms, entry.cue_end_ms);
    }
    // Having nothing to play counts as success: the state stays Stopped, and the log alone tells
    // of it.
    KLOG_WARN(kTarget, "[ENGINE DIAG] No track in queue to play!");
    return {};
}

// Acts only while Playing, so a second pause cannot move the position already frozen.
void AudioEngine::pause() {
    if (state_ == PlaybackState::Playing) {
        // Under the position's lock: the audio thread publishes a position only while it sees
        // the flag clear under that lock, so the position shown at the pause stays.
        shared_->track_timing.with([&](TrackTiming& timing) {
            shared_->pause_flag.exchange(true);
            timing.stand_still();  // what is heard at the pause
        });
        state_ = PlaybackState::Paused;
    }
}

// Replaces all three texts together: a call with only a title clears the previous artist and
// album.
void AudioEngine::set_track_metadata(std::optional<std::string> title,
                                     std::optional<std::string> artist,
                                     std::optional<std::string> album) {
    current_title_ = std::move(title);
    current_artist_ = std::move(artist);
    current_album_ = std::move(album);
}

// The entry's texts describe the track from now on (a later SetTrackMetadata still overrides).
AudioResult<void> AudioEngine::start_entry(QueueTrack entry) {
    // The entry is this function's own copy, so the queue keeps its texts. Only artwork and texts
    // are moved out; the path and cue marks are still whole for play_track(). As this happens
    // before the start, a track that fails to start also shows its own texts.
    current_artwork_ = std::move(entry.artwork_path);
    set_track_metadata(std::move(entry.title), std::move(entry.artist), std::move(entry.album));
    return play_track(entry.path, entry.cue_start_ms, entry.cue_end_ms);
}

// ---- The audio thread's end --------------------------------------------------------------------

bool AudioEngine::handle_audio_thread_end() {
    // Both the wake-up and GetStatus come here. The failure and the flag are taken and cleared in
    // one step each, so whichever caller is first handles the event and the other finds nothing.
    bool handled = false;
    auto failure = shared_->failure.with(
        [](std::optional<std::string>& text) { return std::exchange(text, std::nullopt); });
    if (failure) {
        handle_audio_failure(*failure);
        handled = true;
    }
    if (shared_->finished_flag.exchange(false)) {
        handle_track_ended();
        handled = true;
    }
    return handled;
}

// The ended thread has yet to be joined; start_entry() and stop() both do it through
// stop_audio_thread().
void AudioEngine::handle_track_ended() {
    const auto finish = [this] {
        KLOG_INFO(kTarget, "[ENGINE] Queue finished, stopping playback");
        stop();
    };
    // Starts out as success, so the branches that only stop do not log an error.
    AudioResult<void> result;
    // Repeat One asks for current() and not next(), so the queue is not advanced.
    if (queue_.repeat_mode() == RepeatMode::One) {
        if (const QueueTrack* current = queue_.current()) {
            KLOG_INFO(kTarget, "[ENGINE] Repeat One: replaying current track");
            result = start_entry(*current);
        } else {
            finish();  // nothing to replay, and nothing plays any more
        }
    } else if (const QueueTrack* next = queue_.next()) {
        KLOG_INFO(kTarget, "[ENGINE] Playing next track in queue");
        result = start_entry(*next);
    } else {
        finish();
    }
    // A track that cannot start is not skipped: fail_start() has already stopped playback and kept
    // the reason. No command is waiting for a reply here, so the error is only logged.
    if (!result) {
        KLOG_ERROR(kTarget, "[ENGINE] Error handling track ended: {}", result.error().text());
    }
}

// Unlike stop(), this keeps the path, texts, format and timing, so the status still shows which
// track failed. The levels are reset because no thread is left to refresh them.
void AudioEngine::handle_audio_failure(const std::string& error) {
    KLOG_ERROR(kTarget, "[ENGINE] Audio thread failed, stopping playback: {}", error);
    playback_error_ = error;
    stop_audio_thread();
    state_ = PlaybackState::Stopped;
    shared_->output_info.set(std::nullopt);
    shared_->levels.set({});
}

// A wake-up can come too late. If a Stop runs between the track's end and its wake-up, stop() has
// already cleared the flag, so nothing is handled or published here.
void AudioEngine::on_audio_thread_ended() {
    if (handle_audio_thread_end()) {
        publish();
    }
}

// ---- Status ------------------------------------------------------------------------------------

EngineStatus AudioEngine::build_status() const {
    // Queue, state and texts belong to the engine thread and agree with each other. The values
    // from shared_ are read one after another while the audio thread may be running, so they can
    // stem from slightly different moments.
    EngineStatus status;
    const dsp::Levels levels = shared_->levels.get();
    status.level_left = levels.left;
    status.level_right = levels.right;
    if (auto info = shared_->output_info.get()) {
        status.show_output(std::move(*info));
    }
    status.current_title = current_title_;
    status.current_artist = current_artist_;
    status.current_album = current_album_;

    if (const QueueTrack* current = queue_.current()) {
        status.current_cue_start_ms = current->cue_start_ms;
        status.current_cue_end_ms = current->cue_end_ms;
    }
    status.queue.reserve(queue_.size());
    for (const QueueTrack& track : queue_.tracks()) {
        status.queue.push_back(QueueItem::from(track));
    }
    // Without a current entry the field keeps its default.
    if (auto index = queue_.current_index()) {
        status.current_index = *index;
    }
    status.queue_length = queue_.size();

    // Read once, so that duration and position come from the same timing.
    const TrackTiming timing = shared_->track_timing.get();
    status.duration = timing.duration;
    status.position = timing.now();
    status.volume = shared_->volume.load();
    status.current_path = current_path_;
    status.current_artwork_path = current_artwork_;

    // Assigns only the base part of the status, which sets all the format fields together.
    static_cast<TrackFormatSummary&>(status) = track_format_summary_;
    status.state = state_;
    status.shuffle = queue_.shuffle();
    status.repeat_mode = queue_.repeat_mode();
    status.eq_enabled = shared_->eq_enabled.load();
    status.crossfeed_enabled = shared_->crossfeed_enabled.load();
    status.playback_error = playback_error_;
    status.crossfeed_preset =
        shared_->crossfeed.read([](const dsp::Crossfeed& crossfeed) { return crossfeed.preset(); });
    return status;
}

// Rebuilds the whole status, with a copy of each queue entry, so its cost grows with the length of
// the queue.
void AudioEngine::publish() {
    status_->publish(build_status());
}

// ---- Commands ----------------------------------------------------------------------------------

bool AudioEngine::execute(EngineCommand command) {
    // The payload arrives as a mutable reference, so a handler can move strings and tracks out of
    // it. A command type without a matching handle() does not compile. The result says whether the
    // loop goes on.
    return std::visit([this](auto& payload) { return handle(payload); }, command);
}

// The status is published before the reply, here and in the other handlers that reply, so a caller
// that reads it after the reply sees the effect of its command.
bool AudioEngine::handle(command::PlayFile& c) {
    const CommandResult result = to_reply(play_file(c.path));
    publish();
    c.reply.send(result);
    return true;
}

bool AudioEngine::handle(command::Play& c) {
    KLOG_INFO(kHandleTarget, "[HANDLE DIAG] Received Play command");
    const CommandResult result = to_reply(play());
    if (!result) {
        KLOG_ERROR(kHandleTarget, "[HANDLE DIAG] engine.play() returned error: {}", result.error());
    } else {
        KLOG_INFO(kHandleTarget, "[HANDLE DIAG] engine.play() succeeded");
    }
    publish();
    c.reply.send(result);
    return true;
}

// Replies with success even when nothing was playing.
bool AudioEngine::handle(command::Pause& c) {
    pause();
    publish();
    c.reply.send({});
    return true;
}

bool AudioEngine::handle(command::Stop& c) {
    stop();
    publish();
    c.reply.send({});
    return true;
}

// Past the end of the queue this stops playback, and that is a success for the caller.
bool AudioEngine::handle(command::Next& c) {
    CommandResult result;
    if (const QueueTrack* next = queue_.next()) {
        result = to_reply(start_entry(*next));
    } else {
        stop();
    }
    publish();
    c.reply.send(result);
    return true;
}

// Without a previous entry the current track simply plays on, where Next would stop.
bool AudioEngine::handle(command::Previous& c) {
    CommandResult result;
    if (const QueueTrack* previous = queue_.previous()) {
        result = to_reply(start_entry(*previous));
    }
    publish();
    c.reply.send(result);
    return true;
}

bool AudioEngine::handle(command::Seek& c) {
    // While stopped, a seek is dropped and not kept for the next start; the reply is a success all
    // the same.
    if (state_ == PlaybackState::Paused || state_ == PlaybackState::Playing) {
        // The position shows the target at once, so that the status published below (which a
        // caller reads after the reply) is the seek's; the audio thread leaves it alone until it
        // has carried the seek out.
        shared_->seek_request.with([&](std::optional<Duration>& pending) {
            // The latest request wins: a seek to 30 s followed by one to 90 s, before the first is
            // picked up, leaves only 90 s.
            pending = c.position;
            shared_->seek_pending.store(true);
            // The timing lock is taken inside the seek lock. Code that needs both has to keep this
            // order, or two threads could wait for each other for ever.
            shared_->track_timing.with([&](TrackTiming& timing) { timing.stand_at(c.position); });
        });
        KLOG_DEBUG(kTarget, "Seek requested to {}", duration_text(c.position));
    }
    publish();
    c.reply.send({});
    return true;
}

bool AudioEngine::handle(command::TogglePlayPause& c) {
    CommandResult result;
    // play() serves both cases: it resumes when Paused and starts from the queue when Stopped, and
    // only the latter can fail. Loading is left alone.
    switch (state_) {
        case PlaybackState::Stopped:
        case PlaybackState::Paused:
            result = to_reply(play());
            break;
        case PlaybackState::Playing:
            pause();
            break;
        case PlaybackState::Loading:
            break;
    }
    publish();
    c.reply.send(result);
    return true;
}

bool AudioEngine::handle(command::SetVolume& c) {
    // A NaN would reach every client's status; the volume stays as it was.
    if (!std::isnan(c.volume)) {
        // The status reads this stored value back, so clients see what applied_volume() made of
        // their request. There is no reply.
        shared_->volume.store(applied_volume(c.volume));
    }
    publish();
    return true;
}

// Nothing is published, since build_status() takes nothing from output_config_.
bool AudioEngine::handle(command::SetOutputConfig& c) {
    // A running audio thread keeps its output; the next track start uses this.
    output_config_ = std::move(c.config);
    return true;
}

// A pending end of track is dealt with first, so the answer does not show an ended track as
// playing. This can start the next track, and the caller then waits while its decoder is opened.
bool AudioEngine::handle(command::GetStatus& c) {
    handle_audio_thread_end();
    // One snapshot serves both, so the published status and the reply agree; it is moved only
    // after publishing.
    EngineStatus status = build_status();
    status_->publish(status);
    c.reply.send(std::move(status));
    return true;
}

bool AudioEngine::handle(command::AddToQueue& c) {
    KLOG_INFO(kHandleTarget, "[HANDLE DIAG] QueueAdd: {}, play_next={}",
              base::quote_for_log(c.track.path), c.play_next);
    // Moves the track away, so the log line with its path has to come before.
    queue_.add(std::move(c.track), c.play_next);
    KLOG_INFO(kHandleTarget, "[HANDLE DIAG] Queue length after add: {}", queue_.size());
    publish();
    return true;
}

// Only the queue changes: the playing track goes on to its end, and handle_track_ended() then
// finds nothing to follow unless entries were added meanwhile.
bool AudioEngine::handle(command::ClearQueue&) {
    queue_.clear();
    publish();
    return true;
}

// Removing the entry that is playing does not stop its audio thread.
bool AudioEngine::handle(command::RemoveFromQueue& c) {
    const bool removed = queue_.remove(c.index);
    publish();
    c.reply.send(removed);
    return true;
}

// With three entries the indexes 0 to 2 start a track; 3 fails the size check, changes nothing and
// is answered with success.
bool AudioEngine::handle(command::PlayIndex& c) {
    CommandResult result;
    if (c.index < queue_.size()) {
        if (const QueueTrack* entry = queue_.jump_to(c.index)) {
            result = to_reply(start_entry(*entry));
        }
    }
    publish();
    c.reply.send(result);
    return true;
}

bool AudioEngine::handle(command::MoveInQueue& c) {
    const bool moved = queue_.move_entry(c.from, c.to);
    publish();
    c.reply.send(moved);
    return true;
}

bool AudioEngine::handle(command::SetEqBandGain& c) {
    shared_->equaliser.with([&](dsp::ParametricEq& eq) {
        // A band out of range is ignored without notice, as this command has no reply.
        if (c.band < dsp::ParametricEq::kBandCount) {
            eq.set_band_gain(c.band, c.gain_db);
        }
    });
    return true;
}

bool AudioEngine::handle(command::SetEqEnabled& c) {
    shared_->equaliser.with([&](dsp::ParametricEq& eq) {
        // The command carries the bypass, the opposite of the enabled flag: bypass true stores
        // eq_enabled false. Both are set under the equaliser's lock so that they change together.
        eq.set_bypass(c.bypass);
        shared_->eq_enabled.store(!c.bypass);
    });
    return true;
}

bool AudioEngine::handle(command::SetCrossfeedEnabled& c) {
    shared_->crossfeed.with([&](dsp::Crossfeed& crossfeed) {
        crossfeed.set_bypass(c.bypass);
        shared_->crossfeed_enabled.store(!c.bypass);
    });
    return true;
}

bool AudioEngine::handle(command::SetCrossfeedPreset& c) {
    shared_->crossfeed.with([&](dsp::Crossfeed& crossfeed) { crossfeed.set_preset(c.preset); });
    return true;
}

// Both values go in under one lock, so no other holder of it meets a new cutoff with the old feed.
bool AudioEngine::handle(command::SetCrossfeedCustom& c) {
    shared_->crossfeed.with(
        [&](dsp::Crossfeed& crossfeed) { crossfeed.set_custom(c.cutoff_hz, c.feed_db); });
    return true;
}

// The mode is consulted when a track ends, so a change made during a track already counts for that
// track's end.
bool AudioEngine::handle(command::SetRepeatMode& c) {
    queue_.set_repeat_mode(c.mode);
    publish();
    return true;
}

bool AudioEngine::handle(command::SetShuffle& c) {
    queue_.set_shuffle(c.enabled);
    publish();
    return true;
}

// These texts last until the next queue entry starts or playback stops, as both replace them.
bool AudioEngine::handle(command::SetTrackMetadata& c) {
    set_track_metadata(std::move(c.title), std::move(c.artist), std::move(c.album));
    publish();
    return true;
}

bool AudioEngine::handle(command::SetArtwork& c) {
    current_artwork_ = std::move(c.path);
    publish();
    return true;
}

// The one handler that returns false, which ends the command loop. The audio thread is joined here
// already, so the engine's destructor finds none.
bool AudioEngine::handle(command::Shutdown&) {
    stop();
    return false;
}

// ---- The engine thread -------------------------------------------------------------------------

namespace {

// Takes its arguments by reference, so the caller has to keep them alive until the coroutine ends.
// Wake-ups can run only while it is suspended waiting for a command, never in the middle of one.
asio::awaitable<void> command_loop(base::Receiver<EngineCommand>& receiver, AudioEngine& engine,
                                   bool& running) {
    for (;;) {
        std::optional<EngineCommand> command = co_await receiver.async_recv();
        // An empty result ends the loop just as Shutdown does.
        if (!command || !engine.execute(std::move(*command))) {
            break;
        }
    }
    // From here on a wake-up still waiting in the runtime does nothing, so it cannot start another
    // track after the end.
    running = false;
}

// Called when the coroutine completes, with a null pointer after a normal end. An exception thrown
// by a command ends the loop and is logged here.
void report_loop_failure(std::exception_ptr error) {
    if (!error) {
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        KLOG_ERROR(kTarget, "[ENGINE] Command loop failed: {}", failure.what());
    } catch (...) {
        KLOG_ERROR(kTarget, "[ENGINE] Command loop failed");
    }
}

}  // namespace

void run_engine_thread(base::Receiver<EngineCommand> receiver, std::shared_ptr<StatusSlot> status,
                       EngineOptions options) {
    // Engine thread only. The wake-ups of audio threads run here too, between two commands, and
    // only while the loop runs.
    bool running = true;
    // The engine needs the wake-up function in its constructor, so the function refers to this
    // pointer, which is filled in once the engine exists.
    AudioEngine* engine_running = nullptr;
    // Declared before the engine: audio threads may still post wake-ups until the engine's
    // release has joined the last of them.
    asio::io_context runtime(1);
    // Called on the audio threads, where it only posts. The flag and the pointer are read inside
    // the posted handler, on the engine thread, and so need no lock.
    const auto wake = [executor = runtime.get_executor(), &running, &engine_running] {
        asio::post(executor, [&running, &engine_running] {
            if (running && engine_running != nullptr) {
                engine_running->on_audio_thread_ended();
            }
        });
    };
    try {
        AudioEngine engine(std::move(status), std::move(options), wake);
        engine_running = &engine;
        asio::co_spawn(runtime, command_loop(receiver, engine, running), report_loop_failure);
        // Occupies the engine thread until the command loop has ended and no posted work is left.
        runtime.run();
        // Needed when the loop ended by an exception, which skips the same assignment in
        // command_loop.
        running = false;
        engine_running = nullptr;
        // The engine goes here: its release stops and joins the audio thread.
    } catch (const std::exception& error) {
        KLOG_ERROR(kTarget, "[ENGINE] Engine thread failed: {}", error.what());
    }
    // Then the runtime, and last the receiver: commands still queued are released unanswered.
}

std::expected<EngineHandle, std::string> start_engine(EngineOptions options) {
    auto channel = base::make_unbounded_channel<EngineCommand>();
    auto status = std::make_shared<StatusSlot>();
    // The status slot is copied into the closure, so the engine and the returned handle share one
    // slot.
    auto body = [receiver = std::move(channel.second), status,
                 options = std::move(options)]() mutable {
        run_engine_thread(std::move(receiver), std::move(status), std::move(options));
    };
    // Detached, as nobody joins the engine thread. Success means only that the thread was created;
    // an exception from the engine's construction comes later and goes to the log.
    auto thread = NativeThread::spawn(std::move(body), true);
    if (!thread) {
        return std::unexpected(fmt::format("Failed to spawn engine thread: {}", thread.error()));
    }
    return EngineHandle(std::move(channel.first), std::move(status));
}

}  // namespace kestu::engine
