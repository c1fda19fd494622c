#pragma once

// A small library for database tests, written through the same operations a scan uses.
//
//     auto db = kestu::library::testing::open_temp_database(dir.path());
//     auto fixture = kestu::library::testing::build_fixture_library(db);
//     fixture.track("Dusk");  // the id of the track titled "Dusk"
//
// Contents (paths are absolute; "/" only):
//
// libraries  1 "Default" []                      tracks outside every root
//            2 "Music"    ["/music"]
//            3 "Podcasts" ["/podcasts/"]         stored with a trailing separator
// artists    "Alpha Band" (sort "Alpha Band"), "beta singer" (no sort name),
//            "Zeta Trio" (sort "Trio, Zeta")
// albums     "First Light"   Alpha Band  2001 Rock  artwork set   disc 1 in .../First Light,
//                                                                  disc 2 in .../First Light/CD2
//            "Greatest Hits" Alpha Band  2010 Rock                 /music/Alpha Band/Greatest Hits
//            "Greatest Hits" beta singer 2012 Pop                  /music/beta singer/Greatest Hits
//            "Live Set"      Zeta Trio   1999 Jazz                 one FLAC split by a CUE sheet
// tracks (title: path, library; notable columns)
//   Dawn     /music/Alpha Band/First Light/01 Dawn.flac       2  disc 1 #1, 16/44100, plays 5,
//                                                                rating 5, last played 1700000500
//   Noon     /music/Alpha Band/First Light/02 Noon.flac       2  disc 1 #2, 16/44100, rating 3
//   Dusk     /music/Alpha Band/First Light/CD2/01 Dusk.flac   2  disc 2 #1, 24/96000 (hi-res)
//   Hit One  /music/Alpha Band/Greatest Hits/01 Hit One.mp3   2  #1, mp3 320 kbit/s
//   Hit Two  /music/Alpha Band/Greatest Hits/02 Hit Two.mp3   2  #2, mp3 320 kbit/s
//   Beta Hit /music/beta singer/Greatest Hits/01 Beta Hit.flac 2 #1, 24/48000 (hi-res)
//   Opening, Middle, Closing                                  2  CUE tracks 1-3 of
//            /music/Zeta Trio/Live Set/live.flac, sheet live.cue, starts 0, 180000, 360000 ms,
//            ends 180000, 360000, none
//   Untitled /music/misc/untitled.wav                         2  no artist, album or numbers
//   Episode 1 /podcasts/show/ep1.mp3                          3  artist Zeta Trio, genre Podcast
//   Single   /home/me/Downloads/single.mp3                    1  artist Alpha Band, no album
// Every track's added_at is 1700000000 + 100 * its place in the list above (Dawn first), its
// duration 200 s + its place in seconds (Dawn 200.0 s, Single 211.0 s), modified_at 1600000000.
// playlists  "Road Trip" (manual: Dusk, Episode 1, Dawn at positions 0, 1, 2),
//            "Empty" (manual, no tracks),
//            "Smart Rock" (smart, rules: Genre Contains "rock"; not refreshed)

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "library/database/database.hpp"
#include "library/tests/test_support.hpp"

namespace kestu::library::testing {

inline Database open_database(const std::filesystem::path& file) {
    return must(Database::open(file), "open database");
}

// Column 0 of every row, as text.
inline std::vector<std::string> texts(Database& db, std::string_view sql) {
    return must(db.query_texts(sql), sql);
}

// Column 0 of the first row, as an integer.
inline std::int64_t number(Database& db, std::string_view sql) {
    return must(
        db.query_row(sql, [](const base::sqlite::Row& row) { return row.get<std::int64_t>(0); }),
        sql);
}

struct FixtureLibrary {
    std::int64_t default_library = kDefaultLibraryId;
    std::int64_t music_library = 0;
    std::int64_t podcast_library = 0;
    std::map<std::string, std::int64_t> tracks;     // by title
    std::map<std::string, std::int64_t> artists;    // by name
    std::map<std::string, std::int64_t> albums;     // by "title/artist name"
    std::map<std::string, std::int64_t> playlists;  // by name
    std::vector<std::string> titles;                // in the order written

