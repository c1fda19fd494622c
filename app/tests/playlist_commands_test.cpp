// The playlist and smart-playlist commands through the dispatcher: listing, creating, renaming,
// deleting, the ordered entries and their edits, and the smart playlists' rules, refreshes and
// previews.
#include "library_commands_harness.hpp"

namespace kestu::app::commands::testing {
namespace {

using PlaylistCommandsTest = LibraryCommandsTest;

// The playlist's entries as (title, position), in position order.
std::vector<std::pair<std::string, std::int64_t>> entries(LibraryCommandsTest& test,
                                                          std::int64_t playlist) {
    // Reads the table directly instead of asking playlist_get_tracks, so that the raw positions,
    // including gaps left by a move, can be compared.
    return test.with_db([&](library::Database& db) {
        std::vector<std::pair<std::string, std::int64_t>> out;
        auto statement = must(kestu::library::detail::connection_of(db).prepare(
                                  "SELECT t.title, p.position FROM playlist_tracks p JOIN tracks t "
                                  "ON t.id = p.track_id WHERE p.playlist_id = ? ORDER BY "
                                  "p.position"),
                              "prepare");
        must(statement.bind_all(playlist), "bind");
        while (must(statement.step(), "step") == base::sqlite::Step::row) {
            out.emplace_back(must(statement.row().get<std::string>(0), "title"),
                             must(statement.row().get<std::int64_t>(1), "position"));
        }
        return out;
    });
}

// Lets a test see whether a command stamped the playlist. The tests first set the column to 0, so
// a new stamp shows as a value above 0.
std::int64_t updated_at(LibraryCommandsTest& test, std::int64_t playlist) {
    return test.with_db([&](library::Database& db) {
        return must(
            db.query_row(
                "SELECT updated_at FROM playlists WHERE id = ?",
                [](const base::sqlite::Row& row) { return row.get<std::int64_t>(0); }, playlist),
            "updated_at");
    });
}

// Runs a table of edits, each on its own new playlist, and checks both the command's answer and
// the rows it leaves behind.
TEST_F(PlaylistCommandsTest, EditsKeepTheOrderAsDocumented) {
    // Tracks A..E of the fixture.
    const std::map<std::string, std::string> names = {
        {"A", "Dawn"}, {"B", "Noon"}, {"C", "Dusk"}, {"D", "Hit One"}, {"E", "Hit Two"}};
    // Turns a letter into the id of the fixture's track with that title. A letter outside A..E
    // makes names.at throw.
    auto id = [&](const std::string& letter) { return fixture_.track(names.at(letter)); };
    using Entries = std::vector<std::pair<std::string, std::int64_t>>;
    // Turns the expected letters into titles, since entries() reports titles: {"C", 3} becomes
    // {"Dusk", 3}.
    auto as_entries = [&](std::vector<std::pair<std::string, std::int64_t>> letters) {
        Entries out;
        for (auto& [letter, position] : letters)
            out.emplace_back(names.at(letter), position);
        return out;
    };
    // The answer is kept as text, so one table can hold counts ("1") and booleans ("true") alike.
    struct Case {
        const char* what;
        std::vector<std::string> start;  // added in this order, positions 0, 1, ...
        const char* command;
        Json args;  // without playlistId; track letters are resolved below
        std::string answer;
        Entries after;
    };
    // In the first case A and B hold 0 and 1. The added B would take 2 but is already there, so
    // that position stays unused, C lands on 3, and the answer counts only C. In the move beyond
    // the end, B and C close up to 0 and 1 while A takes 10 as given, not clamped to 2. Removing C
    // from five entries shifts D and E down by one, so no gap remains there.
    const Case cases[] = {
        {"add skips a duplicate but uses its position",
         {"A", "B"},
         "playlist_add_tracks",
         {{"trackIds", {"B", "C"}}},
         "1",
         as_entries({{"A", 0}, {"B", 1}, {"C", 3}})},
        {"add the same id twice",
         {},
         "playlist_add_tracks",
         {{"trackIds", {"C", "C"}}},
         "1",
         as_entries({{"C", 0}})},
        {"add an empty list",
         {"A"},
         "playlist_add_tracks",
         {{"trackIds", Json::array()}},
         "0",
         as_entries({{"A", 0}})},
        {"remove closes the gap",
         {"A", "B", "C", "D", "E"},
         "playlist_remove_track",
         {{"trackId", "C"}},
         "true",
         as_entries({{"A", 0}, {"B", 1}, {"D", 2}, {"E", 3}})},
        {"remove a track not in it",
         {"A", "B"},
         "playlist_remove_track",
         {{"trackId", "E"}},
         "false",
         as_entries({{"A", 0}, {"B", 1}})},
        {"move down",
         {"A", "B", "C", "D"},
         "playlist_reorder",
         {{"trackId", "B"}, {"newPosition", 3}},
         "true",
         as_entries({{"A", 0}, {"C", 1}, {"D", 2}, {"B", 3}})},
        {"move up",
         {"A", "B", "C", "D"},
         "playlist_reorder",
         {{"trackId", "D"}, {"newPosition", 0}},
         "true",
         as_entries({{"D", 0}, {"A", 1}, {"B", 2}, {"C", 3}})},
        {"move beyond the end leaves a gap",
         {"A", "B", "C"},
         "playlist_reorder",
         {{"trackId", "A"}, {"newPosition", 10}},
         "true",
         as_entries({{"B", 0}, {"C", 1}, {"A", 10}})},
        {"move a track not in it",
         {"A"},
         "playlist_reorder",
         {{"trackId", "E"}, {"newPosition", 0}},
         "false",
         as_entries({{"A", 0}})},
    };
    for (const Case& c : cases) {
        // A new playlist for each case keeps one case's rows out of the next, and the case's
        // description serves as its name.
        const std::int64_t playlist = ok("playlist_create", {{"name", c.what}});
        std::vector<std::int64_t> start;
        for (const std::string& letter : c.start)
            start.push_back(id(letter));
        // The starting entries go in through the same command that the first cases test. An empty
        // start sends an empty list and leaves the playlist empty.
        ok("playlist_add_tracks", {{"playlistId", playlist}, {"trackIds", start}});
        // The case is const, so the letters are replaced by ids in a copy.
        Json args = c.args;
        args["playlistId"] = playlist;
        if (args.contains("trackId"))
            args["trackId"] = id(args["trackId"]);
        // The list is rebuilt in its order and with its repeats, because the duplicate cases
        // depend on both reaching the command.
        if (args.contains("trackIds")) {
            Json ids = Json::array();
            for (const Json& letter : args["trackIds"])
                ids.push_back(id(letter));
            args["trackIds"] = ids;
        }
        EXPECT_EQ(text(c.command, args), c.answer) << c.what;
        EXPECT_EQ(entries(*this, playlist), c.after) << c.what;
    }
}

TEST_F(PlaylistCommandsTest, AFailingAddChangesNothing) {
    const std::int64_t road_trip = fixture_.playlist("Road Trip");
    const auto before = entries(*this, road_trip);
    // The valid track comes first and the unknown id second. In the other order the failure could
    // come before anything was inserted, and the unchanged entries would prove nothing about
    // undoing.
    const Answer answer =
        call("playlist_add_tracks",
             {{"playlistId", road_trip}, {"trackIds", {fixture_.track("Noon"), 999999}}});
    EXPECT_FALSE(answer.ok);
    // An ASSERT, because the next check looks up a member of the value. A database failure answers
    // an object with a message, while a refused argument answers a plain string, as the reorder
    // check below shows.
    ASSERT_TRUE(answer.value.is_object());
    EXPECT_NE(answer.value["message"].get<std::string>().find("FOREIGN KEY"), std::string::npos)
        << answer.text();
    EXPECT_EQ(entries(*this, road_trip), before);  // Noon went back out with the failure

    // Adding to an unknown playlist is an error, unlike renaming or deleting one, which answers
    // false.
    const Answer no_playlist = call(
        "playlist_add_tracks", {{"playlistId", 999999}, {"trackIds", {fixture_.track("Noon")}}});
    EXPECT_FALSE(no_playlist.ok);
    EXPECT_TRUE(no_playlist.value.is_object());

    // The negative position is refused while the arguments are read. The expected text opens with
    // a quote because it is the JSON form of a string.
    EXPECT_TRUE(
        text("playlist_reorder",
             {{"playlistId", road_trip}, {"trackId", fixture_.track("Dusk")}, {"newPosition", -1}})
            .starts_with("\"invalid args `newPosition` for command `playlist_reorder`: "
                         "invalid value"));
}

TEST_F(PlaylistCommandsTest, ListCreateRenameDelete) {
    // Removes the fixture's own playlists so that the listing below holds exactly the ones created
    // here, at known indexes.
    with_db([&](library::Database& db) { must(db.execute_sql("DELETE FROM playlists"), "clear"); });
    EXPECT_EQ(text("playlist_list"), "[]");
    // Created as b, A, a and then c, while the listing is expected as A, a, b, c, so creation
    // order cannot pass for sorting by name.
    for (const char* name : {"b", "A", "a"})
        ok("playlist_create", {{"name", name}});
    const std::int64_t timed = ok("playlist_create", {{"name", "c"}, {"description", "two"}});
    // Gives the two tracks 1000 ms and 2500 ms, so the playlist's duration must come out as 3.5
    // seconds. Setting every updated_at to 0 makes a later stamp visible even if it falls in the
    // same clock tick as the creation.
    with_db([&](library::Database& db) {
        must(
            db.execute("UPDATE tracks SET duration_ms = 1000 WHERE id = ?", fixture_.track("Dawn")),
            "duration");
        must(
            db.execute("UPDATE tracks SET duration_ms = 2500 WHERE id = ?", fixture_.track("Noon")),
            "duration");
        must(db.execute_sql("UPDATE playlists SET updated_at = 0"), "updated_at");
    });
    EXPECT_EQ(text("playlist_add_tracks",
                   {{"playlistId", timed},
                    {"trackIds", {fixture_.track("Dawn"), fixture_.track("Noon")}}}),
              "2");
    EXPECT_GT(updated_at(*this, timed), 0);

    const Json list = ok("playlist_list");
    std::vector<std::string> names;
    for (const Json& playlist : list)
        names.push_back(playlist["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b", "c"}));
    // A playlist without tracks has a duration of 0.0, not null, whereas a description that was
    // not given is null.
    EXPECT_EQ(list[0]["duration"], 0.0);
    EXPECT_EQ(list[0]["description"], nullptr);
    // Compared as text so that the order of the members counts too. The id and both timestamps
    // vary from run to run and are filled in from values already read.
    const std::string c_text = call("playlist_list").value[3].dump();
    EXPECT_EQ(c_text, fmt::format(R"({{"id":{},"name":"c","description":"two","is_smart":false,)"
                                  R"("smart_rules":null,"track_count":2,"duration":3.5,)"
                                  R"("created_at":{},"updated_at":{}}})",
                                  timed, list[3]["created_at"].get<std::int64_t>(),
                                  list[3]["updated_at"].get<std::int64_t>()));

