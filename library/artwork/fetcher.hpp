#pragma once

// The artwork job's web client: album covers from the MusicBrainz search and the Cover Art
// Archive, artist images from fanart.tv (through the artist's MusicBrainz id) and Last.fm.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/http.hpp"

namespace kestu::library {

inline constexpr std::string_view kArtworkFetcherLogTarget = "kestu_library::artwork_fetcher";

// The user's artwork settings.
struct ArtworkFetchSettings {
    bool enabled = false;
    std::string contact_email;
    std::optional<std::string> fanart_api_key;
    std::optional<std::string> lastfm_api_key;

    bool operator==(const ArtworkFetchSettings&) const = default;
};

// Where the services are and how much of them is read. Tests point the bases at loopback fakes.
struct ServiceEndpoints {
    std::string musicbrainz = "https://musicbrainz.org";
    std::string cover_art_archive = "https://coverartarchive.org";
    std::string fanart = "https://webservice.fanart.tv";
    std::string lastfm = "https://ws.audioscrobbler.com";
    // A CA bundle to trust instead of the system's.
    std::optional<std::filesystem::path> ca_file;
    std::chrono::milliseconds request_timeout{30'000};
    // Answers are read whole; a longer body fails its request.
    std::size_t max_answer_bytes = 2 * 1024 * 1024;
    std::size_t max_image_bytes = 25 * 1024 * 1024;
};

// Time as the artwork job sees it: its pauses and the request pacing go through it, so that a test
// can run them on a simulated clock.
class JobClock {
  public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~JobClock() = default;
    virtual time_point now() = 0;
    virtual void sleep_until(time_point when) = 0;
    void sleep_for(std::chrono::steady_clock::duration duration) { sleep_until(now() + duration); }

    // Loops that run at the same time announce themselves (all at once, before any starts) and
    // leave when they end, so that a simulated clock knows when every one of them waits.
    virtual void enter(int /*loops*/) {}
    virtual void leave() {}
};

// The real clock.
std::shared_ptr<JobClock> steady_job_clock();

// Spaces requests to one service: each caller's turn comes at least `spacing` after the previous
// caller's, whichever thread that was.
class RequestPacer {
  public:
    RequestPacer(std::shared_ptr<JobClock> clock, std::chrono::milliseconds spacing);

    // Waits for this caller's turn.
    void wait_turn();

    // The one pacer of all MusicBrainz requests of the process: one second apart.
    static std::shared_ptr<RequestPacer> musicbrainz();

  private:
    std::shared_ptr<JobClock> clock_;
    std::chrono::milliseconds spacing_;
    std::mutex mutex_;
    std::optional<JobClock::time_point> last_turn_;
};

// What a fetcher uses besides the settings.
struct ArtworkServices {
    ServiceEndpoints endpoints;
    std::shared_ptr<JobClock> clock = steady_job_clock();
    std::shared_ptr<RequestPacer> musicbrainz_pacer = RequestPacer::musicbrainz();
};

class FetchError {
  public:
    enum class Kind { Http, Io, NotFound, RateLimited, ApiKeyRequired, Disabled };

    static FetchError http(std::string detail) { return {Kind::Http, std::move(detail)}; }
    static FetchError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
    static FetchError of(Kind kind) { return {kind, {}}; }

    Kind kind() const { return kind_; }
    // "HTTP request failed: {}", "IO error: {}", "Not found", "Rate limited", "API key required",
    // "Fetcher disabled".
    std::string text() const;

  private:
    FetchError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

template <class T>
using Fetched = std::expected<T, FetchError>;

// Every byte but the ASCII letters, digits and - . _ ~ as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);

// Whether the data starts like a PNG, JPEG, GIF or WebP file.
bool looks_like_image(std::string_view data);

class ArtworkFetcher {
  public:
    // Fails when the HTTP client cannot be built (a contact e-mail holding a control character).
    static std::expected<std::unique_ptr<ArtworkFetcher>, std::string> create(
        ArtworkFetchSettings settings, ArtworkServices services = {});

    // The album's cover from the web, stored as "album_{id}_remote.{png|jpg}" in `cache_dir`.
    Fetched<std::filesystem::path> fetch_album_artwork(std::int64_t album_id,
                                                       std::string_view title,
                                                       std::string_view artist_name,
                                                       const std::filesystem::path& cache_dir);

    // The artist's image, stored as "artist_{id}.{png|jpg}": fanart.tv first, then Last.fm.
    Fetched<std::filesystem::path> fetch_artist_image(std::int64_t artist_id,
                                                      std::string_view name,
                                                      const std::filesystem::path& cache_dir);
    Fetched<std::filesystem::path> fetch_fanart_artist_image(std::int64_t artist_id,
                                                             std::string_view name,
                                                             const std::filesystem::path& cache_dir,
                                                             std::string_view api_key);
    Fetched<std::filesystem::path> fetch_lastfm_artist_image(std::int64_t artist_id,
                                                             std::string_view name,
                                                             const std::filesystem::path& cache_dir,
                                                             std::string_view api_key);
    // The artist's MusicBrainz id, from the cache or the artist search.
    Fetched<std::string> get_artist_mbid(std::string_view name);

    const ArtworkFetchSettings& settings() const { return settings_; }
    JobClock& clock() const { return *services_.clock; }
    // The artist name to MusicBrainz id cache, copied.
    std::map<std::string, std::string> cached_mbids() const;

  private:
    ArtworkFetcher(ArtworkFetchSettings settings, ArtworkServices services,
                   base::http::Client client);

    Fetched<base::http::Response> get(const std::string& url, std::size_t max_bytes);
    // A GET of MusicBrainz in its turn; its answer 429 (asked too often) is rate limited.
    Fetched<base::http::Response> musicbrainz_get(const std::string& url);
    // Downloads an image and stores it as `stem`.{png|jpg} in the cache folder.
    Fetched<std::filesystem::path> download_image(const std::string& address,
                                                  const std::filesystem::path& cache_dir,
                                                  const std::string& stem);
    // Downloads the image an artist's look-up at `service` found and stores it as artist_<id>.
    Fetched<std::filesystem::path> store_artist_image(std::string_view service,
                                                      const std::string& address,
                                                      std::int64_t artist_id, std::string_view name,
                                                      const std::filesystem::path& cache_dir);

    ArtworkFetchSettings settings_;
    ArtworkServices services_;
    base::http::Client client_;
    mutable std::shared_mutex mbid_mutex_;
    std::map<std::string, std::string> mbid_cache_;
};

}  // namespace kestu::library
