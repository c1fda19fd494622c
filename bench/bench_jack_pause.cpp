// JACK mode across a pause, as a listener hears it: the engine plays a 6 s track whose every
// frame is marked, the user pauses after 1.5 s and resumes 2 s later, and a JACK client of this
// program taps the output ports. It prints how far into the track the music resumed from where it
// was last heard (goal: within 20 ms), and how far the position the status shows moved while
// paused. Run beside a JACK server: jackd (any driver) or PipeWire through pw-jack.
//
//   bench_jack_pause [RUNS]

#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "platform/testing/jack_listener.hpp"

namespace {

using namespace std::chrono_literals;
using kestu::platform::testing::Listener;

constexpr int kRate = 48000;
constexpr std::size_t kTrackFrames = 6 * kRate;

// Frame n carries (n + 1) / 2^22 on its right channel, exact in single precision.
float marker(std::size_t frame) {
    return float(double(frame + 1) / 4194304.0);
}
long frame_of(float value) {
    return std::lround(double(value) * 4194304.0) - 1;
}

bool write_track(const std::string& path) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        return false;
    }
    std::vector<float> samples(kTrackFrames * 2);
    for (std::size_t i = 0; i < kTrackFrames; ++i) {
        samples[2 * i] = 0.25f;
        samples[2 * i + 1] = marker(i);
    }
    const bool ok = sf_writef_float(file, samples.data(), kTrackFrames) == sf_count_t(kTrackFrames);
    sf_close(file);
    return ok;
}

double ms(double frames) {
    return frames * 1000.0 / kRate;
}

struct Run {
    double offset_ms = 0;  // resumed frame minus the frame after the last one heard
    double moved_ms = 0;   // the status position after the pause minus at the pause
    int other_jumps = 0;   // frames skipped away from the pause
    bool ok = false;
};

Run one_run(const kestu::engine::EngineHandle& engine, const std::string& track) {
    Run run;
    Listener listener(std::size_t(kRate) * 10);
    if (listener.client() == nullptr) {
        std::fprintf(stderr, "bench_jack_pause: no JACK server\n");
        return run;
    }
    kestu::engine::QueueTrack entry;
    entry.path = track;
    engine.clear_queue();
    engine.add_to_queue(std::move(entry), false);
    if (!engine.play()) {
        std::fprintf(stderr, "bench_jack_pause: play failed\n");
        return run;
    }
    std::string tapped = "not yet";
    for (int i = 0; i < 200 && !tapped.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        tapped = listener.tap_playback();
    }
    if (!tapped.empty() || !listener.wait_for(std::size_t(kRate) * 3 / 2)) {
        std::fprintf(stderr, "bench_jack_pause: heard nothing (%s)\n", tapped.c_str());
        return run;
    }
    (void)engine.pause();
    const auto at_pause = engine.status().position;
    std::this_thread::sleep_for(2s);
    const auto paused = engine.status().position;
    (void)engine.play();
    // The rest of the track and its silent tail.
    while (engine.status().state != kestu::engine::PlaybackState::Stopped) {
        std::this_thread::sleep_for(50ms);
    }
    listener.close();

    // The longest silence is the pause: the frame after it against the one after the last
    // frame before it. Jumps elsewhere (cycles the server dropped) are counted apart.
    const std::vector<float>& right = listener.right();
    const std::size_t heard = listener.heard();
    std::size_t gap_start = 0;
    std::size_t gap_length = 0;
    for (std::size_t i = 0; i < heard;) {
        std::size_t j = i;
        while (j < heard && right[j] == 0.0f) {
            ++j;
        }
        if (j - i > gap_length && i > 0 && j < heard) {
            gap_start = i;
            gap_length = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    long last = -1;
    for (std::size_t i = 0; i < heard; ++i) {
        if (right[i] == 0.0f) {
            continue;
        }
        const long frame = frame_of(right[i]);
        if (last >= 0 && frame != last + 1 && i != gap_start + gap_length) {
            ++run.other_jumps;
        }
        last = frame;
    }
    if (gap_length > 0) {
        run.offset_ms = ms(double(frame_of(right[gap_start + gap_length]) -
                                  frame_of(right[gap_start - 1]) - 1));
    }
    const std::size_t silent = gap_length;
    run.moved_ms =
        std::chrono::duration<double, std::milli>(paused.to_chrono() - at_pause.to_chrono())
            .count();
    run.ok = last == long(kTrackFrames) - 1 && silent > std::size_t(kRate);
    if (!run.ok) {
        std::fprintf(stderr, "bench_jack_pause: last frame heard %ld of %zu, %zu silent\n", last,
                     kTrackFrames, silent);
    }
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    char folder[] = "/tmp/kestu-bench-jack-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        return 1;
    }
    const std::string track = std::string(folder) + "/marked.wav";
    if (!write_track(track)) {
        std::fprintf(stderr, "bench_jack_pause: could not write %s\n", track.c_str());
        return 1;
    }
    auto started = kestu::engine::start_engine();
    if (!started) {
        std::fprintf(stderr, "bench_jack_pause: %s\n", started.error().c_str());
        return 1;
    }
    const kestu::engine::EngineHandle& engine = *started;
    engine.set_output_config({std::nullopt, 20, false, kestu::output::OutputBackend::Asio});

    int status = 0;
    for (int i = 0; i < runs; ++i) {
        const Run run = one_run(engine, track);
        std::printf("JACK pause 2 s, resume: resumed %+.1f ms from the last frame heard (goal: "
                    "within 20 ms); position moved %.1f ms while paused; %d skips elsewhere%s\n",
                    run.offset_ms, run.moved_ms, run.other_jumps,
                    run.ok ? "" : " [incomplete run]");
        std::fflush(stdout);
        status |= run.ok && std::fabs(run.offset_ms) <= 20.0 ? 0 : 1;
    }
    (void)engine.stop();
    std::remove(track.c_str());
    ::rmdir(folder);
    return status;
}
