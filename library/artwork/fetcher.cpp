/*
 * Turns an album or artist into an image file by chaining web look-ups, where a failed step ends
 * its chain with a FetchError. An album goes from a release search to a cover listing to a
 * download. An artist goes through fanart.tv, which needs a MusicBrainz id, and then Last.fm. Both
 * routes end in the same download and store steps, which name the file after the caller's row id.
 * MusicBrainz searches wait for a shared pacer, and album searches also fill the name-to-id cache,
 * which can save an artist a search. That cache has its own reader-writer lock, so threads sharing
 * a fetcher can use it at once.
 */
#include "library/artwork/fetcher.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "library/artwork/records.hpp"
#include "library/database/records.hpp"

namespace kestu::library {

namespace fs = std::filesystem;

namespace {

// Filled in for the contact when the user gave no e-mail.
constexpr std::string_view kProjectUrl = "https://kestu.invalid/about";
// The hex escape ends at 'P', which is no hex digit, so this is four bytes: 0x89, 'P', 'N', 'G'.
constexpr std::string_view kPngSignature = "\x89PNG";

// Being monotonic, this clock keeps pauses and spacing unaffected when the system's wall-clock
// time is changed.
class SteadyJobClock final : public JobClock {
  public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    // A time already past returns at once, which is how a caller whose turn is now goes ahead
    // without waiting.
    void sleep_until(time_point when) override { std::this_thread::sleep_until(when); }
};

bool is_success(long status) { return status >= 200 && status <= 299; }

// The reader's own description of an unreadable answer stays out of the error text.
FetchError undecodable() { return FetchError::http("error decoding response body"); }

// The answer's body as `read` decodes it: a status other than 2xx is not found, a body `read`
// refuses is undecodable.
template <class Read>
auto decoded_body(const base::http::Response& answer, Read read)
    -> Fetched<typename std::invoke_result_t<Read, std::string_view>::value_type> {
    // The status comes first, so the body of an error answer is never handed to the reader, even
    // if it would decode.
    if (!is_success(answer.status))
        return std::unexpected(FetchError::of(FetchError::Kind::NotFound));
    auto decoded = read(answer.body);
    if (!decoded)
        return std::unexpected(undecodable());
    return std::move(*decoded);
}

// The extension only separates PNG from the rest: a GIF or WebP that passed looks_like_image is
// named jpg too.
std::string image_extension(std::string_view data) {
    return data.starts_with(kPngSignature) ? "png" : "jpg";
}

// Writes the image under `stem`.{png|jpg} in the cache folder through a temporary file and a
// rename, so the final name never holds half an image. Data that is no image is not written.
Fetched<fs::path> store_image(std::string_view data, const fs::path& cache_dir,
                              const std::string& stem) {
    // Refused before any file is created, so bad data leaves the folder untouched, with an earlier
    // image of the same name still in place.
    if (!looks_like_image(data))
        return std::unexpected(FetchError::of(FetchError::Kind::NotFound));
    const fs::path target = cache_dir / fmt::format("{}.{}", stem, image_extension(data));
    // The temporary file sits in the cache folder itself because a rename replaces a file in one
    // step only within one file system. mkostemp needs the six X at the end and overwrites them in
    // this string, which therefore cannot be const.
    std::string temporary = (cache_dir / fmt::format(".{}.XXXXXX", stem)).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(FetchError::io(base::os_error_text(errno)));
    // Holds the first errno that occurred. Later steps still run after a failure, so the
    // descriptor is closed on each path, but they do not replace the first cause.
    int failure = 0;
    // One write may take less than it was given: of 10000 bytes with 4096 taken, 5904 remain for
    // the next round.
    for (std::string_view rest = data; !rest.empty() && failure == 0;) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        // An interrupted write changes neither `failure` nor `rest`, so the loop simply tries the
        // same bytes again.
        if (written < 0 && errno != EINTR)
            failure = errno;
        else if (written > 0)
            rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // mkostemp creates the file readable by its owner alone; this lets other users read the
    // finished picture.
    if (::fchmod(fd, 0644) != 0 && failure == 0)
        failure = errno;
    // Closing can still report a write error, so it has to happen before the rename, while the
    // final name can be kept from a damaged file.
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    // An existing file of that name is replaced, and a reader opening it meanwhile gets either the
    // old image or the new one.
    if (failure == 0 && ::rename(temporary.c_str(), target.c_str()) != 0)
        failure = errno;
    // The error number was saved in `failure`, so whatever unlink does to errno cannot change the
    // reported cause.
    if (failure != 0) {
        ::unlink(temporary.c_str());
        return std::unexpected(FetchError::io(base::os_error_text(failure)));
    }
    return target;
}

// The searches put names inside a quoted phrase, where a quote of the name's own would end the
// phrase early: 7" Mix becomes 7 Mix.
std::string without_quotes(std::string_view text) {
    std::string cleaned;
    cleaned.reserve(text.size());
    for (const char c : text)
        if (c != '"')
            cleaned.push_back(c);
    return cleaned;
}

}  // namespace

std::shared_ptr<JobClock> steady_job_clock() {
    static const auto clock = std::make_shared<SteadyJobClock>();
    return clock;
}

RequestPacer::RequestPacer(std::shared_ptr<JobClock> clock, std::chrono::milliseconds spacing)
    : clock_(std::move(clock)), spacing_(spacing) {}

// Books a turn under the lock and sleeps after releasing it. With a spacing of 1000 ms, three
// callers arriving together at 0 get the turns 0, 1000 and 2000, while one arriving at 5000 goes
// at once.
void RequestPacer::wait_turn() {
    JobClock::time_point turn;
    {
        std::lock_guard lock(mutex_);
        turn = clock_->now();
        // The last turn may still lie in the future when several callers queue, so the new turn
        // counts from it and not from now.
        if (last_turn_ && *last_turn_ + spacing_ > turn)
            turn = *last_turn_ + spacing_;
        // Recorded before the sleep, so the next caller lines up behind this turn even though it
        // has not come yet.
        last_turn_ = turn;
    }
    // Sleeping with the lock held would keep other callers from booking their own turns.
    clock_->sleep_until(turn);
}

// The static local is built once, even when threads race to the first call, so fetchers with the
// default services share one schedule.
std::shared_ptr<RequestPacer> RequestPacer::musicbrainz() {
    static const auto pacer =
        std::make_shared<RequestPacer>(steady_job_clock(), std::chrono::milliseconds(1000));
    return pacer;
}

// Only Http and Io carry a detail; the other kinds are fully described by their fixed text.
std::string FetchError::text() const {
    switch (kind_) {
        case Kind::Http:
            return fmt::format("HTTP request failed: {}", detail_);
        case Kind::Io:
            return fmt::format("IO error: {}", detail_);
        case Kind::NotFound:
            return "Not found";
        case Kind::RateLimited:
            return "Rate limited";
        case Kind::ApiKeyRequired:
            return "API key required";
        case Kind::Disabled:
            return "Fetcher disabled";
    }
    // Reached only by a value that is none of the enumerators. With no default case, the compiler
    // can warn when a new kind is left out of the switch.
    return {};
}

// Works on bytes, not characters: "AC/DC" becomes "AC%2FDC", and an é in UTF-8 becomes "%C3%A9".
std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    // Three characters per byte is the worst case, so the string never has to grow again.
    encoded.reserve(text.size() * 3);
    for (const char c : text) {
        // Plain char may be signed, and a negative value shifted right would index outside kHex.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
            byte == '~') {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            // The high four bits give the first digit and the low four the second: 0x2F gives '2',
            // then 'F'.
            encoded.push_back(kHex[byte >> 4]);
            encoded.push_back(kHex[byte & 0x0f]);
        }
    }
    return encoded;
}

