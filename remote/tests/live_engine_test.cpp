// The player routes on the real engine, playing to a virtual device whose clock the test holds:
// the position the remote clients see while a track plays without the desktop window (nothing
// sends the engine a status request), and the answer of a seek.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/tests/engine_rig.hpp"
#include "engine/tests/stereo_wav.hpp"
#include "harness.hpp"

namespace kestu::remote {
namespace {

using testing::Client;
using testing::ServerRig;
using testing::TempFolder;

// Two seconds of a quiet 16-bit stereo tone at 44.1 kHz.
void write_wav(const std::filesystem::path& path) {
    constexpr std::uint32_t kRate = 44100;
    engine::testing::write_stereo_wav(path, kRate, 2 * kRate, [](std::size_t i) {
        const auto sample = static_cast<std::int16_t>((i % 100) * 10);
        return std::pair{sample, sample};
    });
}

std::uint64_t position_of(const testing::Response& answer) {
    return nlohmann::json::parse(answer.body)["data"]["position_ms"].get<std::uint64_t>();
}

TEST(LiveEngine, ThePlayingPositionMovesAndASeekAnswersItsTarget) {
    TempFolder dir;
    const auto track = dir.path() / "tone.wav";
    write_wav(track);
    engine::testing::AudioRig audio;
    audio.clock.let_run(0);  // the stream holds what it was given: the track cannot end
    engine::testing::EngineRun run(audio.options());
    ServerRig rig({}, {}, nullptr, std::nullopt, nullptr, run.handle());
    Client client(rig.port);
    auto events = rig.state->subscribe();

    run.handle().add_to_queue(engine::testing::entry(track.native()), false);
    ASSERT_TRUE(run.handle().play().has_value());
    ASSERT_TRUE(testing::eventually([&] { return audio.clock.holding(); }));
    // Only the audio thread has moved since the engine last published: the answer shows where.
    const auto playing = client.get("/api/player");
    EXPECT_EQ(nlohmann::json::parse(playing.body)["data"]["state"], "Playing");
    EXPECT_GT(position_of(playing), 0u);

    while (events.try_recv()) {
    }
    const auto sought = client.post_json("/api/player/seek", R"({"position_ms":300})");
    ASSERT_EQ(sought.status, 200u);
    EXPECT_EQ(position_of(sought), 300u);
    std::optional<std::string> update;
    while (auto got = events.try_recv()) {
        if (got->text && got->text->find("PositionUpdate") != std::string::npos)
            update = *got->text;
    }
    ASSERT_TRUE(update);
    EXPECT_EQ(nlohmann::json::parse(*update)["data"]["data"]["position_ms"], 300);
    EXPECT_EQ(position_of(client.get("/api/player")), 300u);

    audio.clock.let_all_run();
}

}  // namespace
}  // namespace kestu::remote
