// The artwork commands through the dispatcher: settings with sealed keys, images as base64, and
// the artwork job's start, status and stop against fake web services.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/commands/artwork.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/state.hpp"
#include "base/log_testing.hpp"
#include "library/tests/artwork/artwork_support.hpp"
#include "command_calls.hpp"
#include "state_without_engine.hpp"

namespace kestu::app::commands {
namespace {

namespace fs = std::filesystem;
using json::Json;
using library::testing::FakeServices;
using library::testing::must;

// Gives each test its own temporary folder with a library database, a fake set of web services and
// a place for the key file. Commands run through the registry, while the helpers can also reach
// the database directly to plant or inspect stored texts.
class ArtworkCommandsTest : public testing::CommandCallsTest {
  protected:
    ArtworkCommandsTest() : CommandCallsTest(own_runtime_) {
        state_ = app::testing::app_state_without_engine(dir_.path() / "library.db");
        managed_.manage(state_);
        ArtworkCommandOptions options;
        // These callbacks read the fixture's members when they are called, not now. A test can
        // therefore change data_folder_ or key_file_ later and the next command works with the new
        // value.
        options.data_folder = [this]() -> std::optional<fs::path> { return data_folder_; };
        options.secrets = [this] { return platform::SecretProtector(key_file_); };
        options.services = [this] { return fake_.services(); };
        register_artwork_commands(registry_, std::move(options));
    }

    std::string stored(std::string_view key) {
        return state_->db.lock()->get_setting(key).value().value_or("<none>");
    }
    // Writes past the commands, so a test can plant texts that artwork_set_settings would not
    // produce.
    void store(std::string_view key, std::string_view value) {
        must(state_->db.lock()->set_setting(key, value), "set");
    }
    // Saves through the command, so keys are sealed on the way. A null fanart or lastfm value
    // means no key.
    void save(bool enabled, std::string email, Json fanart, Json lastfm) {
        ok("artwork_set_settings",
           {{"settings",
             {{"enabled", enabled}, {"contact_email", email}, {"fanart_api_key", fanart},
              {"lastfm_api_key", lastfm}}}});
    }

    // Waits until the job in the slot has ended.
    bool job_ended() {
        // An empty slot counts as ended too. The slot is locked afresh for each check and released
        // in between, so commands can still reach it.
        return library::testing::eventually([&] {
            auto slot = state_->artwork_fetch.lock();
            return !*slot || (*slot)->finished();
        });
    }

