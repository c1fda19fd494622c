#include "app/library_caches.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <utility>

#include "app/events.hpp"
#include "app/remote.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"

namespace kestu::app {

namespace fs = std::filesystem;
using library::Album;
using library::Artist;
using library::FolderNode;

namespace {

constexpr std::string_view kTarget = kAppLogTarget;

}  // namespace

std::optional<std::string> stored_text(library::DbResult<std::optional<std::string>> value) {
    if (!value || !*value)
        return std::nullopt;  // a read error counts as a missing key, silently
    return std::move(**value);
}

namespace {

template <class T>
using Parsed = std::expected<T, json::Error>;

// The document must be exactly one array (parse() refuses trailing text).
template <class T, class Element>
std::optional<std::vector<T>> parse_array(std::string_view text, Element element) {
    auto document = json::parse(text);
    if (!document || !document->root().is_array())
        return std::nullopt;
    const json::Value root = document->root();
    std::vector<T> out;
    out.reserve(root.size());
    for (std::size_t i = 0; i < root.size(); ++i) {
        auto parsed = element(root[i]);
        if (!parsed)
            return std::nullopt;
        out.push_back(std::move(*parsed));
    }
    return out;
}

Parsed<FolderNode> read_folder_node(json::Value value, int depth) {
    auto object = json::ObjectReader::open(value, "struct FolderNode");
    if (!object)
        return std::unexpected(object.error());
    FolderNode node;
    auto path = object->required<std::string>("path");
    auto name = object->required<std::string>("name");
    auto count = object->required<std::uint32_t>("track_count");
    if (!path || !name || !count)
        return std::unexpected(json::Error{"bad folder node", std::nullopt});
    auto children = value.find("children");
    if (!children || !children->is_array() || depth > 100)
        return std::unexpected(json::Error{"bad children", std::nullopt});
    for (std::size_t i = 0; i < children->size(); ++i) {
        auto child = read_folder_node((*children)[i], depth + 1);
        if (!child)
            return child;
        node.children.push_back(std::move(*child));
    }
    node.path = std::move(*path);
    node.name = std::move(*name);
    node.track_count = *count;
    return node;
}

std::optional<core::Duration> read_duration_seconds(json::Value value) {
    if (!value.is_number())
        return std::nullopt;
    const double seconds = value.json().get<double>();
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds >= 18446744073709551616.0)
        return std::nullopt;
    return core::Duration::from_chrono(std::chrono::duration<double>(seconds));
}

Parsed<Album> read_album(json::Value value) {
    const json::Error bad{"bad album", std::nullopt};
    auto object = json::ObjectReader::open(value, "struct Album");
    if (!object)
        return std::unexpected(object.error());
    Album album;
    auto id = object->required<std::int64_t>("id");
    auto title = object->required<std::string>("title");
    auto artist_id = object->optional<std::int64_t>("artist_id");
    auto artist_name = object->optional<std::string>("artist_name");
    auto year = object->optional<std::uint32_t>("year");
    auto genre = object->optional<std::string>("genre");
    auto track_count = object->required<std::uint32_t>("track_count");
    auto artwork = object->optional<std::string>("artwork_path");
    auto folder = object->optional<std::string>("folder_path");
    auto duration = value.find("duration");
    if (!id || !title || !artist_id || !artist_name || !year || !genre || !track_count ||
        !artwork || !folder || !duration)
        return std::unexpected(bad);
    auto seconds = read_duration_seconds(*duration);
    if (!seconds)
        return std::unexpected(bad);
    // Missing reads as 0 (an old cache); null is refused.
    album.group_count = 0;
    if (auto group = value.find("group_count")) {
        auto count = json::read<std::uint32_t>(*group);
        if (!count)
            return std::unexpected(bad);
        album.group_count = *count;
    }
    album.id = *id;
    album.title = std::move(*title);
    album.artist_id = *artist_id;
    album.artist_name = std::move(*artist_name);
    album.year = *year;
    album.genre = std::move(*genre);
    album.track_count = *track_count;
    album.duration = *seconds;
    if (*artwork)
        album.artwork_path = fs::path(**artwork);
    album.folder_path = std::move(*folder);
    return album;
}

Parsed<Artist> read_artist(json::Value value) {
    auto object = json::ObjectReader::open(value, "struct Artist");
    if (!object)
        return std::unexpected(object.error());
    Artist artist;
    auto id = object->required<std::int64_t>("id");
    auto name = object->required<std::string>("name");
    auto sort_name = object->optional<std::string>("sort_name");
    auto image = object->optional<std::string>("image_path");
    auto albums = object->required<std::uint32_t>("album_count");
    auto tracks = object->required<std::uint32_t>("track_count");
    if (!id || !name || !sort_name || !image || !albums || !tracks)
        return std::unexpected(json::Error{"bad artist", std::nullopt});
    artist.id = *id;
    artist.name = std::move(*name);
    artist.sort_name = std::move(*sort_name);
    if (*image)
        artist.image_path = fs::path(**image);
    artist.album_count = *albums;
    artist.track_count = *tracks;
    return artist;
}

template <class T>
std::string list_text(const std::vector<T>& list) {
    json::OrderedJson array = json::OrderedJson::array();
    for (const T& element : list)
        array.push_back(library::to_json(element));
    return json::to_text(array);
}

// ---- The stored caches read straight into records ----
//
// A stored cache is the text list_text wrote. These readers take exactly that form (one array of
// objects holding the record's own keys, each once, with the value kinds list_text writes) and
// fill the records from the parser's events, without the document and its positions that the
// full reader builds first (most of start-up's time with a large library). Anything else, even
// what the full reader would take, makes them give up; the full reader then decides.

// One value as the parser hands it over. A text is the parser's own buffer, valid only for the
// call: a field copies it once, at its size, and the parser keeps its buffer for the next one.
struct CacheScalar {
    enum class Kind { null, text, whole, real } kind = Kind::null;
    std::string_view text;
    std::uint64_t whole = 0;
    double real = 0;
};

// The parser's events for a reader that takes scalars and the containers it asks for.
template <class Reader>
class CacheSax {
  public:
    explicit CacheSax(Reader& reader) : reader_(reader) {}
    bool null() { return reader_.value(CacheScalar{}); }
    bool boolean(bool /*value*/) { return false; }
    bool number_integer(json::Json::number_integer_t /*value*/) { return false; }  // never written
    bool number_unsigned(json::Json::number_unsigned_t value) {
        return reader_.value(CacheScalar{CacheScalar::Kind::whole, {}, value, 0});
    }
    bool number_float(json::Json::number_float_t value, const std::string& /*text*/) {
        return reader_.value(CacheScalar{CacheScalar::Kind::real, {}, 0, value});
    }
    bool string(std::string& value) {
        return reader_.value(CacheScalar{CacheScalar::Kind::text, value, 0, 0});
    }
    bool binary(json::Json::binary_t& /*value*/) { return false; }
    bool start_object(std::size_t /*size*/) { return open() && reader_.start_object(); }
    bool key(std::string& key) { return reader_.key(key); }
    bool end_object() { return close() && reader_.end_object(); }
    bool start_array(std::size_t /*size*/) { return open() && reader_.start_array(); }
    bool end_array() { return close() && reader_.end_array(); }
    bool parse_error(std::size_t /*at*/, const std::string& /*token*/,
                     const nlohmann::detail::exception& /*error*/) {
        return false;
    }