    // Index 1 is "a" in the sorted listing. Its stamp is still 0, which shows that adding tracks
    // to "c" touched only that playlist.
    const std::int64_t a = list[1]["id"];
    EXPECT_EQ(updated_at(*this, a), 0);
    // Renaming to the name it already has still counts as a change: the answer is true and the
    // stamp moves.
    EXPECT_EQ(text("playlist_rename", {{"playlistId", a}, {"name", "a"}}), "true");
    EXPECT_GT(updated_at(*this, a), 0);
    EXPECT_EQ(text("playlist_rename", {{"playlistId", 999}, {"name", "x"}}), "false");

    EXPECT_EQ(ok("playlist_get_tracks", {{"playlistId", timed}}).size(), 2u);
    // An unknown playlist reads as empty, not as an error.
    EXPECT_EQ(text("playlist_get_tracks", {{"playlistId", 999}}), "[]");
    EXPECT_EQ(text("playlist_delete", {{"playlistId", timed}}), "true");
    EXPECT_EQ(text("playlist_delete", {{"playlistId", timed}}), "false");
    // Deleting a playlist takes its entries with it but leaves the tracks: the library still
    // counts 12.
    EXPECT_TRUE(entries(*this, timed).empty());
    EXPECT_EQ(ok("library_get_track_count"), 12);
}

// A rule text: Genre <op> "value", with an optional limit.
std::string genre_rules(std::string_view op, std::string_view value,
                        std::optional<std::uint64_t> limit = std::nullopt) {
    // Doubled braces are fmt's way of writing a literal brace. The operator and value are inserted
    // without escaping, so they must not contain quotes or backslashes. Without a limit the member
    // is left out entirely; with 100 the text ends in "match_all":true,"limit":100}.
    return fmt::format(R"({{"id":0,"name":"x","rules":[{{"field":"Genre","operator":"{}",)"
                       R"("value":{{"String":"{}"}}}}],"match_all":true{}}})",
                       op, value, limit ? fmt::format(R"(,"limit":{})", *limit) : "");
}

TEST_F(PlaylistCommandsTest, SmartPlaylists) {
    // Rules that cannot be parsed are accepted when the playlist is created. They match nothing,
    // so reading gives an empty list and a refresh answers 0.
    const std::int64_t broken =
        ok("smart_playlist_create", {{"name", "Broken"}, {"rulesJson", "not json"}});
    EXPECT_EQ(ok("playlist_get_tracks", {{"playlistId", broken}}), Json::array());
    EXPECT_EQ(text("smart_playlist_refresh", {{"playlistId", broken}}), "0");

    const std::int64_t jazz = ok("smart_playlist_create",
                                 {{"name", "Jazz"}, {"rulesJson", genre_rules("Equals", "Jazz")}});
    // The three tracks are there without any refresh in between.
    EXPECT_EQ(ok("playlist_get_tracks", {{"playlistId", jazz}}).size(), 3u);
    const Json listed = ok("playlist_list");
    for (const Json& playlist : listed) {
        if (playlist["id"] == jazz) {
            EXPECT_EQ(playlist["is_smart"], true);
            // The rules come back as the same text that was stored, not a rewritten form.
            EXPECT_EQ(playlist["smart_rules"], genre_rules("Equals", "Jazz"));
        }
    }

    // Road Trip is an ordinary playlist: it takes no rules, and its three tracks stay as they
    // were. An unknown id gets the same answer, false.
    EXPECT_EQ(text("smart_playlist_update_rules", {{"playlistId", fixture_.playlist("Road Trip")},
                                                   {"rulesJson", genre_rules("Equals", "Pop")}}),
              "false");
    EXPECT_EQ(ok("playlist_get_tracks", {{"playlistId", fixture_.playlist("Road Trip")}}).size(),
              3u);
    EXPECT_EQ(text("smart_playlist_update_rules",
                   {{"playlistId", 999}, {"rulesJson", genre_rules("Equals", "Pop")}}),
              "false");
    // Saving identical rules still answers true, so the answer tells that the smart playlist was
    // found, not that anything differed.
    EXPECT_EQ(text("smart_playlist_update_rules",
                   {{"playlistId", jazz}, {"rulesJson", genre_rules("Equals", "Jazz")}}),
              "true");
    EXPECT_EQ(text("smart_playlist_update_rules",
                   {{"playlistId", jazz}, {"rulesJson", genre_rules("Equals", "Pop")}}),
              "true");
    // The new rules take effect at once: the jazz tracks are gone and the one Pop track is in,
    // again without a refresh.
    EXPECT_EQ(titles(ok("playlist_get_tracks", {{"playlistId", jazz}})),
              (std::vector<std::string>{"Beta Hit"}));

    EXPECT_EQ(text("smart_playlist_refresh", {{"playlistId", 999}}), "0");
    EXPECT_EQ(text("smart_playlist_refresh", {{"playlistId", fixture_.playlist("Smart Rock")}}),
              "5");
    // Smart Rock and Jazz hold tracks; Broken does not.
    EXPECT_EQ(text("smart_playlist_refresh_all"), "2");
}

TEST_F(PlaylistCommandsTest, PreviewCountsUpToTheLimit) {
    with_db([](library::Database& db) {
        // Each track gets its own path, so the 250 upserts make 250 rows beside the fixture's 12.
        for (int i = 0; i < 250; ++i) {
            auto track = library::testing::make_track(fmt::format("/bulk/{:03}.flac", i),
                                                      fmt::format("Bulk {}", i), 1);
            track.genre = "Bulk";
            must(db.upsert_track(track), "bulk");
        }
    });
    struct Case {
        std::string rules;
        const char* count;
    };
    // A limit of 100 caps the 250 matches. The largest 64-bit limit must act as no cap instead of
    // wrapping to a negative or small number. An empty rule list matches the whole library, 250 +
    // 12 = 262, or 7 under a limit of 7. Rules lacking the other members count 0, just like text
    // that is not JSON.
    const Case cases[] = {
        {genre_rules("Equals", "Bulk", 100), "100"},
        {genre_rules("Equals", "Bulk"), "250"},
        {genre_rules("Equals", "Bulk", std::numeric_limits<std::uint64_t>::max()), "250"},
        {genre_rules("Equals", "Nothing"), "0"},
        {R"({"id":0,"name":"all","rules":[],"match_all":true})", "262"},
        {R"({"id":0,"name":"all","rules":[],"match_all":true,"limit":7})", "7"},
        {"not json", "0"},
        {R"({"rules":[]})", "0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text("smart_playlist_preview_count", {{"rulesJson", c.rules}}), c.count)
            << c.rules;
}

}  // namespace
}  // namespace kestu::app::commands::testing