    library::testing::TempFolder dir_;
    FakeServices fake_;
    fs::path key_file_ = dir_.path() / "config" / "kestu" / "secret.key";
    std::optional<fs::path> data_folder_ = dir_.path() / "data";
    std::shared_ptr<AppState> state_;
    // Declared last, so it is destroyed first, while the state and the fake services still exist.
    base::Runtime own_runtime_{1, 1};  // last: see CommandCallsTest
};

TEST_F(ArtworkCommandsTest, ImageData) {
    const fs::path images = dir_.path() / "images";
    // A directory with an image's name, for the read failure checked further down.
    fs::create_directories(images / "folder.png");
    std::ofstream(images / "Cover.PNG") << "abc";
    std::ofstream(images / "empty.gif");
    struct Case {
        std::string name;
        std::string mime;
    };
    // The type follows the extension in any letter case, and an unknown or missing one gives
    // image/jpeg. The name ".png" counts as having no extension, because its only dot comes first.
    for (const Case& c : {Case{"Cover.PNG", "image/png"}, Case{"cover.jpeg", "image/jpeg"},
                          Case{"cover.tiff", "image/jpeg"}, Case{"cover", "image/jpeg"},
                          Case{".png", "image/jpeg"}, Case{"x.WebP", "image/webp"},
                          Case{"empty.gif", "image/gif"}}) {
        // Append mode creates the files that are missing but leaves the "abc" in Cover.PNG, which
        // is compared below.
        std::ofstream(images / c.name, std::ios::app);
        const Json answer = ok("image_get_data", {{"path", (images / c.name).string()}});
        EXPECT_EQ(answer["mime_type"], c.mime) << c.name;
    }
    // The three bytes of "abc" encode to exactly four base64 characters, "YWJj", without padding.
    EXPECT_EQ(ok("image_get_data", {{"path", (images / "Cover.PNG").string()}}),
              Json({{"data", "YWJj"}, {"mime_type", "image/png"}}));
    EXPECT_EQ(ok("image_get_data", {{"path", (images / "empty.gif").string()}})["data"], "");
    // The trailing slash shows that the message repeats the path just as it was given.
    const std::string missing = (images / "nope.jpg").string() + "/";
    EXPECT_EQ(error("image_get_data", {{"path", missing}}), "Image file not found: " + missing);
    EXPECT_EQ(error("image_get_data", {{"path", (images / "folder.png").string()}}),
              "Failed to read image: Is a directory (os error 21)");
    // Opening a FIFO would wait on the window's thread for a writer that never comes.
    ASSERT_EQ(::mkfifo((images / "pipe.jpg").c_str(), 0600), 0);
    EXPECT_EQ(error("image_get_data", {{"path", (images / "pipe.jpg").string()}}),
              "Failed to read image: not a regular file");
    // A device that never reports an end of file, so reading it whole would not finish.
    EXPECT_EQ(error("image_get_data", {{"path", "/dev/zero"}}),
              "Failed to read image: not a regular file");
}

TEST_F(ArtworkCommandsTest, SettingsDefaultsAndStoredTexts) {
    // Compared as text, so the order of the keys is checked along with the defaults.
    EXPECT_EQ(call("artwork_get_settings").text(),
              R"({"enabled":false,"contact_email":"","fanart_api_key":null,)"
              R"("lastfm_api_key":null})");
    // Only the exact text "true" enables fetching; other letter case, "1" or a trailing space all
    // leave it off.
    for (const auto& [text, enabled] : std::vector<std::pair<const char*, bool>>{
             {"true", true}, {"True", false}, {"TRUE", false}, {"1", false}, {"true ", false}}) {
        store("artwork_fetch_enabled", text);
        EXPECT_EQ(ok("artwork_get_settings")["enabled"], enabled) << text;
    }

    // Saving accepts an empty contact email even with fetching enabled; the start is what refuses
    // it.
    save(true, "", "fan-key-123", "");
    EXPECT_EQ(stored("artwork_fetch_enabled"), "true");
    EXPECT_EQ(stored("artwork_fetch_email"), "");
    EXPECT_EQ(stored("artwork_fetch_lastfm_key"), "");  // none is stored as the empty text
    const std::string sealed = stored("artwork_fetch_fanart_key");
    // The prefix marks a sealed key, and the clear key must not appear anywhere in the stored
    // text.
    EXPECT_TRUE(sealed.starts_with("KSP1:"));
    EXPECT_EQ(sealed.find("fan-key-123"), std::string::npos);
    // The fanart key comes back opened, while the lastfm key saved as empty text comes back as
    // null.
    EXPECT_EQ(ok("artwork_get_settings"),
              Json({{"enabled", true},
                    {"contact_email", ""},
                    {"fanart_api_key", "fan-key-123"},
                    {"lastfm_api_key", nullptr}}));

    // The array form, and what the argument reader refuses.
    ok("artwork_set_settings", {{"settings", Json::array({false, "me@x.org", nullptr, "  "})}});
    // Two spaces are kept as a key; only the empty text means none.
    EXPECT_EQ(ok("artwork_get_settings")["lastfm_api_key"], "  ");
    // The array form needs all four values, so two are refused instead of being filled up with
    // defaults.
    EXPECT_NE(error("artwork_set_settings", {{"settings", Json::array({false, "me"})}})
                  .find("struct ArtworkFetchSettings with 4 elements"),
              std::string::npos);
    EXPECT_NE(error("artwork_set_settings", {{"settings", {{"enabled", true}}}})
                  .find("missing field `contact_email`"),
              std::string::npos);
}

TEST_F(ArtworkCommandsTest, KeysThatDoNotOpenAreNoKeys) {
    // A key stored before keys were sealed is read, and sealed at the next save.
    store("artwork_fetch_lastfm_key", "legacy-plain");
    // Text without the sealed prefix is returned as it stands.
    EXPECT_EQ(ok("artwork_get_settings")["lastfm_api_key"], "legacy-plain");
    Json settings = ok("artwork_get_settings");
    // Saving back exactly what was read is enough to seal the old key, and its value must survive
    // the change.
    ok("artwork_set_settings", {{"settings", settings}});
    EXPECT_TRUE(stored("artwork_fetch_lastfm_key").starts_with("KSP1:"));
    EXPECT_EQ(ok("artwork_get_settings")["lastfm_api_key"], "legacy-plain");

    // Changed sealed text is never sent as the key itself.
    std::string tampered = stored("artwork_fetch_lastfm_key");
    // Index 8 lies past the five characters of "KSP1:", so the prefix stays valid and only the
    // sealed part changes. Choosing between 'A' and 'B' makes sure the character really differs.
    tampered[8] = tampered[8] == 'A' ? 'B' : 'A';
    store("artwork_fetch_lastfm_key", tampered);
    log::testing::Capture capture;
    EXPECT_EQ(ok("artwork_get_settings")["lastfm_api_key"], nullptr);
    // The log must not carry the stored text either.
    EXPECT_FALSE(capture.contains(tampered));

    // The same database under another user's key file.
    save(false, "me@x.org", "fan", "fm");
    // The next read uses this other key file, so neither key sealed under the first one opens. The
    // email is not sealed and still reads back.
    key_file_ = dir_.path() / "elsewhere" / "secret.key";
    settings = ok("artwork_get_settings");
    EXPECT_EQ(settings["fanart_api_key"], nullptr);
    EXPECT_EQ(settings["lastfm_api_key"], nullptr);
    EXPECT_EQ(settings["contact_email"], "me@x.org");
}

TEST_F(ArtworkCommandsTest, StartChecksInOrder) {
    // Nothing is stored yet, so this is the default; the next case stores an explicit false.
    EXPECT_EQ(error("artwork_start_fetch"), "Artwork fetching is disabled in settings");
    save(false, "", nullptr, nullptr);
    EXPECT_EQ(error("artwork_start_fetch"), "Artwork fetching is disabled in settings");
    save(true, "", nullptr, nullptr);
    EXPECT_EQ(error("artwork_start_fetch"), "Contact email is required for MusicBrainz API");
    // Three spaces are not empty to the email check, so the start gets as far as the missing data
    // folder and reports that instead.
    save(true, "   ", nullptr, nullptr);
    data_folder_.reset();
    EXPECT_EQ(error("artwork_start_fetch"), "unknown path");
    // A refused start leaves no job in the slot.
    EXPECT_FALSE(state_->artwork_fetch.lock()->has_value());

    // An in-memory library cannot be handed to the job.
    data_folder_ = dir_.path() / "data";
    // Needs a registry of its own, because the fixture's managed_ keeps the first state it was
    // given. The data folder is set again beforehand so that the start reaches the database check.
    auto memory = app::testing::app_state_without_engine(app::testing::empty_database());
    ManagedState managed;
    managed.manage(memory);
    must(memory->db.lock()->set_setting("artwork_fetch_enabled", "true"), "set");
    must(memory->db.lock()->set_setting("artwork_fetch_email", "me@x.org"), "set");
    const Answer answer =
        invoke_and_wait(registry_, managed, runtime_, "artwork_start_fetch", Json::object());
    EXPECT_EQ(answer.text(), R"({"message":"Cannot fetch artwork with in-memory database"})");
}

TEST_F(ArtworkCommandsTest, StartStatusAndStop) {
    // With no job in the slot the status is idle with every counter at zero.
    EXPECT_EQ(call("artwork_get_status").text(),
              R"({"running":false,"phase":"idle","local_current":0,"local_total":0,)"
              R"("local_found":0,"albums_current":0,"albums_total":0,"artists_current":0,)"
              R"("artists_total":0,"current_item":null})");
    {
        // The block releases the database lock before the commands below need it; holding on to it
        // would block them.
        auto db = state_->db.lock();
        const std::int64_t artist = must(db->get_or_create_artist("Lake Trio"), "artist");
        must(db->get_or_create_album("Night Songs", artist), "album");
    }
    fake_.route_album(library::testing::album_search_target("Night Songs", "Lake Trio"), "r1");
    // Set before the start so that the job stops at the image download and stays running for as
    // long as the test needs.
    fake_.web.hold("/img/r1");
    save(true, "me@x.org", nullptr, nullptr);
    log::testing::Capture capture;
    EXPECT_EQ(ok("artwork_start_fetch"), nullptr);
    EXPECT_TRUE(capture.contains("Started background artwork fetch task"));
    // Once the request has arrived the job is held there, so the counters read below cannot move
    // on.
    ASSERT_TRUE(fake_.web.wait_for("/img/r1"));

    // Running: a second start is refused, even with fetching now disabled.
    save(false, "me@x.org", nullptr, nullptr);
    EXPECT_EQ(error("artwork_start_fetch"), "Artwork fetch already running");
    // The one album is counted in both passes: it gives a local total of 1 and an album total of
    // 1.
    const Json running = ok("artwork_get_status");
    EXPECT_EQ(running["phase"], "fetching");
    EXPECT_EQ(running["running"], true);
    EXPECT_EQ(running["albums_total"], 1);
    EXPECT_EQ(running["local_total"], 1);

    fake_.web.release();
    ASSERT_TRUE(job_ended());
    const Json done = ok("artwork_get_status");
    EXPECT_EQ(done["phase"], "complete");
    EXPECT_EQ(done["running"], false);
    EXPECT_EQ(done["albums_current"], 1);
    // The name carries the album's id, which is 1 for the first album in a new database.
    EXPECT_TRUE(fs::exists(*data_folder_ / "artwork_cache" / "album_1_remote.png"));

    // Stopping a job that has already finished still logs the cancel and empties the slot, which
    // is why the status goes from complete back to idle.
    EXPECT_EQ(ok("artwork_stop_fetch"), nullptr);
    EXPECT_TRUE(capture.contains("Cancelled artwork fetch task"));
    EXPECT_EQ(ok("artwork_get_status")["phase"], "idle");
    // A new capture is needed because the first one already holds the message. With the slot
    // empty, the stop succeeds and logs nothing.
    log::testing::Capture quiet;
    EXPECT_EQ(ok("artwork_stop_fetch"), nullptr);
    EXPECT_FALSE(quiet.contains("Cancelled"));
}

TEST_F(ArtworkCommandsTest, PhaseComesFromTheCounters) {
    struct Case {
        std::array<std::uint64_t, 7> counters;  // local cur/total/found, albums, artists
        bool finished;
        std::string phase;
        bool running;
    };
    // Unfinished local files give "local", then unfinished albums or artists give "fetching", and
    // caught-up counters give "complete". In the fourth case the albums are done at 9 of 9, but
    // artists at 1 of 4 keep it fetching. All zeros on a finished job is "idle".
    const std::vector<Case> cases = {
        {{0, 0, 0, 0, 0, 0, 0}, true, "idle", false},
        {{2, 5, 1, 0, 0, 0, 0}, false, "local", true},
        {{5, 5, 0, 2, 9, 0, 0}, false, "fetching", true},
        {{5, 5, 0, 9, 9, 1, 4}, false, "fetching", true},
        {{5, 5, 0, 0, 0, 0, 0}, false, "complete", false},
        {{1, 1, 0, 3, 3, 2, 2}, true, "complete", false},
        // A job that has ended before its counters caught up is not running any more.
        {{0, 3, 0, 0, 0, 0, 0}, true, "local", false},
    };
    for (const Case& c : cases) {
        library::ArtworkFetchJob job;
        auto& p = *job.progress;
        p.local_current = c.counters[0];
        p.local_total = c.counters[1];
        p.local_found = c.counters[2];
        p.albums_current = c.counters[3];
        p.albums_total = c.counters[4];
        p.artists_current = c.counters[5];
        p.artists_total = c.counters[6];
        p.finished = c.finished;
        p.set_current_item("Artist: X");
        // Put straight into the slot without starting any work, so the counters stay exactly as
        // the case sets them.
        state_->artwork_fetch.replace(std::move(job));
        const Json status = ok("artwork_get_status");
        EXPECT_EQ(status["phase"], c.phase) << status.dump();
        EXPECT_EQ(status["running"], c.running) << status.dump();
        // The current item is passed on in every phase, even when nothing is running.
        EXPECT_EQ(status["current_item"], "Artist: X");
        // The start answers what the status said: refused only while running (fetching is off
        // in these settings, which the start checks next).
        EXPECT_EQ(error("artwork_start_fetch"), c.running ? "Artwork fetch already running"
                                                           : "Artwork fetching is disabled in settings")
            << status.dump();
    }

    // A job done by its counters but still storing its last results is told to stop when a
    // new start takes its place, not left running where nobody can reach it.
    library::ArtworkFetchJob winding_down;
    // Two of two makes the job complete by its counters, although it has not been marked finished.
    winding_down.progress->local_total = 2;
    winding_down.progress->local_current = 2;
    // Copied before the job is moved into the slot. The copy shares its cancel state with the job,
    // so the test can still see the request after the job has been replaced.
    const library::CancelToken old_token = winding_down.cancel_token;
    state_->artwork_fetch.replace(std::move(winding_down));
    save(true, "me@x.org", nullptr, nullptr);
    EXPECT_EQ(ok("artwork_start_fetch"), nullptr);
    EXPECT_TRUE(old_token.cancelled());
    // Waits for the new job, so that it is not still working when the fixture is torn down.
    ASSERT_TRUE(job_ended());
}

}  // namespace
}  // namespace kestu::app::commands