  private:
    // The full reader's limit on containers open at once.
    static constexpr std::size_t kMaxOpen = 127;

    bool open() { return open_ < kMaxOpen && ++open_ > 0; }
    bool close() { return open_-- > 0; }

    Reader& reader_;
    std::size_t open_ = 0;
};

template <class Reader>
bool read_cache_events(std::string_view text, Reader& reader) {
    CacheSax<Reader> sax(reader);
    try {
        return json::Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true) &&
               reader.done();
    } catch (const std::exception&) {
        return false;
    }
}

template <class T>
bool cache_whole(const CacheScalar& value, T& out) {
    if (value.kind != CacheScalar::Kind::whole || !std::in_range<T>(value.whole))
        return false;
    out = static_cast<T>(value.whole);
    return true;
}

// Reads an optional field: null gives none, else the kind it must be.
template <class T, class Read>
bool cache_optional(const CacheScalar& value, std::optional<T>& out, Read read) {
    if (value.kind == CacheScalar::Kind::null) {
        out.reset();
        return true;
    }
    T read_value{};
    if (!read(value, read_value))
        return false;
    out = std::move(read_value);
    return true;
}

bool cache_string(const CacheScalar& value, std::string& out) {
    if (value.kind != CacheScalar::Kind::text)
        return false;
    out.assign(value.text);
    return true;
}

