#include "library/artwork/records.hpp"

#include <utility>

#include "base/expected.hpp"

namespace kestu::library {

namespace {

// Reads one record's fields in turn; the first failure is kept and the later reads are skipped.
class FieldReader {
  public:
    FieldReader(json::Value value, std::string_view record) {
        auto reader = json::ObjectReader::open(value, record);
        if (reader)
            reader_.emplace(std::move(*reader));
        else
            error_ = std::move(reader.error());
    }

    template <class T>
    void required(std::string_view key, T& out) {
        if (!reader_ || error_)
            return;
        keep(reader_->required<T>(key), out);
    }

    // Missing and null both leave `out` absent.
    template <class T>
    void optional(std::string_view key, std::optional<T>& out) {
        if (!reader_ || error_)
            return;
        keep(reader_->optional<T>(key), out);
    }

    // Missing leaves `out` at its default; null is of the wrong type like any other value.
    template <class T>
    void or_default(std::string_view key, T& out) {
        if (!reader_ || error_ || !reader_->object().find(key))
            return;
        keep(reader_->required<T>(key), out);
    }

    template <class R>
    std::expected<R, json::Error> finish(R record) {
        if (error_)
            return std::unexpected(std::move(*error_));
        return record;
    }

  private:
    template <class T>
    void keep(std::expected<T, json::Error> read, T& out) {
        if (read)
            out = std::move(*read);
        else
            error_ = std::move(read.error());
    }

    std::optional<json::ObjectReader> reader_;
    std::optional<json::Error> error_;
};

template <class R>
std::expected<R, json::Error> read_body(std::string_view body) {
    auto document = json::parse(body);
    KESTU_TRY(document);
    return json::read<R>(document->root());
}

}  // namespace

std::expected<ArtistCreditInfo, json::Error> read_json(json::Value value,
                                                       json::Tag<ArtistCreditInfo>) {
    ArtistCreditInfo info;
    FieldReader fields(value, "struct ArtistCreditInfo");
    fields.required("id", info.id);
    fields.required("name", info.name);
    return fields.finish(std::move(info));
}

std::expected<ArtistCredit, json::Error> read_json(json::Value value, json::Tag<ArtistCredit>) {
    ArtistCredit credit;
    FieldReader fields(value, "struct ArtistCredit");
    fields.required("artist", credit.artist);
    return fields.finish(std::move(credit));
}

std::expected<MusicBrainzRelease, json::Error> read_json(json::Value value,
                                                         json::Tag<MusicBrainzRelease>) {
    MusicBrainzRelease release;
    FieldReader fields(value, "struct MusicBrainzRelease");
    fields.required("id", release.id);
    fields.or_default("score", release.score);
    fields.or_default("artist-credit", release.artist_credit);
    return fields.finish(std::move(release));
}

std::expected<CoverArtThumbnails, json::Error> read_json(json::Value value,
                                                         json::Tag<CoverArtThumbnails>) {
    CoverArtThumbnails thumbnails;
    FieldReader fields(value, "struct CoverArtThumbnails");
    fields.optional("500", thumbnails.size_500);
    fields.optional("250", thumbnails.size_250);
    fields.optional("large", thumbnails.large);
    fields.optional("small", thumbnails.small);
    return fields.finish(std::move(thumbnails));
}

std::expected<CoverArtImage, json::Error> read_json(json::Value value, json::Tag<CoverArtImage>) {
    CoverArtImage image;
    FieldReader fields(value, "struct CoverArtImage");
    fields.or_default("front", image.front);
    fields.required("image", image.image);
    fields.required("thumbnails", image.thumbnails);
    return fields.finish(std::move(image));
}

std::expected<ArtistResult, json::Error> read_json(json::Value value, json::Tag<ArtistResult>) {
    ArtistResult result;
    FieldReader fields(value, "struct ArtistResult");
    fields.required("id", result.id);
    return fields.finish(std::move(result));
}

std::expected<FanartImage, json::Error> read_json(json::Value value, json::Tag<FanartImage>) {
    FanartImage image;
    FieldReader fields(value, "struct FanartImage");
    fields.required("url", image.url);
    return fields.finish(std::move(image));
}

std::expected<LastFmImage, json::Error> read_json(json::Value value, json::Tag<LastFmImage>) {
    LastFmImage image;
    FieldReader fields(value, "struct LastFmImage");
    fields.required("#text", image.text);
    fields.required("size", image.size);
    return fields.finish(std::move(image));
}

std::expected<LastFmArtist, json::Error> read_json(json::Value value, json::Tag<LastFmArtist>) {
    LastFmArtist artist;
    FieldReader fields(value, "struct LastFmArtist");
    fields.or_default("image", artist.image);
    return fields.finish(std::move(artist));
}

// The answers' own records: read only through the functions below, so not in the header.
std::expected<MusicBrainzReleaseSearchResult, json::Error> read_json(
    json::Value value, json::Tag<MusicBrainzReleaseSearchResult>) {
    MusicBrainzReleaseSearchResult result;
    FieldReader fields(value, "struct MusicBrainzReleaseSearchResult");
    fields.required("releases", result.releases);
    return fields.finish(std::move(result));
}

std::expected<CoverArtArchiveResponse, json::Error> read_json(
    json::Value value, json::Tag<CoverArtArchiveResponse>) {
    CoverArtArchiveResponse response;
    FieldReader fields(value, "struct CoverArtArchiveResponse");
    fields.required("images", response.images);
    return fields.finish(std::move(response));
}

std::expected<ArtistSearchResult, json::Error> read_json(json::Value value,
                                                         json::Tag<ArtistSearchResult>) {
    ArtistSearchResult result;
    FieldReader fields(value, "struct ArtistSearchResult");
    fields.required("artists", result.artists);
    return fields.finish(std::move(result));
}

std::expected<FanartArtistResponse, json::Error> read_json(json::Value value,
                                                           json::Tag<FanartArtistResponse>) {
    FanartArtistResponse response;
    FieldReader fields(value, "struct FanartArtistResponse");
    fields.or_default("artistthumb", response.artistthumb);
    fields.or_default("artistbackground", response.artistbackground);
    return fields.finish(std::move(response));
}

std::expected<LastFmArtistResponse, json::Error> read_json(json::Value value,
                                                           json::Tag<LastFmArtistResponse>) {
    LastFmArtistResponse response;
    FieldReader fields(value, "struct LastFmArtistResponse");
    fields.optional("artist", response.artist);
    return fields.finish(std::move(response));
}

std::expected<MusicBrainzReleaseSearchResult, json::Error> read_release_search(
    std::string_view body) {
    return read_body<MusicBrainzReleaseSearchResult>(body);
}

std::expected<CoverArtArchiveResponse, json::Error> read_cover_art(std::string_view body) {
    return read_body<CoverArtArchiveResponse>(body);
}

std::expected<ArtistSearchResult, json::Error> read_artist_search(std::string_view body) {
    return read_body<ArtistSearchResult>(body);
}

std::expected<FanartArtistResponse, json::Error> read_fanart_artist(std::string_view body) {
    return read_body<FanartArtistResponse>(body);
}

std::expected<LastFmArtistResponse, json::Error> read_lastfm_artist(std::string_view body) {
    return read_body<LastFmArtistResponse>(body);
}

}  // namespace kestu::library
