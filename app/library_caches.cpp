#include "app/library_caches.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <type_traits>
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

// A duration written as seconds, which a Duration holds.
std::optional<core::Duration> duration_of_seconds(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds >= 18446744073709551616.0)
        return std::nullopt;
    return core::Duration::from_chrono(std::chrono::duration<double>(seconds));
}

// The album's group count, which caches written before folder groups were counted lack: a
// missing key reads as 0 (and has the cache rebuilt), null is refused.
constexpr std::string_view kAddedLater = "group_count";

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// The calls of library::visit_fields, each handed on to `fn(key, field)`: the readers below tell
// the kinds of field apart by their types.
template <class Fn>
struct EachField {
    Fn& fn;
    void integer(std::string_view key, auto& field) { fn(key, field); }
    void text(std::string_view key, auto& field) { fn(key, field); }
    void path(std::string_view key, auto& field) { fn(key, field); }
    void duration(std::string_view key, auto& field) { fn(key, field); }
};

template <class Record, class Fn>
void for_each_field(Record& record, Fn fn) {
    EachField<Fn> each{fn};
    library::visit_fields(each, record);
}

// One field of a record's object in the full reader: a key written twice, a missing key (but an
// optional's or the added one) or a value of another kind fails. The duration and the added key
// are looked up without the check for a key written twice, as this reader always has.
template <class Field>
bool read_document_field(const json::ObjectReader& object, std::string_view key, Field& field) {
    if constexpr (std::is_same_v<Field, core::Duration>) {
        auto value = object.object().find(key);
        if (!value || !value->is_number())
            return false;
        auto duration = duration_of_seconds(value->json().get<double>());
        if (!duration)
            return false;
        field = *duration;
        return true;
    } else if constexpr (std::is_same_v<Field, std::optional<fs::path>>) {
        auto text = object.optional<std::string>(key);
        if (!text)
            return false;
        if (*text)
            field = fs::path(**text);
        return true;
    } else if constexpr (kIsOptional<Field>) {
        auto value = object.optional<typename Field::value_type>(key);
        if (!value)
            return false;
        field = std::move(*value);
        return true;
    } else {
        std::expected<Field, json::Error> value;
        if (key == kAddedLater) {
            auto found = object.object().find(key);
            if (!found) {
                if constexpr (std::is_integral_v<Field>)
                    field = 0;
                return true;
            }
            value = json::read<Field>(*found);
        } else {
            value = object.required<Field>(key);
        }
        if (!value)
            return false;
        field = std::move(*value);
        return true;
    }
}

// A stored album or artist by the full reader (`what` names the record in its errors).
template <class Record>
Parsed<Record> read_record(json::Value value, std::string_view what) {
    auto object = json::ObjectReader::open(value, what);
    if (!object)
        return std::unexpected(object.error());
    Record record;
    bool read = true;
    for_each_field(record, [&](std::string_view key, auto& field) {
        read = read_document_field(*object, key, field) && read;
    });
    if (!read)
        return std::unexpected(json::Error{fmt::format("bad {}", what), std::nullopt});
    return record;
}

// ---- The stored caches read straight into records ----
//
// A stored cache is the text to_json_text wrote. These readers take exactly that form (one array
// of objects holding the record's own keys, each once, with the value kinds it writes) and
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

// One field of a record from the parser's value, by the field's type.
template <class Field>
bool read_cache_field(const CacheScalar& value, Field& field) {
    if constexpr (std::is_same_v<Field, core::Duration>) {
        double seconds = 0;
        if (value.kind == CacheScalar::Kind::whole)
            seconds = static_cast<double>(value.whole);
        else if (value.kind == CacheScalar::Kind::real)
            seconds = value.real;
        else
            return false;
        auto duration = duration_of_seconds(seconds);
        if (!duration)
            return false;
        field = *duration;
        return true;
    } else if constexpr (std::is_same_v<Field, std::optional<fs::path>>) {
        return cache_path(value, field);
    } else if constexpr (kIsOptional<Field>) {
        return cache_optional(value, field, read_cache_field<typename Field::value_type>);
    } else if constexpr (std::is_same_v<Field, std::string>) {
        return cache_string(value, field);
    } else {
        return cache_whole(value, field);
    }
}

// A record's keys in the order visit_fields gives them, and those a stored record must hold:
// every field but an optional one and the added key.
template <class Record>
class CacheKeys {
  public:
    static const CacheKeys& of() {
        static const CacheKeys keys;
        return keys;
    }