// An optional path, made straight from the parser's text.
bool cache_path(const CacheScalar& value, std::optional<fs::path>& out) {
    if (value.kind == CacheScalar::Kind::null) {
        out.reset();
        return true;
    }
    if (value.kind != CacheScalar::Kind::text)
        return false;
    out.emplace(value.text);
    return true;
}

// A key's place among a record's keys, -1 for a key it does not have.
template <std::size_t N>
int key_index(const std::array<std::string_view, N>& keys, std::string_view key) {
    const auto found = std::find(keys.begin(), keys.end(), key);
    return found == keys.end() ? -1 : static_cast<int>(found - keys.begin());
}

// Records of one flat kind (albums, artists): `Fields` names each key, what it fills and
// whether it must be there.
template <class Record, class Fields>
class FlatCacheReader {
  public:
    explicit FlatCacheReader(const Fields& fields) : fields_(fields) {}

    bool start_array() {
        if (depth_ != 0 || finished_)
            return false;
        depth_ = 1;
        return true;
    }
    bool end_array() {
        if (depth_ != 1)
            return false;
        depth_ = 0;
        finished_ = true;
        return true;
    }
    bool start_object() {
        if (depth_ != 1)
            return false;
        depth_ = 2;
        record_ = Record{};
        fields_.start(record_);
        seen_ = 0;
        return true;
    }
    bool key(const std::string& key) {
        field_ = fields_.index(key);
        if (depth_ != 2 || field_ < 0 || (seen_ & (1U << field_)) != 0)
            return false;
        seen_ |= 1U << field_;
        return true;
    }
    bool value(const CacheScalar& value) {
        return depth_ == 2 && field_ >= 0 && fields_.set(record_, field_, value);
    }
    bool end_object() {
        if (depth_ != 2 || (seen_ & fields_.required) != fields_.required)
            return false;
        depth_ = 1;
        records_.push_back(std::move(record_));
        return true;
    }
    bool done() const { return finished_; }
    std::vector<Record> take() { return std::move(records_); }
    // Every record opens with a brace, and none takes fewer than 40 bytes of text: together they
    // bound the list, so it is placed once (and a text of braces alone cannot ask for much).
    void reserve_for(std::string_view text) {
        const auto braces = static_cast<std::size_t>(std::ranges::count(text, '{'));
        records_.reserve(std::min(braces, text.size() / 40));
    }

  private:
    const Fields& fields_;
    int depth_ = 0;
    bool finished_ = false;
    Record record_;
    std::uint32_t seen_ = 0;
    int field_ = -1;
    std::vector<Record> records_;
};

struct AlbumFields {
    static constexpr std::array<std::string_view, 11> kKeys = {
        "id",          "title",    "artist_id",    "artist_name", "year",       "genre",
        "track_count", "duration", "artwork_path", "folder_path", "group_count"};
    // id, title, track_count and duration must be there; group_count is 0 when missing.
    static constexpr std::uint32_t required = (1U << 0) | (1U << 1) | (1U << 6) | (1U << 7);

    int index(std::string_view key) const { return key_index(kKeys, key); }
    void start(Album& album) const {
        album.artist_id.reset();
        album.artist_name.reset();
        album.year.reset();
        album.genre.reset();
        album.artwork_path.reset();
        album.folder_path.reset();
        album.group_count = 0;
    }
    bool set(Album& album, int field, const CacheScalar& value) const {
        switch (field) {
        case 0:
            return cache_whole(value, album.id);
        case 1:
            return cache_string(value, album.title);
        case 2:
            return cache_optional(value, album.artist_id, cache_whole<std::int64_t>);
        case 3:
            return cache_optional(value, album.artist_name, cache_string);
        case 4:
            return cache_optional(value, album.year, cache_whole<std::uint32_t>);
        case 5:
            return cache_optional(value, album.genre, cache_string);
        case 6:
            return cache_whole(value, album.track_count);
        case 7: {
            double seconds = 0;
            if (value.kind == CacheScalar::Kind::whole)
                seconds = static_cast<double>(value.whole);
            else if (value.kind == CacheScalar::Kind::real)
                seconds = value.real;
            else
                return false;
            if (!std::isfinite(seconds) || seconds < 0.0 || seconds >= 18446744073709551616.0)
                return false;
            album.duration = core::Duration::from_chrono(std::chrono::duration<double>(seconds));
            return true;
        }
        case 8:
            return cache_path(value, album.artwork_path);
        case 9:
            return cache_optional(value, album.folder_path, cache_string);
        case 10:
            return cache_whole(value, album.group_count);
        default:
            return false;
        }
    }
};