    std::int64_t track(const std::string& title) const { return tracks.at(title); }
    std::int64_t artist(const std::string& name) const { return artists.at(name); }
    std::int64_t album(const std::string& title, const std::string& artist) const {
        return albums.at(title + "/" + artist);
    }
    std::int64_t playlist(const std::string& name) const { return playlists.at(name); }
};

// The plain track a test can adjust before upserting it.
inline Track make_track(std::string path, std::string title, std::int64_t library_id) {
    Track track;
    track.path = std::move(path);
    track.title = std::move(title);
    track.duration = core::Duration::from_secs(200);
    track.sample_rate = 44100;
    track.bit_depth = 16;
    track.channels = 2;
    track.codec = "FLAC";
    track.file_size = 30'000'000;
    track.library_id = library_id;
    track.modified_at = 1'600'000'000;
    return track;
}

inline FixtureLibrary build_fixture_library(Database& db) {
    FixtureLibrary f;
    must(db.execute("INSERT INTO libraries (name, paths, created_at, updated_at) VALUES "
                    "('Music', '[\"/music\"]', 1000, 1000)"),
         "music library");
    f.music_library = db.last_insert_rowid();
    must(db.execute("INSERT INTO libraries (name, paths, created_at, updated_at) VALUES "
                    "('Podcasts', '[\"/podcasts/\"]', 1000, 1000)"),
         "podcast library");
    f.podcast_library = db.last_insert_rowid();

    for (const char* name : {"Alpha Band", "beta singer", "Zeta Trio"}) {
        f.artists[name] = must(db.get_or_create_artist(name), "artist");
    }
    must(db.execute("UPDATE artists SET sort_name = ? WHERE id = ?", "Alpha Band",
                    f.artist("Alpha Band")),
         "sort name");
    must(db.execute("UPDATE artists SET sort_name = ? WHERE id = ?", "Trio, Zeta",
                    f.artist("Zeta Trio")),
         "sort name");

    struct AlbumSpec {
        const char* title;
        const char* artist;
        int year;
        const char* genre;
    };
    for (const AlbumSpec& spec : {AlbumSpec{"First Light", "Alpha Band", 2001, "Rock"},
                                  AlbumSpec{"Greatest Hits", "Alpha Band", 2010, "Rock"},
                                  AlbumSpec{"Greatest Hits", "beta singer", 2012, "Pop"},
                                  AlbumSpec{"Live Set", "Zeta Trio", 1999, "Jazz"}}) {
        const std::int64_t id =
            must(db.get_or_create_album(spec.title, f.artist(spec.artist)), "album");
        must(db.execute("UPDATE albums SET year = ?, genre = ? WHERE id = ?", spec.year, spec.genre,
                        id),
             "album year");
        f.albums[std::string(spec.title) + "/" + spec.artist] = id;
    }
    must(
        db.execute("UPDATE albums SET artwork_path = ? WHERE id = ?",
                   "/music/Alpha Band/First Light/cover.jpg", f.album("First Light", "Alpha Band")),
        "artwork");

    std::vector<Track> tracks;
    auto add = [&](Track track, const char* artist, const char* album) {
        if (artist != nullptr) {
            track.artist = artist;
            track.artist_id = f.artist(artist);
        }
        if (album != nullptr) {
            track.album = album;
            track.album_artist = artist;
            track.album_id = f.album(album, artist);
        }
        tracks.push_back(std::move(track));
    };
    // A track of First Light, a Rock album of 2001 on two discs.
    const auto first_light = [&](std::string file, std::string title, std::uint32_t disc,
                                 std::uint32_t number) {
        Track t = make_track("/music/Alpha Band/First Light/" + file, title, f.music_library);
        t.disc_number = disc;
        t.track_number = number;
        t.genre = "Rock";
        t.year = 2001;
        return t;
    };
    add(first_light("01 Dawn.flac", "Dawn", 1, 1), "Alpha Band", "First Light");
    add(first_light("02 Noon.flac", "Noon", 1, 2), "Alpha Band", "First Light");
    {
        Track t = first_light("CD2/01 Dusk.flac", "Dusk", 2, 1);
        t.bit_depth = 24;
        t.sample_rate = 96000;
        add(std::move(t), "Alpha Band", "First Light");
    }
    for (int n = 1; n <= 2; ++n) {
        const std::string title = n == 1 ? "Hit One" : "Hit Two";
        Track t = make_track(
            "/music/Alpha Band/Greatest Hits/0" + std::to_string(n) + " " + title + ".mp3", title,
            f.music_library);
        t.track_number = static_cast<std::uint32_t>(n);
        t.genre = "Rock";
        t.codec = "MP3";
        t.bitrate = 320;
        t.file_size = 8'000'000;
        add(std::move(t), "Alpha Band", "Greatest Hits");
    }
    {
        Track t = make_track("/music/beta singer/Greatest Hits/01 Beta Hit.flac", "Beta Hit",
                             f.music_library);
        t.track_number = 1;
        t.genre = "Pop";
        t.bit_depth = 24;
        t.sample_rate = 48000;
        add(std::move(t), "beta singer", "Greatest Hits");
    }
    const char* cue_titles[] = {"Opening", "Middle", "Closing"};
    for (std::uint32_t n = 1; n <= 3; ++n) {
        Track t =
            make_track("/music/Zeta Trio/Live Set/live.flac", cue_titles[n - 1], f.music_library);
        t.track_number = n;
        t.genre = "Jazz";
        t.cue_sheet_path = std::filesystem::path("/music/Zeta Trio/Live Set/live.cue");
        t.cue_track_number = n;
        t.cue_start_ms = (n - 1) * 180'000ULL;
        if (n < 3) {
            t.cue_end_ms = n * 180'000ULL;
        }
        add(std::move(t), "Zeta Trio", "Live Set");
    }
    {
        Track t = make_track("/music/misc/untitled.wav", "Untitled", f.music_library);
        t.codec = "WAV";
        add(std::move(t), nullptr, nullptr);
    }
    {
        Track t = make_track("/podcasts/show/ep1.mp3", "Episode 1", f.podcast_library);
        t.genre = "Podcast";
        t.codec = "MP3";
        t.bitrate = 128;
        add(std::move(t), "Zeta Trio", nullptr);
    }
    {
        Track t = make_track("/home/me/Downloads/single.mp3", "Single", f.default_library);
        t.codec = "MP3";
        t.bitrate = 192;
        add(std::move(t), "Alpha Band", nullptr);
    }

    for (std::size_t i = 0; i < tracks.size(); ++i) {
        Track& track = tracks[i];
        track.duration = core::Duration::from_secs(200 + i);
        const std::int64_t id = must(db.upsert_track(track), "track");
        must(db.execute("UPDATE tracks SET added_at = ? WHERE id = ?",
                        std::int64_t{1'700'000'000} + 100 * static_cast<std::int64_t>(i), id),
             "added_at");
        f.tracks[track.title] = id;
        f.titles.push_back(track.title);
    }
    must(db.execute("UPDATE tracks SET play_count = 5, rating = 5, last_played = 1700000500 "
                    "WHERE id = ?",
                    f.track("Dawn")),
         "play count");
    must(db.execute("UPDATE tracks SET rating = 3 WHERE id = ?", f.track("Noon")), "rating");

    f.playlists["Road Trip"] = must(db.create_playlist("Road Trip", "For the car"), "playlist");
    const std::int64_t road_trip[] = {f.track("Dusk"), f.track("Episode 1"), f.track("Dawn")};
    must(db.add_tracks_to_playlist(f.playlist("Road Trip"), road_trip), "playlist tracks");
    f.playlists["Empty"] = must(db.create_playlist("Empty", std::nullopt), "playlist");
    must(db.execute(
             "INSERT INTO playlists (name, is_smart, smart_rules) VALUES ('Smart Rock', 1, ?)",
             R"({"id":0,"name":"Smart Rock","rules":[{"field":"Genre","operator":"Contains",)"
             R"("value":{"String":"rock"}}],"match_all":true})"),
         "smart playlist");
    f.playlists["Smart Rock"] = db.last_insert_rowid();
    return f;
}

}  // namespace kestu::library::testing
