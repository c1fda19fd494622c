// The player, volume, DSP, queue, system-information and artwork routes through the real server
// over loopback TLS, with an engine double that keeps a real play queue and a file library.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/queue.hpp"
#include "engine/tests/playing_status.hpp"
#include "command_loop.hpp"
#include "harness.hpp"
#include "remote/rest/api.hpp"

namespace kestu::remote {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::ServerRig;
using testing::TempFolder;
namespace fs = std::filesystem;
namespace c = engine::command;

// Answers the engine commands as the engine does (the queue is a real PlayQueue), logs each.
class EngineDouble {
  public:
    // The first status is published before the loop starts, so it is in place before a command can
    // be answered. The callback uses the members below, which are therefore initialised before it
    // is installed.
    explicit EngineDouble(testing::FakeEngine& engine) : engine_(engine), queue_(7), loop_(engine) {
        // The status a started engine shows before any command.
        publish();
        loop_.start([this](auto& command) { answer(command); });
    }
    // Tests call this once to drop the entries of their setup, then again to read those of the
    // step they check.
    std::vector<std::string> take_log() { return loop_.take_log(); }
    // The error Play answers (none: success).
    std::optional<std::string> play_error;

  private:
    // Begins with a copy of the last status, so members this double does not keep, such as the
    // position, survive. The queue is rebuilt from the PlayQueue each time.
    void publish() {
        engine::EngineStatus status = engine_.status->copy();
        status.queue.clear();
        for (const engine::QueueTrack& t : queue_.tracks())
            status.queue.push_back(engine::QueueItem::from(t));
        status.current_index = queue_.current_index();
        status.volume = volume_;
        status.eq_enabled = eq_;
        status.crossfeed_enabled = crossfeed_;
        status.crossfeed_preset = preset_;
        status.state = state_;
        status.current_path = current_path_;
        engine_.status->publish(status);
    }
    // As the engine stops: nothing is current any more.
    void stop() {
        state_ = engine::PlaybackState::Stopped;
        current_path_.reset();
    }
    // Play fails before anything changes: with play_error set, the state, the queue and the
    // published status stay as they were. Otherwise the first entry becomes current if none is.
    // With an empty queue the state still turns to Playing.
    void start(c::Play& command) {
        if (play_error) {
            command.reply.send(std::unexpected(*play_error));
            return;
        }
        if (!queue_.current())
            queue_.next();
        if (const engine::QueueTrack* current = queue_.current())
            current_path_ = current->path;
        state_ = engine::PlaybackState::Playing;
        // Published before the reply: the route continues once the reply arrives and reads the
        // status then, so the other order could show it the old state.
        publish();
        command.reply.send({});
    }
    // Instantiated once per command type; if constexpr discards the other branches, which name
    // members this type lacks. Each branch logs first and replies last, so the log and the status
    // are complete when a waiting route goes on. Commands without a reply give the route nothing
    // to wait for.
    template <class T>
    void answer(T& command) {
        if constexpr (std::is_same_v<T, c::Play>) {
            loop_.note("Play");
            start(command);
        } else if constexpr (std::is_same_v<T, c::Pause>) {
            loop_.note("Pause");
            // Pausing changes nothing unless something plays: from Stopped the state stays Stopped
            // and the reply is still success.
            if (state_ == engine::PlaybackState::Playing)
                state_ = engine::PlaybackState::Paused;
            publish();
            command.reply.send({});
        } else if constexpr (std::is_same_v<T, c::Stop>) {
            loop_.note("Stop");
            stop();
            publish();
            command.reply.send({});
        } else if constexpr (std::is_same_v<T, c::Next>) {
            loop_.note("Next");
            // A null result means the end of the queue was passed; playback then stops and no path
            // is current.
            if (const engine::QueueTrack* next = queue_.next())
                current_path_ = next->path;
            else
                stop();
            publish();
            command.reply.send({});
        } else if constexpr (std::is_same_v<T, c::Seek>) {
            // Logs both parts of the position, so a test can see how milliseconds were split. The
            // position is not kept, and nothing is published.
            loop_.note(fmt::format("Seek {} {}", command.position.seconds(),
                                   command.position.nanos()));
            command.reply.send({});
        } else if constexpr (std::is_same_v<T, c::SetVolume>) {
            loop_.note(fmt::format("SetVolume {}", command.volume));
            // The log line holds the volume as it was sent and the status the clamped one: 1.5 is
            // logged as 1.5 and published as 1.
            volume_ = std::clamp(command.volume, 0.0, 1.0);
            publish();
        } else if constexpr (std::is_same_v<T, c::GetStatus>) {
            loop_.note("GetStatus");
            publish();  // a fresh status, as the engine builds one
            command.reply.send(engine_.status->copy());
        } else if constexpr (std::is_same_v<T, c::AddToQueue>) {
            loop_.note(fmt::format("AddToQueue {} {} {} {}", command.track.path,
                                   command.track.title.value_or("-"),
                                   command.track.cue_start_ms.value_or(0),
                                   command.track.cue_end_ms.value_or(0)));
            // No reply is sent. A route that wants the new queue asks for the status next, and
            // that request is answered after this command.
            queue_.add(command.track, command.play_next);
            publish();
        } else if constexpr (std::is_same_v<T, c::ClearQueue>) {
            loop_.note("ClearQueue");
            queue_.clear();
            publish();
        } else if constexpr (std::is_same_v<T, c::RemoveFromQueue>) {
            loop_.note(fmt::format("RemoveFromQueue {}", command.index));
            // False tells the route the index was outside the queue; the status published then
            // carries the same queue as before.
            const bool done = queue_.remove(command.index);
            publish();
            command.reply.send(done);
        } else if constexpr (std::is_same_v<T, c::MoveInQueue>) {
            loop_.note(fmt::format("MoveInQueue {} {}", command.from, command.to));
            const bool done = queue_.move_entry(command.from, command.to);
            publish();
            command.reply.send(done);
        } else if constexpr (std::is_same_v<T, c::PlayIndex>) {
            loop_.note(fmt::format("PlayIndex {}", command.index));
            // A failed jump leaves the state and the current path alone, yet the reply is success.
            // This is why playing an index beyond the queue answers 200.
            if (queue_.jump_to(command.index)) {
                state_ = engine::PlaybackState::Playing;
                current_path_ = queue_.current()->path;
            }
            publish();
            command.reply.send({});
        } else if constexpr (std::is_same_v<T, c::SetTrackMetadata>) {
            loop_.note(fmt::format("SetTrackMetadata {}", command.title.value_or("-")));
        } else if constexpr (std::is_same_v<T, c::SetEqEnabled>) {
            loop_.note(fmt::format("SetEqEnabled bypass={}", command.bypass));
            // The command carries a bypass flag, the opposite of what the status shows:
            // bypass=true makes eq_enabled false.
            eq_ = !command.bypass;
            publish();
        } else if constexpr (std::is_same_v<T, c::SetCrossfeedEnabled>) {
            loop_.note(fmt::format("SetCrossfeedEnabled bypass={}", command.bypass));
            crossfeed_ = !command.bypass;
            publish();
        } else if constexpr (std::is_same_v<T, c::SetCrossfeedPreset>) {
            loop_.note(fmt::format("SetCrossfeedPreset {}", command.preset));
            // Stored without publishing, so the preset becomes visible with the next status, for
            // instance the one GetStatus builds.
            preset_ = dsp::crossfeed_preset_from_name(command.preset);
        } else {
            loop_.note("other");
        }
    }