struct ArtistFields {
    static constexpr std::array<std::string_view, 6> kKeys = {
        "id", "name", "sort_name", "image_path", "album_count", "track_count"};
    // sort_name and image_path may be missing.
    static constexpr std::uint32_t required = (1U << 0) | (1U << 1) | (1U << 4) | (1U << 5);

    int index(std::string_view key) const { return key_index(kKeys, key); }
    void start(Artist& artist) const {
        artist.sort_name.reset();
        artist.image_path.reset();
    }
    bool set(Artist& artist, int field, const CacheScalar& value) const {
        switch (field) {
        case 0:
            return cache_whole(value, artist.id);
        case 1:
            return cache_string(value, artist.name);
        case 2:
            return cache_optional(value, artist.sort_name, cache_string);
        case 3:
            return cache_path(value, artist.image_path);
        case 4:
            return cache_whole(value, artist.album_count);
        case 5:
            return cache_whole(value, artist.track_count);
        default:
            return false;
        }
    }
};

// The folder tree: nodes with their children (as deep as the parser's limit on open containers
// lets them go, which is below the full reader's own limit on folder depth).
class FolderCacheReader {
  public:
    bool start_array() {
        if (stack_.empty()) {
            if (open_root_ || finished_)
                return false;
            open_root_ = true;
            return true;
        }
        Frame& top = stack_.back();
        if (top.field != kChildren || top.in_children)
            return false;
        top.in_children = true;
        return true;
    }
    bool end_array() {
        if (stack_.empty()) {
            if (!open_root_)
                return false;
            open_root_ = false;
            finished_ = true;
            return true;
        }
        Frame& top = stack_.back();
        if (!top.in_children)
            return false;
        top.in_children = false;
        top.field = -1;
        return true;
    }
    bool start_object() {
        const bool placed = stack_.empty() ? open_root_ : stack_.back().in_children;
        if (!placed)
            return false;
        stack_.emplace_back();
        return true;
    }
    bool key(const std::string& key) {
        if (stack_.empty() || stack_.back().in_children)
            return false;
        Frame& top = stack_.back();
        top.field = key == "path"          ? 0
                    : key == "name"        ? 1
                    : key == "track_count" ? 2
                    : key == "children"    ? kChildren
                                           : -1;
        if (top.field < 0 || (top.seen & (1U << top.field)) != 0)
            return false;
        top.seen |= 1U << top.field;
        return true;
    }
    bool value(const CacheScalar& value) {
        if (stack_.empty() || stack_.back().in_children)
            return false;
        Frame& top = stack_.back();
        switch (top.field) {
        case 0:
            return cache_string(value, top.node.path);
        case 1:
            return cache_string(value, top.node.name);
        case 2:
            return cache_whole(value, top.node.track_count);
        default:
            return false;  // children must be an array
        }
    }
    bool end_object() {
        if (stack_.empty() || stack_.back().in_children || stack_.back().seen != 0xFU)
            return false;
        FolderNode node = std::move(stack_.back().node);
        stack_.pop_back();
        (stack_.empty() ? roots_ : stack_.back().node.children).push_back(std::move(node));
        return true;
    }
    bool done() const { return finished_; }
    std::vector<FolderNode> take() { return std::move(roots_); }

  private:
    static constexpr int kChildren = 3;
    struct Frame {
        FolderNode node;
        std::uint32_t seen = 0;
        int field = -1;
        bool in_children = false;
    };
    std::vector<Frame> stack_;
    std::vector<FolderNode> roots_;
    bool open_root_ = false;
    bool finished_ = false;
};

}  // namespace

std::optional<std::vector<FolderNode>> parse_folder_tree_cache(std::string_view text) {
    if (FolderCacheReader reader; read_cache_events(text, reader))
        return reader.take();
    return parse_array<FolderNode>(text, [](json::Value v) { return read_folder_node(v, 0); });
}

std::optional<std::vector<Album>> parse_album_cache(std::string_view text) {
    const AlbumFields fields;
    FlatCacheReader<Album, AlbumFields> reader(fields);
    reader.reserve_for(text);
    if (read_cache_events(text, reader))
        return reader.take();
    return parse_array<Album>(text, read_album);
}