// A WebP file has "RIFF", four bytes of size, then "WEBP" at offset 8, hence the minimum of 12
// bytes. Checking the name at offset 8 keeps out other RIFF files such as WAV, and the size test
// comes before substr, which throws when its start lies past the end.
bool looks_like_image(std::string_view data) {
    return data.starts_with(kPngSignature) || data.starts_with("\xFF\xD8\xFF") ||
           data.starts_with("GIF87a") || data.starts_with("GIF89a") ||
           (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP");
}

std::expected<std::unique_ptr<ArtworkFetcher>, std::string> ArtworkFetcher::create(
    ArtworkFetchSettings settings, ArtworkServices services) {
    base::http::ClientOptions options;
    // Read from the settings here, before they are moved into the fetcher at the end.
    options.user_agent = fmt::format(
        "Kestu/0.1 ({})",
        settings.contact_email.empty() ? kProjectUrl : std::string_view(settings.contact_email));
    options.ca_file = services.endpoints.ca_file;
    options.total_timeout = services.endpoints.request_timeout;
    options.connect_timeout = services.endpoints.request_timeout;
    // Image addresses named in the answers may be plain http (and redirect to https).
    options.protocols = "http,https";
    options.max_redirects = 10;
    auto client = base::http::Client::create(std::move(options));
    KESTU_TRY(client);
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<ArtworkFetcher>(
        new ArtworkFetcher(std::move(settings), std::move(services), std::move(*client)));
}

ArtworkFetcher::ArtworkFetcher(ArtworkFetchSettings settings, ArtworkServices services,
                               base::http::Client client)
    : settings_(std::move(settings)), services_(std::move(services)), client_(std::move(client)) {}

std::map<std::string, std::string> ArtworkFetcher::cached_mbids() const {
    std::shared_lock lock(mbid_mutex_);
    return mbid_cache_;
}

// Fails only when no complete answer arrived. An answer with an error status counts as a result
// here, and the callers judge it.
Fetched<base::http::Response> ArtworkFetcher::get(const std::string& url, std::size_t max_bytes) {
    auto response = client_.fetch(url, max_bytes);
    if (!response)
        return std::unexpected(FetchError::http(std::move(response.error().text)));
    return std::move(*response);
}

// An error page, an empty body or anything else that is no image is never stored.
Fetched<fs::path> ArtworkFetcher::download_image(const std::string& address,
                                                 const fs::path& cache_dir,
                                                 const std::string& stem) {
    auto download = get(address, services_.endpoints.max_image_bytes);
    KESTU_TRY(download);
    if (!is_success(download->status))
        return std::unexpected(FetchError::of(FetchError::Kind::NotFound));
    return store_image(download->body, cache_dir, stem);
}

// Blocks the calling thread until its turn. Statuses other than 429 pass through unchanged, for
// decoded_body to turn into not found.
Fetched<base::http::Response> ArtworkFetcher::musicbrainz_get(const std::string& url) {
    services_.musicbrainz_pacer->wait_turn();
    auto answer = get(url, services_.endpoints.max_answer_bytes);
    if (answer && answer->status == 429)
        return std::unexpected(FetchError::of(FetchError::Kind::RateLimited));
    return answer;
}

// ---- Album covers ----

Fetched<fs::path> ArtworkFetcher::fetch_album_artwork(std::int64_t album_id,
                                                      std::string_view title,
                                                      std::string_view artist_name,
                                                      const fs::path& cache_dir) {
    using Kind = FetchError::Kind;
    // Checked before any request, so a disabled fetcher neither touches the network nor takes a
    // turn from the pacer.
    if (!settings_.enabled)
        return std::unexpected(FetchError::of(Kind::Disabled));

    const std::string query = fmt::format(R"(release:"{}" AND artist:"{}")",
                                          without_quotes(title), without_quotes(artist_name));
    const std::string search_url =
        fmt::format("{}/ws/2/release?query={}&fmt=json&limit=5", services_.endpoints.musicbrainz,
                    percent_encode(query));
    KLOG_DEBUG(kArtworkFetcherLogTarget, "Searching MusicBrainz: {}", search_url);
    auto search = musicbrainz_get(search_url);
    KESTU_TRY(search);
    auto releases = decoded_body(*search, read_release_search);
    KESTU_TRY(releases);

    {
        // Keeps the artist ids this answer brings along, so that get_artist_mbid can skip its own
        // search for these names. No request is made while the exclusive lock is held.
        std::unique_lock lock(mbid_mutex_);
        for (const MusicBrainzRelease& release : releases->releases) {
            for (const ArtistCredit& credit : release.artist_credit) {
                // The first id stored under a name stays; later credits with the same spelling do
                // not replace it.
                if (mbid_cache_.contains(credit.artist.name))
                    continue;
                KLOG_DEBUG(kArtworkFetcherLogTarget, "Caching MBID for artist '{}': {}",
                           credit.artist.name, credit.artist.id);
                mbid_cache_.emplace(credit.artist.name, credit.artist.id);
            }
        }
    }

    const MusicBrainzRelease* best = nullptr;
    // With >= the later of two equal scores wins: scores of 100, 100 and 90 choose the second
    // release.
    for (const MusicBrainzRelease& release : releases->releases)
        if (best == nullptr || release.score >= best->score)
            best = &release;
    if (best == nullptr)
        return std::unexpected(FetchError::of(Kind::NotFound));
    KLOG_DEBUG(kArtworkFetcherLogTarget, "Found MusicBrainz release: {}", best->id);

    // The id comes from the answer: encoded, so it stays one path segment.
    auto listing = get(fmt::format("{}/release/{}", services_.endpoints.cover_art_archive,
                                   percent_encode(best->id)),
                       services_.endpoints.max_answer_bytes);
    KESTU_TRY(listing);
    auto cover_art = decoded_body(*listing, read_cover_art);
    KESTU_TRY(cover_art);
    if (cover_art->images.empty())
        return std::unexpected(FetchError::of(Kind::NotFound));

    // The first image is the fallback when none is marked as front; the empty list was turned away
    // above.
    const CoverArtImage* chosen = &cover_art->images.front();
    for (const CoverArtImage& image : cover_art->images) {
        if (image.front) {
            chosen = &image;
            break;
        }
    }
    // Prefers the 500 size, then the large thumbnail, and takes the full image only when neither
    // is given.
    const std::string& address = chosen->thumbnails.size_500 ? *chosen->thumbnails.size_500
                                 : chosen->thumbnails.large  ? *chosen->thumbnails.large
                                                             : chosen->image;
    KLOG_DEBUG(kArtworkFetcherLogTarget, "Downloading album artwork from: {}", address);
    // The "_remote" part keeps this file apart from the embedded covers the job puts in the same
    // folder as "album_{id}_embedded".
    auto stored = download_image(address, cache_dir, fmt::format("album_{}_remote", album_id));
    if (!stored)
        return stored;
    KLOG_INFO(kArtworkFetcherLogTarget, "Downloaded album artwork for '{}' by '{}': {}", title,
              artist_name, path_text(*stored));
    return stored;
}

// ---- Artist images ----

Fetched<fs::path> ArtworkFetcher::fetch_artist_image(std::int64_t artist_id, std::string_view name,
                                                     const fs::path& cache_dir) {
    using Kind = FetchError::Kind;
    if (!settings_.enabled)
        return std::unexpected(FetchError::of(Kind::Disabled));
    // Any fanart.tv failure, a rate limit included, goes on to Last.fm; its reason survives only
    // in the debug log.
    if (settings_.fanart_api_key) {
        auto fanart =
            fetch_fanart_artist_image(artist_id, name, cache_dir, *settings_.fanart_api_key);
        if (fanart)
            return fanart;
        KLOG_DEBUG(kArtworkFetcherLogTarget, "Fanart.tv failed for '{}': {}", name,
                   fanart.error().text());
    }
    if (settings_.lastfm_api_key)
        return fetch_lastfm_artist_image(artist_id, name, cache_dir, *settings_.lastfm_api_key);
    // Reached without a Last.fm key. With a fanart.tv key the look-up was tried and failed, so it
    // is not found; with no key at all nothing could be tried.
    return std::unexpected(
        FetchError::of(settings_.fanart_api_key ? Kind::NotFound : Kind::ApiKeyRequired));
}

// The lock is released during the search, so two threads may look up the same name at once; both
// then store their result and the later one stays.
Fetched<std::string> ArtworkFetcher::get_artist_mbid(std::string_view name) {
    using Kind = FetchError::Kind;
    {
        // A shared lock lets several look-ups read together, and the id is copied out before it is
        // released.
        std::shared_lock lock(mbid_mutex_);
        if (auto cached = mbid_cache_.find(std::string(name)); cached != mbid_cache_.end()) {
            KLOG_DEBUG(kArtworkFetcherLogTarget, "Using cached MBID for '{}': {}", name,
                       cached->second);
            return cached->second;
        }
    }
    const std::string query = fmt::format(R"(artist:"{}")", without_quotes(name));
    auto search = musicbrainz_get(fmt::format("{}/ws/2/artist?query={}&fmt=json&limit=1",
                                              services_.endpoints.musicbrainz,
                                              percent_encode(query)));
    KESTU_TRY(search);
    auto artists = decoded_body(*search, read_artist_search);
    KESTU_TRY(artists);
    if (artists->artists.empty())
        return std::unexpected(FetchError::of(Kind::NotFound));
    std::string mbid = artists->artists.front().id;
    {
        std::unique_lock lock(mbid_mutex_);
        // Stored under the name as asked for, not as the answer spells it, so the same request
        // finds it next time.
        mbid_cache_.insert_or_assign(std::string(name), mbid);
    }
    return mbid;
}

Fetched<fs::path> ArtworkFetcher::fetch_fanart_artist_image(std::int64_t artist_id,
                                                            std::string_view name,
                                                            const fs::path& cache_dir,
                                                            std::string_view api_key) {
    using Kind = FetchError::Kind;
    auto mbid = get_artist_mbid(name);
    KESTU_TRY(mbid);
    KLOG_DEBUG(kArtworkFetcherLogTarget, "Found MusicBrainz artist ID for '{}': {}", name, *mbid);
    auto answer = get(fmt::format("{}/v3/music/{}?api_key={}", services_.endpoints.fanart,
                                  percent_encode(*mbid), percent_encode(api_key)),
                      services_.endpoints.max_answer_bytes);
    KESTU_TRY(answer);
    auto images = decoded_body(*answer, read_fanart_artist);
    KESTU_TRY(images);
    // Thumbs are preferred and backgrounds used only when there are none. Both arms are vectors of
    // the same type, so the reference binds to one of them without a copy, valid as long as
    // `images` lives.
    const std::vector<FanartImage>& list =
        !images->artistthumb.empty() ? images->artistthumb : images->artistbackground;
    if (list.empty())
        return std::unexpected(FetchError::of(Kind::NotFound));
    return store_artist_image("Fanart.tv", list.front().url, artist_id, name, cache_dir);
}

Fetched<fs::path> ArtworkFetcher::fetch_lastfm_artist_image(std::int64_t artist_id,
                                                            std::string_view name,
                                                            const fs::path& cache_dir,
                                                            std::string_view api_key) {
    using Kind = FetchError::Kind;
    const std::string url =
        fmt::format("{}/2.0/?method=artist.getinfo&artist={}&api_key={}&format=json",
                    services_.endpoints.lastfm, percent_encode(name), percent_encode(api_key));
    // Logs the artist's name and not the address, since the address holds the API key.
    KLOG_DEBUG(kArtworkFetcherLogTarget, "Fetching artist info from Last.fm: {}", name);
    auto answer = get(url, services_.endpoints.max_answer_bytes);
    KESTU_TRY(answer);
    auto info = decoded_body(*answer, read_lastfm_artist);
    KESTU_TRY(info);
    if (!info->artist)
        return std::unexpected(FetchError::of(Kind::NotFound));

    const LastFmImage* chosen = nullptr;
    // Takes the first usable image of either big size in the order of the answer, so "extralarge"
    // listed before "mega" wins.
    for (const LastFmImage& image : info->artist->image) {
        if (!image.text.empty() && (image.size == "extralarge" || image.size == "mega")) {
            chosen = &image;
            break;
        }
    }
    // With no big size, the loop runs to the end without a break and so keeps the last image that
    // has an address: of small, medium and large, in that order, large.
    if (chosen == nullptr) {
        for (const LastFmImage& image : info->artist->image)
            if (!image.text.empty())
                chosen = &image;
    }
    if (chosen == nullptr)
        return std::unexpected(FetchError::of(Kind::NotFound));
    return store_artist_image("Last.fm", chosen->text, artist_id, name, cache_dir);
}

// `service` serves the log lines only. The file name leaves it out, so an image from either
// service takes the same place.
Fetched<fs::path> ArtworkFetcher::store_artist_image(std::string_view service,
                                                     const std::string& address,
                                                     std::int64_t artist_id, std::string_view name,
                                                     const fs::path& cache_dir) {
    KLOG_DEBUG(kArtworkFetcherLogTarget, "Downloading artist image from {}: {}", service, address);
    auto stored = download_image(address, cache_dir, fmt::format("artist_{}", artist_id));
    if (!stored)
        return stored;
    KLOG_INFO(kArtworkFetcherLogTarget, "Downloaded artist image for '{}' from {}: {}", name,
              service, path_text(*stored));
    return stored;
}

}  // namespace kestu::library
