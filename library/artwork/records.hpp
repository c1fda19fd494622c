#pragma once

// The answers of the music web services, read strictly: a record holds only the members the
// fetchers use; other members are skipped at any depth and may repeat, while a known member
// given twice, of the wrong JSON type or missing where it is required fails the whole answer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace kestu::library {

// ---- MusicBrainz release search and the Cover Art Archive ----

struct ArtistCreditInfo {
    std::string id;
    std::string name;
};

struct ArtistCredit {
    ArtistCreditInfo artist;
};

struct MusicBrainzRelease {
    std::string id;
    std::uint32_t score = 0;                 // 0 when missing
    std::vector<ArtistCredit> artist_credit;  // "artist-credit", empty when missing
};

struct MusicBrainzReleaseSearchResult {
    std::vector<MusicBrainzRelease> releases;
};

struct CoverArtThumbnails {
    std::optional<std::string> size_500;  // "500"
    std::optional<std::string> size_250;  // "250"
    std::optional<std::string> large;
    std::optional<std::string> small;
};

struct CoverArtImage {
    bool front = false;  // false when missing
    std::string image;
    CoverArtThumbnails thumbnails;
};

struct CoverArtArchiveResponse {
    std::vector<CoverArtImage> images;
};

// ---- MusicBrainz artist search, fanart.tv and Last.fm ----

struct ArtistResult {
    std::string id;
};

struct ArtistSearchResult {
    std::vector<ArtistResult> artists;
};

struct FanartImage {
    std::string url;
};

struct FanartArtistResponse {
    std::vector<FanartImage> artistthumb;       // empty when missing
    std::vector<FanartImage> artistbackground;  // empty when missing
};

struct LastFmImage {
    std::string text;  // "#text"
    std::string size;
};

struct LastFmArtist {
    std::vector<LastFmImage> image;  // empty when missing
};

struct LastFmArtistResponse {
    std::optional<LastFmArtist> artist;  // missing and null are both absent
};

// Each reads one whole answer body: one JSON value, white space around it allowed, that is the
// record's object.
std::expected<MusicBrainzReleaseSearchResult, json::Error> read_release_search(std::string_view body);
std::expected<CoverArtArchiveResponse, json::Error> read_cover_art(std::string_view body);
std::expected<ArtistSearchResult, json::Error> read_artist_search(std::string_view body);
std::expected<FanartArtistResponse, json::Error> read_fanart_artist(std::string_view body);
std::expected<LastFmArtistResponse, json::Error> read_lastfm_artist(std::string_view body);

// The readers of the single records, found by json::read through argument-dependent lookup.
std::expected<ArtistCreditInfo, json::Error> read_json(json::Value value, json::Tag<ArtistCreditInfo>);
std::expected<ArtistCredit, json::Error> read_json(json::Value value, json::Tag<ArtistCredit>);
std::expected<MusicBrainzRelease, json::Error> read_json(json::Value value, json::Tag<MusicBrainzRelease>);
std::expected<CoverArtThumbnails, json::Error> read_json(json::Value value, json::Tag<CoverArtThumbnails>);
std::expected<CoverArtImage, json::Error> read_json(json::Value value, json::Tag<CoverArtImage>);
std::expected<ArtistResult, json::Error> read_json(json::Value value, json::Tag<ArtistResult>);
std::expected<FanartImage, json::Error> read_json(json::Value value, json::Tag<FanartImage>);
std::expected<LastFmImage, json::Error> read_json(json::Value value, json::Tag<LastFmImage>);
std::expected<LastFmArtist, json::Error> read_json(json::Value value, json::Tag<LastFmArtist>);

}  // namespace kestu::library
