#pragma once

// The playback engine: AudioEngine (the play queue, the playback state and everything it shares
// with the audio thread), the command loop on the engine thread, and the engine start.
//
// The engine thread carries out one command at a time, in arrival order, each to its end; after
// most commands it publishes a fresh EngineStatus, always before it answers, so a caller that
// reads the status after its reply sees its own change. Each track plays on an audio thread of
// its own that owns the decoder and the output. When that thread ends by itself (the track played
// to its end, or it failed) it wakes the engine thread, which then advances the queue or stops;
// a GetStatus request does the same should it come first.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.hpp"
#include "core/audio_error.hpp"
#include "engine/handle.hpp"
#include "engine/queue.hpp"
#include "engine/state.hpp"
#include "engine/status.hpp"
#include "output/output.hpp"
#include "platform/thread_priority.hpp"

namespace kestu::engine {

// What the engine uses of the system; tests put virtual devices and their own clocks here.
struct EngineOptions {
    // Where outputs find their devices and how a shared-mode write waits for room.
    output::AudioSystem audio = output::AudioSystem::system();
    // The real-time scheduling of the audio thread; null: the system's.
    platform::ThreadScheduler* scheduler = nullptr;
    // The paused audio thread's wait between two looks at its flags.
    std::function<void()> pause_wait = [] { std::this_thread::sleep_for(kPausePoll); };
    // A fixed seed repeats the shuffle orders; absent: drawn from the system's entropy source.
    std::optional<std::uint64_t> shuffle_seed;

    static constexpr auto kPausePoll = std::chrono::milliseconds(10);
};

// The engine's whole state. It lives on the engine thread (or a test's thread) and is used by it
// alone; only PlaybackShared is shared with the audio thread.
class AudioEngine {
  public:
    // `wake` is called on the audio thread when it ends by itself; it should make the owner call
    // on_audio_thread_ended() on the engine's thread (it may do nothing: GetStatus still
    // advances).
    AudioEngine(std::shared_ptr<StatusSlot> status, EngineOptions options,
                std::function<void()> wake);
    // Stops and joins the audio thread first.
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Carries out one command: its effect, the status publication (for the kinds that publish),
    // then the reply. False after Shutdown: the loop ends.
    bool execute(EngineCommand command);

    // After the audio thread has ended by itself: a finished track is followed by the next entry
    // (or replayed, or playback stops), a failed one stops playback; the status is then
    // published. Nothing when neither happened (already handled, or a command came first).
    void on_audio_thread_ended();

    // A complete new snapshot.
    EngineStatus build_status() const;

  private:
    struct AudioThread;

    // Track start and stop.
    core::AudioResult<void> play_track(const std::string& path,
                                       std::optional<std::uint64_t> cue_start_ms,
                                       std::optional<std::uint64_t> cue_end_ms);
    core::AudioResult<void> play_file(const std::string& path);
    core::AudioResult<void> start_track(const std::string& path,
                                        std::optional<std::uint64_t> cue_start_ms,
                                        std::optional<std::uint64_t> cue_end_ms);
    void fail_start(const core::AudioError& error);
    void stop_audio_thread();
    void stop();
    core::AudioResult<void> play();
    void set_track_metadata(std::optional<std::string> title, std::optional<std::string> artist,
                            std::optional<std::string> album);
    // Next, Previous and PlayIndex once the queue has made `entry` current.
    core::AudioResult<void> start_entry(QueueTrack entry);
    void pause();

    // The audio thread's outcomes; true when there was one to handle.
    bool handle_audio_thread_end();
    void handle_track_ended();
    void handle_audio_failure(const std::string& error);

    void publish();

    // One handler per kind; each publishes and replies as its kind does.
    bool handle(command::PlayFile& c);
    bool handle(command::Play& c);
    bool handle(command::Pause& c);
    bool handle(command::Stop& c);
    bool handle(command::Next& c);
    bool handle(command::Previous& c);
    bool handle(command::Seek& c);
    bool handle(command::TogglePlayPause& c);
    bool handle(command::SetVolume& c);
    bool handle(command::SetOutputConfig& c);
    bool handle(command::GetStatus& c);
    bool handle(command::AddToQueue& c);
    bool handle(command::ClearQueue& c);
    bool handle(command::RemoveFromQueue& c);
    bool handle(command::PlayIndex& c);
    bool handle(command::MoveInQueue& c);
    bool handle(command::SetEqBandGain& c);
    bool handle(command::SetEqEnabled& c);
    bool handle(command::SetCrossfeedEnabled& c);
    bool handle(command::SetCrossfeedPreset& c);
    bool handle(command::SetCrossfeedCustom& c);
    bool handle(command::SetRepeatMode& c);
    bool handle(command::SetShuffle& c);
    bool handle(command::SetTrackMetadata& c);
    bool handle(command::SetArtwork& c);
    bool handle(command::Shutdown& c);

    std::shared_ptr<StatusSlot> status_;
    EngineOptions options_;
    std::function<void()> wake_;
    std::shared_ptr<PlaybackShared> shared_;

    PlayQueue queue_;
    PlaybackState state_ = PlaybackState::Stopped;
    TrackFormatSummary track_format_summary_;
    output::OutputConfig output_config_;
    std::optional<std::string> current_path_;
    std::optional<std::string> current_title_;
    std::optional<std::string> current_artist_;
    std::optional<std::string> current_album_;
    std::optional<std::string> current_artwork_;
    std::optional<std::string> playback_error_;
    std::unique_ptr<AudioThread> audio_thread_;
};

// The engine thread's body: builds the AudioEngine, runs the command loop on a single-threaded
// runtime until Shutdown or until the channel is closed and empty, then releases the engine
// (which stops the audio thread) and finally the receiver, whose queued commands go unanswered.
void run_engine_thread(base::Receiver<EngineCommand> receiver, std::shared_ptr<StatusSlot> status,
                       EngineOptions options = {});

// Creates the engine channel and the status slot (holding the initial snapshot), starts the
// engine thread (2 MiB stack, never joined) and answers the first handle. The error says why the
// thread could not be started.
std::expected<EngineHandle, std::string> start_engine(EngineOptions options = {});

}  // namespace kestu::engine