    testing::FakeEngine& engine_;
    engine::PlayQueue queue_;
    double volume_ = 1.0;
    bool eq_ = true;
    bool crossfeed_ = false;
    dsp::CrossfeedPreset preset_ = dsp::CrossfeedPreset::Default;
    engine::PlaybackState state_ = engine::PlaybackState::Stopped;
    std::optional<std::string> current_path_;
    // Declared last and therefore destroyed first, while the members its callback uses still
    // exist.
    testing::CommandLoop loop_;
};

std::string percent_encode_for_test(std::string_view text) {
    std::string out;
    // Read as unsigned char because std::isalnum is undefined for negative values, which bytes
    // above 0x7F would be where char is signed. A slash stays as it is, a space becomes %20 and a
    // NUL byte %00, so a path with a NUL inside passes through whole.
    for (const unsigned char ch : text) {
        if (std::isalnum(ch) || ch == '/' || ch == '.' || ch == '-' || ch == '_')
            out += static_cast<char>(ch);
        else
            out += fmt::format("%{:02X}", ch);
    }
    return out;
}

void write_file(const fs::path& path, std::string_view bytes = "bytes") {
    // Creates the folders on the way, so the library can be laid out file by file without
    // preparing them.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A library file with one root "music" (tracks a.flac with album art, b.flac without an album),
// an artwork cache folder beside it and a folder outside everything.
struct Library {
    Library() {
        // The temporary folder is resolved first: if it is reached through a link, paths built
        // from the unresolved name would differ from those a route gets after resolving.
        root = fs::canonical(dir.path()) / "music";
        outside = fs::canonical(dir.path()) / "outside";
        cache = fs::canonical(dir.path()) / "artwork_cache";
        write_file(root / "a.flac");
        write_file(root / "b.flac");
        write_file(root / "Cover.JPG", "jpeg bytes");
        write_file(outside / "secret.png");
        write_file(outside / "x.flac");
        write_file(cache / "album_1.png", "png bytes");
        write_file(cache / "loose.png");
        auto db = library::Database::open(fs::canonical(dir.path()) / "library.db");
        EXPECT_TRUE(db.has_value());
        // The roots are stored as JSON text in one column, in the form ["/folder/music"].
        const std::string roots = fmt::format("[\"{}\"]", root.native());
        EXPECT_TRUE(db->execute("UPDATE libraries SET paths = ? WHERE id = 1", roots));
        // The album records album_1.png and nothing records loose.png. Both lie in the cache
        // folder, so the artwork test can tell a recorded image from a stray one.
        EXPECT_TRUE(db->execute("INSERT INTO albums (id, title, artwork_path) VALUES (1, 'Al', ?)",
                                (cache / "album_1.png").native()));
        const auto add = [&](const fs::path& path, std::optional<std::int64_t> album,
                             std::string_view title) {
            EXPECT_TRUE(db->execute(
                "INSERT INTO tracks (path, title, artist, album, album_id, duration_ms, "
                "sample_rate, bit_depth, channels, codec, file_size, library_id, modified_at) "
                "VALUES (?, ?, 'Art', 'Al', ?, 1000, 44100, 16, 2, 'flac', 5, 1, 0)",
                path.native(), std::string(title), album));
        };
        // Inserted first, this row has the id 1 that expected answers give as track_id. It is also
        // the row with an album, and so with artwork.
        add(root / "a.flac", 1, "Song A");
        add(root / "b.flac", std::nullopt, "Song B");
        // Moved in once all the rows are written. The member is optional so that it can be filled
        // here, at the end, and then moved on into the server.
        database.emplace(std::move(*db));
    }
    // Declared before the database, so the folder is destroyed after it.
    TempFolder dir;
    fs::path root, outside, cache;
    std::optional<library::Database> database;
};

// The server of the route tests. Its status watcher samples once at the start and then not for
// a day: every event a test sees comes from the route it called.
ServerOptions quiet_watcher() {
    ServerOptions options;
    options.timings.watcher_period = std::chrono::hours(24);
    return options;
}

// The members depend on one another in the order they are declared: the library gives its database
// to the server, the engine double attaches to the server's engine, and the client needs the
// server's port. They are destroyed in reverse, so the library's folder outlives the server that
// uses its files.
struct Rig {
    Rig()
        : server(quiet_watcher(), {}, nullptr, std::move(lib.database)),
          engine(server.engine),
          client(server.port) {
        // Subscribing comes last, when the double has started, so what was broadcast before this
        // point is not received.
        events.emplace(server.state->subscribe());
    }
    // Every event text broadcast since the last call.
    std::vector<std::string> take_events() {
        // Reads what has already arrived and does not wait, so the tests rely on a route
        // broadcasting before its answer is sent. Messages without text are left out.
        std::vector<std::string> out;
        while (auto got = events->try_recv())
            if (got->text)
                out.push_back(*got->text);
        return out;
    }
    // Sends neither a body nor a Content-Type, as the transport routes take none.
    testing::Response post(std::string target) {
        return client.request(boost::beast::http::verb::post, std::move(target));
    }
    // Sets the JSON Content-Type. The checks for 415 go through the client directly because they
    // must leave it out.
    testing::Response json(boost::beast::http::verb verb, std::string target, std::string body) {
        return client.request(verb, std::move(target), {{"Content-Type", "application/json"}},
                              std::move(body));
    }
    Library lib;
    ServerRig server;
    EngineDouble engine;
    Client client;
    std::optional<base::BroadcastReceiver> events;
};

// The event's type and data sit one level inside the outer "Event" message. The data is inserted
// as it is and must already be JSON. Doubled braces are literal ones for fmt.
std::string event_of(std::string_view type, std::string_view data) {
    return fmt::format(R"({{"data":{{"data":{},"type":"{}"}},"type":"Event"}})", data, type);
}

TEST(PlayerRoutes, TransportSendsOneCommandThenAnnouncesTheStatusItPublished) {
    Rig rig;
    const std::string a = (rig.lib.root / "a.flac").native();
    ASSERT_EQ(rig.json(boost::beast::http::verb::post, "/api/queue", fmt::format(R"({{"path":"{}"}})", a)).status, 200u);
    // Queuing the track logged commands and sent an event of its own; both are dropped here so
    // that the exact comparisons below see the play request alone.
    rig.engine.take_log();
    rig.take_events();

    auto played = rig.post("/api/player/play");
    EXPECT_EQ(played.status, 200u);
    EXPECT_TRUE(played.body.starts_with(R"({"data":{"state":"Playing","track_id":1,)")) << played.body;
    EXPECT_NE(played.body.find(R"("title":"Song A","artist":"Art","album":"Al","artwork_path":")"),
              std::string::npos);
    // One command and no GetStatus: the answer was built from the status the double published
    // before it replied.
    EXPECT_EQ(rig.engine.take_log(), std::vector<std::string>{"Play"});
    EXPECT_EQ(rig.take_events(), std::vector<std::string>{event_of("PlaybackStateChanged", R"({"state":"Playing"})")});

    EXPECT_TRUE(rig.post("/api/player/pause").body.starts_with(R"({"data":{"state":"Paused")"));
    EXPECT_EQ(rig.take_events(), std::vector<std::string>{event_of("PlaybackStateChanged", R"({"state":"Paused"})")});

    // Next on the last entry stops; the event names no track.
    EXPECT_TRUE(rig.post("/api/player/next").body.starts_with(R"({"data":{"state":"Stopped")"));
    EXPECT_EQ(rig.take_events(), std::vector<std::string>{event_of("TrackChanged", R"({"path":null,"track_id":null})")});

    EXPECT_EQ(rig.post("/api/player/stop").status, 200u);
    EXPECT_EQ(rig.take_events(), std::vector<std::string>{event_of("PlaybackStateChanged", R"({"state":"Stopped"})")});
    rig.engine.take_log();

    // Seek: whole seconds and nanoseconds; a body may be a positional array; bad bodies never
    // reach the engine.
    EXPECT_EQ(rig.json(boost::beast::http::verb::post, "/api/player/seek", R"({"position_ms":61500})").status, 200u);
    EXPECT_EQ(rig.json(boost::beast::http::verb::post, "/api/player/seek", "[0]").status, 200u);
    // 61500 ms splits into 61 s and 500000000 ns. The array [0] is read as the members in order,
    // so its first element is the position.
    EXPECT_EQ(rig.engine.take_log(), (std::vector<std::string>{"Seek 61 500000000", "Seek 0 0"}));
    EXPECT_EQ(rig.take_events().size(), 2u);
    // A negative number, a fraction, a missing member and null are refused as content with 422;
    // below, a body without the JSON Content-Type gets 415.
    for (const char* body : {R"({"position_ms":-1})", R"({"position_ms":1.5})", "{}", R"({"position_ms":null})"})
        EXPECT_EQ(rig.json(boost::beast::http::verb::post, "/api/player/seek", body).status, 422u) << body;
    EXPECT_EQ(rig.client.request(boost::beast::http::verb::post, "/api/player/seek", {}, R"({"position_ms":1})").status, 415u);
    EXPECT_TRUE(rig.engine.take_log().empty());
    EXPECT_EQ(rig.take_events(), std::vector<std::string>{});
}

TEST(PlayerRoutes, EngineGoneAnswers500AndBroadcastsNothingWhileReadsFallBack) {
    ServerRig rig(quiet_watcher());
    auto events = rig.state->subscribe();
    // Dropping the receiving end makes a send fail, as when the engine's thread has ended. The
    // plain server rig is used because the double would need that end to answer commands.
    rig.engine.commands.reset();
    Client client(rig.port);
    for (const char* route : {"/api/player/play", "/api/player/stop", "/api/player/next", "/api/queue/0/play"}) {
        auto answer = client.request(boost::beast::http::verb::post, route);
        EXPECT_EQ(answer.status, 500u) << route;
        EXPECT_EQ(answer.body, R"({"error":"Engine thread closed","code":500})");
    }
    EXPECT_EQ(client.request(boost::beast::http::verb::delete_, "/api/queue/0").status, 500u);
    // A failed command must not be announced, or clients would show a change that did not take
    // place.
    EXPECT_FALSE(events.try_recv());
    // Reads still succeed from the last published status. Nothing was published after the start,
    // so the volume is full, the queue empty and the DSP state the initial one.
    EXPECT_EQ(client.get("/api/player").status, 200u);
    EXPECT_EQ(client.get("/api/player/volume").body, R"({"data":{"volume":1.0,"volume_db":0.0}})");
    EXPECT_EQ(client.get("/api/queue").body, R"({"data":{"tracks":[],"current_index":null,"length":0}})");
    EXPECT_EQ(client.get("/api/dsp").body,
              R"({"data":{"global_bypass":false,"eq_enabled":true,"crossfeed_enabled":false,"crossfeed_preset":"Light","volume":1.0}})");
}

TEST(PlayerRoutes, VolumeInDecibelsAndClampedAsTheEngineClamps) {
    // The cases run on one rig in sequence, so a case starts from the volume the one before it
    // left; the read at the end depends on that order.
    Rig rig;
    struct Case {
        const char* body;
        double level;  // sent, announced and answered
        std::optional<double> db;
    };
    // Decibels become a level by 10^(dB/20): -6 gives 10^-0.3, about 0.501, and -20 gives 0.1. At
    // -100 the formula would give 0.00001, but the answer is exactly 0, and a level of 0 has null
    // for its decibels. When both members are present, volume wins; a null one counts as absent.
    // Since +6 dB would be about 1.995, it ends at 1.
    const Case cases[] = {
        {R"({"volume":0.5})", 0.5, 20 * std::log10(0.5)},
        {R"({"volume_db":-6})", std::pow(10.0, -0.3), 20 * std::log10(std::pow(10.0, -0.3))},
        {R"({"volume_db":-100})", 0.0, std::nullopt},
        {R"({"volume_db":-250})", 0.0, std::nullopt},
        {R"({"volume":0})", 0.0, std::nullopt},
        {R"({"volume":0.8,"volume_db":-40})", 0.8, 20 * std::log10(0.8)},
        {R"({"volume":null,"volume_db":-20})", 0.1, -20.0},
        {R"({"volume":1.5})", 1.0, 0.0},
        {R"({"volume":-1})", 0.0, std::nullopt},
        {R"({"volume_db":6})", 1.0, 0.0},
    };
    for (const Case& c : cases) {
        auto answer = rig.json(boost::beast::http::verb::post, "/api/player/volume", c.body);
        ASSERT_EQ(answer.status, 200u) << c.body;
        auto parsed = json::Json::parse(answer.body);
        // Compared with a tolerance, since the level has gone through a power, a logarithm and
        // decimal text; the decibel value is allowed a wider one.
        EXPECT_NEAR(parsed["data"]["volume"].get<double>(), c.level, 1e-12) << c.body;
        if (c.db)
            EXPECT_NEAR(parsed["data"]["volume_db"].get<double>(), *c.db, 1e-9) << c.body;
        else
            EXPECT_TRUE(parsed["data"]["volume_db"].is_null()) << c.body;
        const auto events = rig.take_events();
        // Exactly one event for a change, carrying the clamped level and not the one in the body.
        ASSERT_EQ(events.size(), 1u);
        auto event = json::Json::parse(events[0]);
        EXPECT_NEAR(event["data"]["data"]["volume"].get<double>(), c.level, 1e-12) << c.body;
        EXPECT_FALSE(event["data"]["data"]["muted"].get<bool>());
    }
    // Both members missing and both null are the same case: the body can be read but asks for
    // nothing, hence 400. A volume of the wrong type is 422.
    for (const char* body : {"{}", R"({"volume":null,"volume_db":null})"}) {
        auto answer = rig.json(boost::beast::http::verb::post, "/api/player/volume", body);
        EXPECT_EQ(answer.status, 400u);
        EXPECT_EQ(answer.body, R"({"error":"Either volume or volume_db must be provided","code":400})");
    }
    EXPECT_EQ(rig.json(boost::beast::http::verb::post, "/api/player/volume", R"({"volume":"x"})").status, 422u);
    EXPECT_TRUE(rig.take_events().empty());
    // The last accepted case was +6 dB, clamped to 1; the refused bodies after it left that value
    // in place.
    EXPECT_EQ(rig.client.get("/api/player/volume").body, R"({"data":{"volume":1.0,"volume_db":0.0}})");
}

TEST(PlayerRoutes, DspStateIsTheEnginesAndTheBypassSwitchesItsStages) {
    Rig rig;
    // Builds the whole answer, with the volume fixed at 1.0 since nothing in this test changes it.
    const auto dsp = [](bool bypass, bool eq, bool crossfeed, std::string_view preset) {
        return fmt::format(
            R"({{"data":{{"global_bypass":{},"eq_enabled":{},"crossfeed_enabled":{},"crossfeed_preset":"{}","volume":1.0}}}})",
            bypass, eq, crossfeed, preset);
    };
    const auto bypass = [&](bool on) {
        return rig.json(boost::beast::http::verb::post, "/api/dsp/bypass",
                        on ? R"({"bypass":true})" : R"({"bypass":false})");
    };
    EXPECT_EQ(rig.client.get("/api/dsp").body, dsp(false, true, false, "Light"));

    // Both stages on, a preset chosen on the desktop: the bypass switches both off, its end
    // switches both on again, and the preset is the engine's throughout.
    (void)rig.server.engine.handle->set_crossfeed_enabled(false);
    (void)rig.server.engine.handle->set_crossfeed_preset("medium");
    // The handle's argument is a bypass flag, so false switched the crossfeed on. It is now on
    // beside the equaliser, with the preset "medium" shown under its proper name.
    EXPECT_EQ(rig.client.get("/api/dsp").body, dsp(false, true, true, "Medium"));
    rig.engine.take_log();
    auto on = bypass(true);
    EXPECT_EQ(on.body, dsp(true, false, false, "Medium"));
    // The first GetStatus learns which stages are on, so that the end of the bypass can restore
    // them. The two switches have no reply, so the second GetStatus is what makes the answer show
    // their effect.
    EXPECT_EQ(rig.engine.take_log(),
              (std::vector<std::string>{"GetStatus", "SetEqEnabled bypass=true",
                                        "SetCrossfeedEnabled bypass=true", "GetStatus"}));
    EXPECT_EQ(rig.client.get("/api/dsp").body, on.body);
    // A second bypass does not take "all off" for what was on before.
    EXPECT_EQ(bypass(true).body, on.body);
    // Both stages return although the bypass was requested twice: the second request found both
    // off and did not overwrite what was remembered.
    EXPECT_EQ(bypass(false).body, dsp(false, true, true, "Medium"));
    // Three bypass requests, three events, including the repeated one that changed nothing. The
    // reads and the calls made directly on the handle add none.
    EXPECT_EQ(rig.take_events(),
              std::vector<std::string>(3, R"({"data":{"type":"DspChanged"},"type":"Event"})"));

    // Only the crossfeed on: the end of a bypass leaves the equaliser off.
    (void)rig.server.engine.handle->set_eq_enabled(true);
    // The call before this switched the equaliser off, since true means bypass. The state
    // remembered here is therefore equaliser off, crossfeed on.
    EXPECT_EQ(bypass(true).body, dsp(true, false, false, "Medium"));
    EXPECT_EQ(bypass(false).body, dsp(false, false, true, "Medium"));
    // With no bypass of this run to end, the end switches the equaliser on.
    EXPECT_EQ(bypass(false).body, dsp(false, true, true, "Medium"));

    // Both stages switched off on the desktop is no bypass; a bypass begun and ended from there
    // switches nothing on again, and is reported off all the same.
    (void)rig.server.engine.handle->set_eq_enabled(true);
    (void)rig.server.engine.handle->set_crossfeed_enabled(true);
    // The flags alone cannot tell a bypass from two stages switched off by hand. The same three
    // values are reported with global_bypass false here and true after the request below, so the
    // server has to remember the request itself.
    EXPECT_EQ(rig.client.get("/api/dsp").body, dsp(false, false, false, "Medium"));
    EXPECT_EQ(bypass(true).body, dsp(true, false, false, "Medium"));
    EXPECT_EQ(rig.client.get("/api/dsp").body, dsp(true, false, false, "Medium"));
    EXPECT_EQ(bypass(false).body, dsp(false, false, false, "Medium"));
    EXPECT_EQ(rig.client.get("/api/dsp").body, dsp(false, false, false, "Medium"));

    // A string and a missing member are both refused; the flag has no default.
    EXPECT_EQ(rig.json(boost::beast::http::verb::post, "/api/dsp/bypass", R"({"bypass":"yes"})").status, 422u);
    EXPECT_EQ(rig.json(boost::beast::http::verb::post, "/api/dsp/bypass", "{}").status, 422u);
}

// The player status answer's bytes for snapshots the engine publishes: the library's row of the
// track, a file outside the library, a path that is not UTF-8, and a fresh engine.
TEST(PlayerRoutes, TheStatusAnswersItsMembersInOrderForEachSnapshot) {
    Rig rig;
    const std::string a = (rig.lib.root / "a.flac").native();
    const std::string art = (rig.lib.cache / "album_1.png").native();
    engine::EngineStatus playing = engine::testing::playing_flac(a);
    // This title must not appear in an answer. For a file in the library the row's "Song A" is
    // given, and for one outside it the title is null, although both snapshots carry this text.
    playing.current_title = "Engine title";
    playing.crossfeed_enabled = true;

    engine::EngineStatus outside = playing;
    outside.state = engine::PlaybackState::Paused;
    outside.current_path = (rig.lib.outside / "x.flac").native();
    // A CUE start in the snapshot does not shift the position: the expected answer still has
    // 61500.
    outside.current_cue_start_ms = 5000;
    outside.show_output({"WASAPI", 96000, false, true, 24});
    outside.repeat_mode = engine::RepeatMode::One;
    outside.shuffle = false;
    outside.eq_enabled = false;

    // The remaining members keep their defaults, so this case also shows how an unset duration or
    // codec is written: as null, not left out.
    engine::EngineStatus not_utf8;
    not_utf8.state = engine::PlaybackState::Loading;
    not_utf8.current_path = "/music/\xff.flac";
    not_utf8.playback_error = "Cannot open the output";

    struct Case {
        const char* name;
        engine::EngineStatus status;
        // Kept in the server's state and not in the engine's status, so it is set separately for
        // each case before the request.
        bool volume_in_exclusive;
        std::string answer;
    };
    // Answers are compared byte by byte, so these shared pieces hold the members in the exact
    // order they are written, each ending in the comma that joins it to the next.
    const std::string formats =
        R"("codec":"FLAC","sample_rate":44100,"bit_depth":24,"channels":2,)";
    const std::string nothing_open =
        R"("codec":null,"sample_rate":null,"bit_depth":null,"channels":null,)"
        R"("output_sample_rate":null,"backend_name":null,"is_resampling":false,)"
        R"("is_exclusive":false,"volume_in_exclusive":false,"eq_enabled":false,)"
        R"("crossfeed_enabled":false,"title":null,"artist":null,"album":null,)"
        R"("artwork_path":null,"repeat_mode":"Off","shuffle":false,)";
    const std::vector<Case> cases = {
        {"library track", playing, false,
         R"({"data":{"state":"Playing","track_id":1,"track_path":")" + a +
             R"(","position_ms":61500,"duration_ms":180999,"volume":0.5,)" + formats +
             R"("output_sample_rate":48000,"backend_name":"Shared","is_resampling":true,)"
             R"("is_exclusive":false,"volume_in_exclusive":false,"eq_enabled":true,)"
             R"("crossfeed_enabled":true,"title":"Song A","artist":"Art","album":"Al",)"
             R"("artwork_path":")" + art + R"(","repeat_mode":"All","shuffle":true,"error":null}})"},
        {"outside the library", outside, true,
         R"({"data":{"state":"Paused","track_id":null,"track_path":")" +
             (rig.lib.outside / "x.flac").native() +
             R"(","position_ms":61500,"duration_ms":180999,"volume":0.5,)" + formats +
             R"("output_sample_rate":96000,"backend_name":"WASAPI","is_resampling":false,)"
             R"("is_exclusive":true,"volume_in_exclusive":true,"eq_enabled":false,)"
             R"("crossfeed_enabled":true,"title":null,"artist":null,"album":null,)"
             R"("artwork_path":null,"repeat_mode":"One","shuffle":false,"error":null}})"},
        {"not UTF-8", not_utf8, false,
         // U+FFFD in place of the byte that is not UTF-8.
         R"({"data":{"state":"Loading","track_id":null,"track_path":"/music/)" "\xEF\xBF\xBD"
         R"(.flac","position_ms":0,"duration_ms":null,"volume":1.0,)" + nothing_open +
             R"("error":"Cannot open the output"}})"},
        {"fresh engine", engine::EngineStatus{}, false,
         R"({"data":{"state":"Stopped","track_id":null,"track_path":null,"position_ms":0,)"
         R"("duration_ms":null,"volume":1.0,)" + nothing_open + R"("error":null}})"},
    };
    for (const Case& c : cases) {
        rig.server.state->set_volume_in_exclusive(c.volume_in_exclusive);
        // Published directly, past the double. This works because reading the player sends the
        // engine no status request: a GetStatus would make the double publish its own Stopped
        // state and empty path over the snapshot.
        rig.server.engine.status->publish(c.status);
        const auto got = rig.client.get("/api/player");
        EXPECT_EQ(got.status, 200u) << c.name;
        EXPECT_EQ(got.body, c.answer) << c.name;
    }
}

