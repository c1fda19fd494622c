#pragma once

// What the artwork tests share: a simulated clock, the fake services with answers shaped like
// the real ones, image bodies and a small library.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/testing/eventually.hpp"
#include "base/testing/fake_web_service.hpp"
#include "library/artwork/fetcher.hpp"
#include "library/artwork/job.hpp"
#include "library/database/database.hpp"
#include "library/tests/database/fixture_library.hpp"
#include "library/tests/test_support.hpp"

namespace kestu::library::testing {

// A clock whose time moves only when every loop that entered it waits: it then jumps to the
// earliest wake-up. Requests in flight hold time still, so runs are the same every time.
class SimClock final : public JobClock {
  public:
    time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    void sleep_until(time_point when) override {
        std::unique_lock lock(mutex_);
        if (when <= now_)
            return;
        wakes_.insert(when);
        advance_if_all_wait();
        woken_.wait(lock, [&] { return now_ >= when; });
    }

    void enter(int loops) override {
        std::lock_guard lock(mutex_);
        loops_ += loops;
    }

    void leave() override {
        std::lock_guard lock(mutex_);
        --loops_;
        advance_if_all_wait();
    }

    // Seconds since the clock started.
    double seconds() {
        std::lock_guard lock(mutex_);
        return std::chrono::duration<double>(now_ - start_).count();
    }

  private:
    void advance_if_all_wait() {
        if (wakes_.empty() || static_cast<int>(wakes_.size()) < std::max(loops_, 1))
            return;
        now_ = *wakes_.begin();
        // The woken leave the count at once, so a sleeper that comes next cannot see them waiting.
        while (!wakes_.empty() && *wakes_.begin() <= now_)
            wakes_.erase(wakes_.begin());
        woken_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable woken_;
    const time_point start_ = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    time_point now_ = start_;
    std::multiset<time_point> wakes_;
    int loops_ = 0;
};

inline const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png-body";
inline const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg-body";

// The fake services and fetcher settings pointing at them.
struct FakeServices {
    kestu::testing::FakeWebService web;
    std::shared_ptr<SimClock> clock = std::make_shared<SimClock>();

    FakeServices() {
        web.set_clock([clock = clock] { return clock->seconds(); });
    }

    ArtworkServices services() const {
        ArtworkServices services;
        services.endpoints.musicbrainz = web.base() + "/mb";
        services.endpoints.cover_art_archive = web.base() + "/caa";
        services.endpoints.fanart = web.base() + "/fanart";
        services.endpoints.lastfm = web.base() + "/lastfm";
        services.clock = clock;
        services.musicbrainz_pacer =
            std::make_shared<RequestPacer>(clock, std::chrono::milliseconds(1000));
        return services;
    }

    // A release search answer as the service writes it: each release with its id, score and one
    // credited artist, among members the fetcher skips.
    struct Release {
        std::string id;
        std::optional<int> score;
        std::string artist = "Lake Trio";
        std::string artist_id = "artist-mbid";
    };
    static std::string release_search(const std::vector<Release>& releases) {
        std::string list;
        for (const Release& r : releases) {
            if (!list.empty())
                list += ",";
            list += fmt::format(
                R"({{"id":"{}",{}"status-id":"4e30","title":"Night Songs","artist-credit":)"
                R"([{{"name":"{}","joinphrase":"","artist":{{"id":"{}","name":"{}","sort-name":"x",)"
                R"("disambiguation":""}}}}],"release-group":{{"id":"rg","primary-type":"Album"}},)"
                R"("media":[{{"format":"CD","track-count":9}}]}})",
                r.id, r.score ? fmt::format(R"("score":{},)", *r.score) : "", r.artist,
                r.artist_id, r.artist);
        }
        return fmt::format(R"({{"created":"2024-01-01T00:00:00.000Z","count":{},"offset":0,)"
                           R"("releases":[{}]}})",
                           releases.size(), list);
    }

    // A Cover Art Archive listing with one image.
    static std::string cover_art(const std::string& image_members) {
        return fmt::format(R"({{"images":[{{"approved":true,"back":false,"comment":"","edit":1,)"
                           R"("id":1,"types":["Front"],{}}}],"release":"https://mb/release/r"}})",
                           image_members);
    }

    // Routes one album's whole lookup: search, listing and a PNG image.
    void route_album(const std::string& search_target, const std::string& release_id,
                     const std::string& image = kPng) {
        web.route(search_target, {200, release_search({{release_id, 100}}), {}});
        web.route("/caa/release/" + release_id,
                  {200,
                   cover_art(fmt::format(R"("front":true,"image":"{}","thumbnails":{{}})",
                                         web.url("/img/" + release_id))),
                   {}});
        web.route("/img/" + release_id, {200, image, {}});
    }
};

inline std::string album_search_target(std::string_view title, std::string_view artist) {
    return fmt::format("/mb/ws/2/release?query={}&fmt=json&limit=5",
                       percent_encode(fmt::format(R"(release:"{}" AND artist:"{}")", title, artist)));
}

// A library file in a folder of its own, with a second connection for the test's checks.
struct TestLibrary {
    TempFolder dir{"kestu-artwork"};
    std::filesystem::path db_path = dir.path() / "library.db";
    std::filesystem::path cache = dir.path() / "artwork_cache";
    Database db = must(Database::open(db_path), "open");

    std::int64_t artist(std::string_view name) { return must(db.get_or_create_artist(name), "artist"); }
    std::int64_t album(std::string_view title, std::int64_t artist_id) {
        return must(db.get_or_create_album(title, artist_id), "album");
    }
    std::int64_t count(std::string_view sql) { return number(db, sql); }
    std::int64_t artists_with_images() {
        return count("SELECT COUNT(*) FROM artists WHERE image_path IS NOT NULL");
    }
    std::int64_t albums_with_artwork() {
        return count("SELECT COUNT(*) FROM albums WHERE artwork_path IS NOT NULL");
    }
    std::shared_ptr<JobDatabase> job_db() {
        return std::make_shared<JobDatabase>(must(Database::open(db_path), "open"));
    }
};

// Looks every 2 ms, for up to ten seconds.
inline constexpr base::testing::Poll eventually{.limit = std::chrono::seconds(10),
                                                .step = std::chrono::milliseconds(2)};

inline ArtworkFetchSettings enabled_settings() {
    return ArtworkFetchSettings{true, "me@example.org", std::nullopt, std::nullopt};
}

}  // namespace kestu::library::testing