    // The key's place among the record's keys, -1 for a key it does not have.
    int index(std::string_view key) const {
        const auto found = std::ranges::find(keys_, key);
        return found == keys_.end() ? -1 : static_cast<int>(found - keys_.begin());
    }
    std::uint32_t required() const { return required_; }

  private:
    CacheKeys() {
        Record record;
        for_each_field(record, [&](std::string_view key, auto& field) {
            using Field = std::remove_cvref_t<decltype(field)>;
            if (!kIsOptional<Field> && key != kAddedLater)
                required_ |= 1U << keys_.size();
            keys_.push_back(key);
        });
    }

    std::vector<std::string_view> keys_;
    std::uint32_t required_ = 0;
};

// A new record as the reader starts it: what it holds before its keys are read, the added key 0.
template <class Record>
Record start_record() {
    Record record;
    for_each_field(record, [](std::string_view key, auto& field) {
        if constexpr (std::is_integral_v<std::remove_cvref_t<decltype(field)>>) {
            if (key == kAddedLater)
                field = 0;
        }
    });
    return record;
}

// The field at `index` among the record's keys, from the parser's value.
template <class Record>
bool read_cache_field_at(Record& record, int index, const CacheScalar& value) {
    bool read = false;
    int at = 0;
    for_each_field(record, [&](std::string_view, auto& field) {
        if (at++ == index)
            read = read_cache_field(value, field);
    });
    return read;
}

// Records of one flat kind (albums, artists), read by the keys visit_fields gives them.
template <class Record>
class FlatCacheReader {
  public:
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
        record_ = start_record<Record>();
        seen_ = 0;
        return true;
    }
    bool key(const std::string& key) {
        field_ = keys_.index(key);
        if (depth_ != 2 || field_ < 0 || (seen_ & (1U << field_)) != 0)
            return false;
        seen_ |= 1U << field_;
        return true;
    }
    bool value(const CacheScalar& value) {
        return depth_ == 2 && field_ >= 0 && read_cache_field_at(record_, field_, value);
    }
    bool end_object() {
        if (depth_ != 2 || (seen_ & keys_.required()) != keys_.required())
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
    const CacheKeys<Record>& keys_ = CacheKeys<Record>::of();
    int depth_ = 0;
    bool finished_ = false;
    Record record_;
    std::uint32_t seen_ = 0;
    int field_ = -1;
    std::vector<Record> records_;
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

namespace {

template <class Record>
std::optional<std::vector<Record>> parse_record_cache(std::string_view text, std::string_view what) {
    FlatCacheReader<Record> reader;
    reader.reserve_for(text);
    if (read_cache_events(text, reader))
        return reader.take();
    return parse_array<Record>(text, [what](json::Value v) { return read_record<Record>(v, what); });
}

}  // namespace

std::optional<std::vector<Album>> parse_album_cache(std::string_view text) {
    return parse_record_cache<Album>(text, "struct Album");
}

std::optional<std::vector<Artist>> parse_artist_cache(std::string_view text) {
    return parse_record_cache<Artist>(text, "struct Artist");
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

namespace {

// The stored list, else what `read` gives, stored under `key` for the next start; none when it
// fails too.
template <class Record, class Read>
std::optional<std::vector<Record>> stored_or_rebuilt(std::optional<std::vector<Record>> stored,
                                                     library::Database& db, std::string_view key,
                                                     Read read) {
    if (stored)
        return stored;
    auto rebuilt = read();
    if (!rebuilt)
        return std::nullopt;
    (void)db.set_setting(key, library::to_json_text(*rebuilt));
    return std::move(*rebuilt);
}

}  // namespace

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
            const std::string text = library::to_json_text(built);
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
    albums = stored_or_rebuilt(std::move(albums), *db, "album_cache",
                               [&db] { return db->get_albums(); });
    if (albums)
        state.album_cache.replace(std::move(albums));

    auto artists = stored_or_rebuilt(std::move(stored.artists), *db, "artist_cache",
                                     [&db] { return db->get_artists(); });
    if (artists)
        state.artist_cache.replace(std::move(artists));
    push_remote_caches(state);
    KLOG_INFO(kTarget, "Loaded album/artist caches");
}

void load_library_caches(AppState& state) { apply_library_caches(state, read_library_caches(state)); }

}  // namespace kestu::app