TEST(SystemRoutes, InformationNeedsNoCredentials) {
    // A password hash is set, so routes need credentials. No request here logs in; the 401 on the
    // queue shows that protection is on, which gives the open answer above it its meaning.
    ServerRig rig({}, std::string("$2b$10$abcdefghijklmnopqrstuuAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
    Client client(rig.port);
    EXPECT_EQ(client.get("/api/system/info").body,
              R"({"data":{"name":"Kestu","version":"0.12.0","platform":"linux"}})");
    EXPECT_EQ(client.get("/api/queue").status, 401u);
}

TEST(QueueRoutes, SnapshotEditingAndTheirErrors) {
    Rig rig;
    using boost::beast::http::verb;
    const std::string a = (rig.lib.root / "a.flac").native();
    const std::string b = (rig.lib.root / "b.flac").native();
    // An empty queue has an empty array, a null index and length 0. The log is cleared next so
    // that the comparison further down begins with the first add.
    EXPECT_EQ(rig.client.get("/api/queue").body, R"({"data":{"tracks":[],"current_index":null,"length":0}})");
    rig.engine.take_log();

    // Library details join the entry; an end without a start is no range; positional arrays may
    // leave the CUE members off; a CUE start that matches no row queues without details.
    auto added = rig.json(verb::post, "/api/queue", fmt::format(R"({{"path":"{}","cue_end_ms":9}})", a));
    // The body's cue_end_ms of 9 is gone, as there was no start to go with it. Adding does not
    // make an entry current, so current_index stays null.
    EXPECT_EQ(added.body, fmt::format(R"({{"data":{{"tracks":[{{"path":"{}","title":"Song A","artist":"Art","cue_start_ms":null,"cue_end_ms":null}}],"current_index":null,"length":1}}}})", a));
    EXPECT_EQ(rig.json(verb::post, "/api/queue", fmt::format(R"(["{}",null])", b)).status, 200u);
    EXPECT_EQ(rig.json(verb::post, "/api/queue", fmt::format(R"({{"path":"{}","cue_start_ms":100,"cue_end_ms":200,"extra":1}})", a)).status, 200u);
    // play_next with nothing current goes to the front.
    EXPECT_EQ(rig.json(verb::post, "/api/queue", fmt::format(R"({{"path":"{}","play_next":true}})", b)).status, 200u);
    // Each add is followed by a GetStatus because AddToQueue has no reply; being queued behind it,
    // the status request returns a queue that includes the new entry. A missing start or end is
    // logged as 0, and "-" marks the CUE entry that matched no row.
    EXPECT_EQ(rig.engine.take_log(), (std::vector<std::string>{
        fmt::format("AddToQueue {} Song A 0 0", a), "GetStatus",
        fmt::format("AddToQueue {} Song B 0 0", b), "GetStatus",
        fmt::format("AddToQueue {} - 100 200", a), "GetStatus",
        fmt::format("AddToQueue {} Song B 0 0", b), "GetStatus"}));
    EXPECT_EQ(rig.take_events().size(), 4u);

    // Refused bodies change nothing.
    EXPECT_EQ(rig.json(verb::post, "/api/queue", "{}").status, 422u);
    EXPECT_EQ(rig.json(verb::post, "/api/queue", fmt::format(R"({{"path":"{}","cue_start_ms":-1}})", a)).status, 422u);
    EXPECT_EQ(rig.json(verb::post, "/api/queue", fmt::format(R"({{"path":"{}","cue_start_ms":1.5}})", a)).status, 422u);
    EXPECT_TRUE(rig.engine.take_log().empty());

    // Move 0 → 2 in a queue of four: b, a, b, a(cue) → a, b, b, a(cue).
    auto moved = rig.json(verb::put, "/api/queue/move", R"({"from":0,"to":2})");
    // The entry is taken out first and then put in at the target: without the leading b the queue
    // is a, b, a(cue), and b goes in at index 2.
    auto snapshot = json::Json::parse(moved.body)["data"];
    EXPECT_EQ(snapshot["tracks"][2]["path"], b);
    EXPECT_EQ(snapshot["tracks"][0]["path"], a);
    EXPECT_EQ(snapshot["tracks"][3]["cue_start_ms"], 100);
    // Moving an entry onto itself is refused with 400, while a body lacking a member fails earlier
    // with 422 and a missing Content-Type with 415.
    EXPECT_EQ(rig.json(verb::put, "/api/queue/move", R"({"from":1,"to":1})").body,
              R"({"error":"Invalid move indices","code":400})");
    EXPECT_EQ(rig.json(verb::put, "/api/queue/move", R"({"from":1})").status, 422u);
    EXPECT_EQ(rig.client.request(verb::put, "/api/queue/move", {}, R"({"from":0,"to":1})").status, 415u);

    // Index segments: u64 only; "+2" reads as 2; the length itself is not found.
    auto bad = rig.client.request(verb::delete_, "/api/queue/abc");
    EXPECT_EQ(bad.status, 400u);
    // A segment that is no number is refused with plain text, whereas errors about the queue
    // itself come as JSON.
    EXPECT_EQ(bad.body, "Invalid URL: Cannot parse `abc` to a `u64`");
    EXPECT_EQ(rig.client.request(verb::delete_, "/api/queue/-1").status, 400u);
    // Four entries have the indexes 0 to 3, so 4 is the first one past the end.
    EXPECT_EQ(rig.client.request(verb::delete_, "/api/queue/4").body, R"({"error":"Track not found at index","code":404})");
    rig.take_events();
    // After the move the queue is a, b, b, a(cue); removing index 2 leaves a, b, a(cue), so index
    // 1 below is still b.
    auto removed = rig.client.request(verb::delete_, "/api/queue/+2");
    EXPECT_EQ(json::Json::parse(removed.body)["data"]["length"], 3);
    EXPECT_EQ(rig.take_events(), std::vector<std::string>{R"({"data":{"type":"QueueUpdated"},"type":"Event"})"});

    // Playing an entry announces a change naming nothing; beyond the queue nothing changes.
    auto played = rig.post("/api/queue/1/play");
    EXPECT_TRUE(played.body.starts_with(R"({"data":{"state":"Playing")"));
    EXPECT_EQ(rig.take_events(), std::vector<std::string>{event_of("TrackChanged", R"({"path":null,"track_id":null})")});
    EXPECT_EQ(rig.post("/api/queue/99/play").status, 200u);
    // Playing index 99 answered 200 but moved nothing: entry 1 is still current from the request
    // before.
    EXPECT_EQ(json::Json::parse(rig.client.get("/api/queue").body)["data"]["current_index"], 1);

    EXPECT_EQ(rig.client.request(verb::delete_, "/api/queue").body, R"({"data":{"tracks":[],"current_index":null,"length":0}})");
    // Read again, because the answer to the delete alone would not show that the engine's queue
    // was emptied.
    EXPECT_EQ(json::Json::parse(rig.client.get("/api/queue").body)["data"]["length"], 0);
}

TEST(QueueRoutes, PlayFileSendsItsCommandsInOrderAndKeepsPathsInsideTheLibrary) {
    Rig rig;
    using boost::beast::http::verb;
    const std::string a = (rig.lib.root / "a.flac").native();
    auto played = rig.json(verb::post, "/api/queue/play", fmt::format(R"({{"path":"{}"}})", a));
    EXPECT_EQ(played.status, 200u);
    EXPECT_TRUE(played.body.starts_with(R"({"data":{"state":"Playing","track_id":1,)")) << played.body;
    // Stopping and clearing come before the add, so the file becomes the first entry and Play,
    // with nothing current, starts it. The metadata is sent before Play too.
    EXPECT_EQ(rig.engine.take_log(), (std::vector<std::string>{
        "Stop", "ClearQueue", fmt::format("AddToQueue {} Song A 0 0", a), "SetTrackMetadata Song A", "Play"}));
    // Here the event names the path, unlike the one for playing a queue entry; track_id stays null
    // although the answer has the id 1.
    EXPECT_EQ(rig.take_events(), std::vector<std::string>{event_of("TrackChanged", fmt::format(R"({{"path":"{}","track_id":null}})", a))});

    // A file the engine cannot open: 500 with its text, the entry stays queued, nothing announced.
    rig.engine.play_error = "Failed to open file";
    // The image serves as a file that passes the path check and has no library row. The double
    // fails because play_error is set, not because of the content.
    const std::string c = (rig.lib.root / "Cover.JPG").native();  // inside the root, no row
    auto failed = rig.json(verb::post, "/api/queue/play", fmt::format(R"({{"path":"{}"}})", c));
    EXPECT_EQ(failed.body, R"({"error":"Failed to open file","code":500})");
    EXPECT_TRUE(rig.take_events().empty());
    // Entry 0 is the new file and no longer a.flac: the stop, clear and add had already been
    // carried out when Play failed.
    EXPECT_EQ(json::Json::parse(rig.client.get("/api/queue").body)["data"]["tracks"][0]["path"], c);
    rig.engine.take_log();

    // Paths the library does not hold: only regular files inside a root reach the engine. One
    // outside the roots is refused alike whether it exists or not: no answer tells a client
    // which files the computer holds.
    ASSERT_EQ(::mkfifo((rig.lib.root / "pipe.flac").c_str(), 0600), 0);
    fs::create_symlink(rig.lib.outside / "x.flac", rig.lib.root / "link.flac");
    // Location decides first: what resolves outside the roots is 403, through ".." or a link as
    // well. Inside a root, a missing file and a pipe are both 404. The relative and the empty path
    // count as outside. In the last entry the doubled backslash puts the JSON escape for NUL into
    // the body, and the server's parser makes the character of it.
    const std::pair<std::string, unsigned> refused[] = {
        {(rig.lib.outside / "x.flac").native(), 403},
        {(rig.lib.outside / "missing.flac").native(), 403},
        {"/etc/passwd", 403},
        {"/etc/no-such-file", 403},
        {(rig.lib.root / ".." / "outside" / "x.flac").native(), 403},
        {(rig.lib.root / ".." / "outside" / "missing.flac").native(), 403},
        {(rig.lib.root / "link.flac").native(), 403},
        {(rig.lib.root / "missing.flac").native(), 404},
        {(rig.lib.root / "pipe.flac").native(), 404},
        {"/dev/zero", 403},
        {"x.flac", 403},
        {"", 403},
        // The system would check and open the name only up to the NUL.
        {a + "\\u0000.txt", 400},
    };
    for (const auto& [path, status] : refused) {
        // Queuing and playing are given the same paths, so neither can be more lenient than the
        // other.
        for (const char* route : {"/api/queue", "/api/queue/play"}) {
            auto answer = rig.json(verb::post, route, fmt::format(R"({{"path":"{}"}})", path));
            EXPECT_EQ(answer.status, status) << route << " " << path;
            if (status == 403)
                EXPECT_EQ(answer.body, R"({"error":"Path outside allowed directories","code":403})");
        }
    }
    // The play route would begin with Stop and ClearQueue; an empty log shows that the path is
    // checked before either, so a refused file does not cost the user the queue.
    EXPECT_TRUE(rig.engine.take_log().empty());
    // In a raw string the backslash sequence is left as text, so the body carries the JSON escape
    // and not a NUL byte.
    EXPECT_EQ(rig.json(verb::post, "/api/queue", fmt::format(R"({{"path":"{}\u0000.txt"}})", a)).body,
              R"({"error":"The path must not hold a NUL character","code":400})");
}

// A file whose name is not UTF-8 is written with U+FFFD by the player and queue routes, as by the
// library routes: one odd name never fails the answer.
TEST(QueueRoutes, APathThatIsNotUtf8IsWrittenWithAReplacementCharacter) {
    Rig rig;
    // The byte E9 followed by a full stop is not valid UTF-8. No such file is created; the entry
    // goes in through the engine's handle because a JSON body could not carry that byte.
    const std::string odd = (rig.lib.root / "caf\xe9.flac").native();
    const std::string shown = (rig.lib.root / "caf\xef\xbf\xbd.flac").native();
    (void)rig.server.engine.handle->add_to_queue(engine::QueueTrack::for_file(odd, std::nullopt, std::nullopt), false);
    auto queue = rig.client.get("/api/queue");
    EXPECT_EQ(queue.status, 200u);
    EXPECT_NE(queue.body.find(R"("path":")" + shown + "\""), std::string::npos) << queue.body;
    auto played = rig.post("/api/queue/0/play");
    EXPECT_EQ(played.status, 200u);
    EXPECT_NE(played.body.find(R"("track_path":")" + shown + "\""), std::string::npos) << played.body;
    auto player = rig.client.get("/api/player");
    EXPECT_EQ(player.status, 200u);
    // The play answer and a later read must match to the byte, so both write the replacement
    // character in the same way.
    EXPECT_EQ(player.body, played.body);
}