std::optional<std::vector<Artist>> parse_artist_cache(std::string_view text) {
    const ArtistFields fields;
    FlatCacheReader<Artist, ArtistFields> reader(fields);
    reader.reserve_for(text);
    if (read_cache_events(text, reader))
        return reader.take();
    return parse_array<Artist>(text, read_artist);
}

namespace {

template <class Read>
StoredCacheTexts read_cache_texts(Read read) {
    return StoredCacheTexts{stored_text(read("folder_tree_cache")), stored_text(read("album_cache")),
                            stored_text(read("artist_cache"))};
}

}  // namespace

StoredCacheTexts read_stored_cache_texts(library::Database& db) {
    return read_cache_texts([&db](std::string_view key) { return db.get_setting(key); });
}

std::optional<StoredCacheTexts> read_stored_cache_texts(const fs::path& db_path) {
    auto connection = base::sqlite::Connection::open(db_path);
    if (!connection || !connection->busy_timeout(std::chrono::milliseconds(5000)))
        return std::nullopt;
    return read_cache_texts([&connection](std::string_view key) {
        return library::read_setting(*connection, key);
    });
}

StoredLibraryCaches parse_stored_caches(StoredCacheTexts texts) {
    StoredLibraryCaches stored;
    // The texts are parsed apart, the largest two side by side.
    auto tree = std::async(std::launch::async, [&texts] {
        return texts.tree ? parse_folder_tree_cache(*texts.tree)
                          : std::optional<std::vector<FolderNode>>();
    });
    if (texts.albums)
        stored.albums = parse_album_cache(*texts.albums);
    if (texts.artists)
        stored.artists = parse_artist_cache(*texts.artists);
    stored.tree = tree.get();
    return stored;
}

StoredLibraryCaches read_library_caches(AppState& state) {
    StoredCacheTexts texts;
    {
        auto db = state.db.lock();
        texts = read_stored_cache_texts(*db);
    }
    return parse_stored_caches(std::move(texts));
}

void apply_library_caches(AppState& state, StoredLibraryCaches stored) {
    // The remote server's state is pushed to when one is attached; it does not exist yet.
    if (stored.tree) {
        state.folder_tree_cache.replace(std::move(stored.tree));
        KLOG_INFO(kTarget, "Loaded folder tree cache from database");
    } else {
        state.folder_cache_building.store(true, std::memory_order_relaxed);
        KLOG_INFO(kTarget, "Building folder tree cache (first time or upgrade)...");
        std::vector<FolderNode> built;
        {
            auto db = state.db.lock();
            built = db->get_folder_tree().value_or(std::vector<FolderNode>{});
        }
        if (!built.empty()) {
            const std::string text = list_text(built);
            {
                auto db = state.db.lock();
                if (auto saved = db->set_setting("folder_tree_cache", text); !saved) {
                    KLOG_WARN(kTarget, "Failed to save folder tree cache: {}",
                              saved.error().text());
                }
            }
            state.folder_tree_cache.replace(std::move(built));
            KLOG_INFO(kTarget, "Built and cached folder tree");
        }
        state.folder_cache_building.store(false, std::memory_order_relaxed);
    }

    auto db = state.db.lock();
    std::optional<std::vector<Album>> albums = std::move(stored.albums);
    if (albums && std::ranges::any_of(*albums, [](const Album& a) { return a.group_count == 0; })) {
        KLOG_INFO(kTarget,
                  "Album cache missing group_count (pre-v0.12 format); rebuilding from DB");
        albums.reset();
    }
    if (!albums) {
        if (auto rebuilt = db->get_albums()) {
            (void)db->set_setting("album_cache", list_text(*rebuilt));
            albums = std::move(*rebuilt);
        }
    }
    if (albums)
        state.album_cache.replace(std::move(albums));

    std::optional<std::vector<Artist>> artists = std::move(stored.artists);
    if (!artists) {
        if (auto rebuilt = db->get_artists()) {
            (void)db->set_setting("artist_cache", list_text(*rebuilt));
            artists = std::move(*rebuilt);
        }
    }
    if (artists)
        state.artist_cache.replace(std::move(artists));
    push_remote_caches(state);
    KLOG_INFO(kTarget, "Loaded album/artist caches");
}

void load_library_caches(AppState& state) { apply_library_caches(state, read_library_caches(state)); }

}  // namespace kestu::app
