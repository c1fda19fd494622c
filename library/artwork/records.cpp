/*
 * Turns the JSON answers of the music web services into records. A body passes from one of the
 * read functions at the end through read_body, which parses it and hands the root value to the
 * read_json overload of the wanted record. That overload lists its keys for read_keys, which opens
 * the object and has read_key fill one member per key. Members that are records themselves come
 * back to their own read_json overload, so an answer is read from the outside in. The first error
 * found at any level is passed up as the error of the whole answer, and no state is kept between
 * calls.
 */
#include "library/artwork/records.hpp"

#include <optional>
#include <tuple>
#include <utility>

#include "base/expected.hpp"
#include "library/database/columns.hpp"

namespace kestu::library {

namespace {

// What a member is when its key is missing or null.
enum class Presence {
    required,    // missing fails; null is of the wrong type like any other value
    optional,    // missing and null both leave the member absent
    or_default,  // missing leaves the member at its default; null is of the wrong type
};

// One member of a record and the key it is read from.
template <auto Member, Presence P>
struct Key {
    using Record = typename columns::member_of<decltype(Member)>::record;
    using Field = typename columns::member_of<decltype(Member)>::field;
    // A view, not a copy: the text must outlive the Key, as the string literals passed below do.
    std::string_view name;
};

// These three helpers fix the presence in the key's type, so a record's list spells out only the
// member and its JSON name.
template <auto Member>
constexpr Key<Member, Presence::required> required_key(std::string_view name) {
    return {name};
}
template <auto Member>
constexpr Key<Member, Presence::optional> optional_key(std::string_view name) {
    return {name};
}
template <auto Member>
constexpr Key<Member, Presence::or_default> defaulted_key(std::string_view name) {
    return {name};
}

// Reads the key's member into `record`; the error when it cannot.
template <auto Member, Presence P>
std::optional<json::Error> read_key(const json::ObjectReader& object, Key<Member, P> key,
                                    typename Key<Member, P>::Record& record) {
    using Field = typename Key<Member, P>::Field;
    // Assigns only on success, so after an error the member still holds what it held before.
    const auto keep = [&](auto read) -> std::optional<json::Error> {
        if (!read)
            return std::move(read.error());
        record.*Member = std::move(*read);
        return std::nullopt;
    };
    // This has to be `if constexpr`: a member such as a bool or a std::uint32_t has no value_type,
    // and a plain `if` would not compile for it.
    if constexpr (P == Presence::optional) {
        return keep(object.optional<typename Field::value_type>(key.name));
    } else {
        // Looked up before the read, because a missing key must end without an error here. A
        // release without "score" returns at this point and keeps 0, while "score": null is found,
        // goes on to the required read and fails.
        if (P == Presence::or_default && !object.object().find(key.name))
            return std::nullopt;
        return keep(object.required<Field>(key.name));
    }
}

// The record of an object, its keys read in turn; the first failure is the record's.
// `record` names it in the errors ("struct Foo").
template <class... Keys>
auto read_keys(json::Value value, std::string_view record, const Keys&... keys)
    -> std::expected<typename std::tuple_element_t<0, std::tuple<Keys...>>::Record, json::Error> {
    // `out` is made only once the value has opened as an object.
    auto object = json::ObjectReader::open(value, record);
    KESTU_TRY(object);
    // The first key decides the record type, so the list needs at least one key. A key of another
    // record does not compile, since read_key takes its own record's type by reference.
    typename std::tuple_element_t<0, std::tuple<Keys...>>::Record out;
    // The fold stops at the first key that leaves an error here. If "id" fails in an
    // ArtistCreditInfo, "name" is not read and the error of "id" is the one returned.
    std::optional<json::Error> failure;
    (void)(!(failure = read_key(*object, keys, out)) && ...);
    // The partly filled record is dropped; a caller gets a whole record or an error.
    if (failure)
        return std::unexpected(std::move(*failure));
    return out;
}

// The parsed document stays alive until json::read has returned. The records hold their text as
// std::string, so a result remains usable after `body` is gone.
template <class R>
std::expected<R, json::Error> read_body(std::string_view body) {
    auto document = json::parse(body);
    KESTU_TRY(document);
    return json::read<R>(document->root());
}

}  // namespace

std::expected<ArtistCreditInfo, json::Error> read_json(json::Value value,
                                                       json::Tag<ArtistCreditInfo>) {
    return read_keys(value, "struct ArtistCreditInfo", required_key<&ArtistCreditInfo::id>("id"),
                     required_key<&ArtistCreditInfo::name>("name"));
}

std::expected<ArtistCredit, json::Error> read_json(json::Value value, json::Tag<ArtistCredit>) {
    return read_keys(value, "struct ArtistCredit", required_key<&ArtistCredit::artist>("artist"));
}

// A release without an "id" is not skipped: it fails the search answer that holds it. A missing
// score or artist credit is tolerated.
std::expected<MusicBrainzRelease, json::Error> read_json(json::Value value,
                                                         json::Tag<MusicBrainzRelease>) {
    return read_keys(value, "struct MusicBrainzRelease", required_key<&MusicBrainzRelease::id>("id"),
                     defaulted_key<&MusicBrainzRelease::score>("score"),
                     defaulted_key<&MusicBrainzRelease::artist_credit>("artist-credit"));
}

// With four optional keys, an empty object reads well and leaves each size absent. No size stands
// in for another here; choosing among them is left to the caller.
std::expected<CoverArtThumbnails, json::Error> read_json(json::Value value,
                                                         json::Tag<CoverArtThumbnails>) {
    return read_keys(value, "struct CoverArtThumbnails",
                     optional_key<&CoverArtThumbnails::size_500>("500"),
                     optional_key<&CoverArtThumbnails::size_250>("250"),
                     optional_key<&CoverArtThumbnails::large>("large"),
                     optional_key<&CoverArtThumbnails::small>("small"));
}

// The "thumbnails" object itself must be there, even though it may be empty.
std::expected<CoverArtImage, json::Error> read_json(json::Value value, json::Tag<CoverArtImage>) {
    return read_keys(value, "struct CoverArtImage", defaulted_key<&CoverArtImage::front>("front"),
                     required_key<&CoverArtImage::image>("image"),
                     required_key<&CoverArtImage::thumbnails>("thumbnails"));
}

std::expected<ArtistResult, json::Error> read_json(json::Value value, json::Tag<ArtistResult>) {
    return read_keys(value, "struct ArtistResult", required_key<&ArtistResult::id>("id"));
}

std::expected<FanartImage, json::Error> read_json(json::Value value, json::Tag<FanartImage>) {
    return read_keys(value, "struct FanartImage", required_key<&FanartImage::url>("url"));
}

std::expected<LastFmImage, json::Error> read_json(json::Value value, json::Tag<LastFmImage>) {
    return read_keys(value, "struct LastFmImage", required_key<&LastFmImage::text>("#text"),
                     required_key<&LastFmImage::size>("size"));
}

// An artist without "image" gives an empty list, but an entry in that list that lacks "#text" or
// "size" fails the answer.
std::expected<LastFmArtist, json::Error> read_json(json::Value value, json::Tag<LastFmArtist>) {
    return read_keys(value, "struct LastFmArtist", defaulted_key<&LastFmArtist::image>("image"));
}

// The answers' own records: read only through the functions below, so not in the header.
std::expected<MusicBrainzReleaseSearchResult, json::Error> read_json(
    json::Value value, json::Tag<MusicBrainzReleaseSearchResult>) {
    return read_keys(value, "struct MusicBrainzReleaseSearchResult",
                     required_key<&MusicBrainzReleaseSearchResult::releases>("releases"));
}

std::expected<CoverArtArchiveResponse, json::Error> read_json(
    json::Value value, json::Tag<CoverArtArchiveResponse>) {
    return read_keys(value, "struct CoverArtArchiveResponse",
                     required_key<&CoverArtArchiveResponse::images>("images"));
}

std::expected<ArtistSearchResult, json::Error> read_json(json::Value value,
                                                         json::Tag<ArtistSearchResult>) {
    return read_keys(value, "struct ArtistSearchResult",
                     required_key<&ArtistSearchResult::artists>("artists"));
}

// An object with neither key is a success with two empty lists, so a caller must check for
// emptiness as well as for an error.
std::expected<FanartArtistResponse, json::Error> read_json(json::Value value,
                                                           json::Tag<FanartArtistResponse>) {
    return read_keys(value, "struct FanartArtistResponse",
                     defaulted_key<&FanartArtistResponse::artistthumb>("artistthumb"),
                     defaulted_key<&FanartArtistResponse::artistbackground>("artistbackground"));
}

// Both {} and {"artist": null} leave the artist absent, whereas {"artist": {}} gives an artist
// with an empty image list.
std::expected<LastFmArtistResponse, json::Error> read_json(json::Value value,
                                                           json::Tag<LastFmArtistResponse>) {
    return read_keys(value, "struct LastFmArtistResponse",
                     optional_key<&LastFmArtistResponse::artist>("artist"));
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