TEST(ArtworkRoute, ServesOnlyImagesInsideTheLibraryOrRecordedInTheCache) {
    Rig rig;
    const fs::path& root = rig.lib.root;
    write_file(root / "folder.Jpeg", "j");
    write_file(root / "a.tar.png", "p");
    // A name that consists of a dot and letters has no extension, so this file is not accepted as
    // an image in spite of its ending.
    write_file(root / ".png");
    write_file(root / "cover");
    write_file(root / "cover.tiff");
    fs::create_directories(root / "dir.jpg");
    // The link lies inside the root and its target outside; the target decides, hence 403 below.
    fs::create_symlink(rig.lib.outside / "secret.png", root / "escape.png");
    ASSERT_EQ(::mkfifo((root / "y.jpg").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        unsigned status;
        std::string type_or_error;
    };
    // The location is judged before the file and its format. The step through the folder "sub"
    // fails because that folder does not exist: the path is resolved on disk, not shortened as
    // text. The NUL case gives its length, 15, because the string would otherwise end at the NUL:
    // 10 characters, the NUL and 4 more. Extensions count in either case, and just the last one
    // matters.
    const Case cases[] = {
        {root / "Cover.JPG", 200, "image/jpeg"},
        {root / "folder.Jpeg", 200, "image/jpeg"},
        {root / "a.tar.png", 200, "image/png"},
        {root / "sub" / ".." / "Cover.JPG", 404, "Artwork not found"},  // no such folder
        {root / "." / "Cover.JPG", 200, "image/jpeg"},
        {root / ".." / "outside" / "secret.png", 403, "Path outside allowed directories"},
        {root / "escape.png", 403, "Path outside allowed directories"},
        // Outside, whether the file exists or not: one answer, the file never looked at.
        {rig.lib.outside / "missing.png", 403, "Path outside allowed directories"},
        {rig.lib.outside / "secret.png", 403, "Path outside allowed directories"},
        {"/etc/shadow", 403, "Path outside allowed directories"},
        {"/etc/no-such-file", 403, "Path outside allowed directories"},
        {"music/Cover.JPG", 403, "Path outside allowed directories"},
        {root / "missing.png", 404, "Artwork not found"},
        {root.native() + std::string("/Cover.JPG\0.png", 15), 404, "Artwork not found"},
        {root / ".png", 400, "Invalid image format"},
        {root / "cover", 400, "Invalid image format"},
        {root / "cover.tiff", 400, "Invalid image format"},
        {root / "dir.jpg", 404, "Artwork not found"},
        {root / "y.jpg", 404, "Artwork not found"},
        {rig.lib.cache / "album_1.png", 200, "image/png"},
        {rig.lib.cache / "loose.png", 403, "Path outside allowed directories"},
    };
    for (const Case& c : cases) {
        auto answer = rig.client.get("/api/artwork?path=" + percent_encode_for_test(c.path.native()));
        EXPECT_EQ(answer.status, c.status) << c.path;
        // The third member of a case is the Content-Type for a 200 and the error text for anything
        // else.
        if (c.status == 200) {
            EXPECT_EQ(answer.header("Content-Type"), c.type_or_error) << c.path;
            EXPECT_EQ(answer.header("Cache-Control"), "public, max-age=86400");
        } else {
            EXPECT_EQ(answer.body, fmt::format(R"({{"error":"{}","code":{}}})", c.type_or_error, c.status)) << c.path;
            // An empty value means the header is absent: an error must not be cached for a day, or
            // artwork added later would stay hidden from that client.
            EXPECT_EQ(answer.header("Cache-Control"), "") << c.path;
        }
    }
    EXPECT_EQ(rig.client.get("/api/artwork?path=" + percent_encode_for_test((root / "Cover.JPG").native())).body, "jpeg bytes");
    EXPECT_EQ(rig.client.get("/api/artwork").status, 400u);
    // A repeated parameter is refused and neither value is picked.
    EXPECT_EQ(rig.client.get("/api/artwork?path=a&path=b").status, 400u);

    // A root added after the roots were read counts at once.
    write_file(rig.lib.outside / "later.png");
    {
        // Takes the lock the server's own database access goes through. The block ends before the
        // next request, so the lock is free again when the route needs the database.
        auto db = rig.server.state->runtime.block_on(rig.server.state->db.lock());
        const std::string roots = fmt::format(R"(["{}","{}"])", root.native(), rig.lib.outside.native());
        ASSERT_TRUE(db->execute("UPDATE libraries SET paths = ? WHERE id = 1", roots));
    }
    // The folder answered 403 a moment ago and now answers 200 without a restart, so the route
    // cannot rely on roots it read earlier.
    EXPECT_EQ(rig.client.get("/api/artwork?path=" + percent_encode_for_test((rig.lib.outside / "later.png").native())).status, 200u);

    // A library folder named through a link: its files are asked for by that name.
    const fs::path linked = root.parent_path() / "linked";
    fs::create_directory_symlink(root, linked);
    {
        auto db = rig.server.state->runtime.block_on(rig.server.state->db.lock());
        // Replaces the whole list: the link is now the one root, and the folder outside, added
        // just above, no longer counts.
        ASSERT_TRUE(db->execute("UPDATE libraries SET paths = ? WHERE id = 1",
                                fmt::format(R"(["{}"])", linked.native())));
    }
    EXPECT_EQ(rig.client.get("/api/artwork?path=" + percent_encode_for_test((linked / "Cover.JPG").native())).body, "jpeg bytes");
    // Stepping up from the link leads out of the music folder to a file that was served a moment
    // ago; it is refused since its folder is no longer a root.
    EXPECT_EQ(rig.client.get("/api/artwork?path=" + percent_encode_for_test((linked / ".." / "outside" / "later.png").native())).status, 403u);
}

}  // namespace
}  // namespace kestu::remote
