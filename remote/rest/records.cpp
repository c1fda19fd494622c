#include "remote/rest/records.hpp"

#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <type_traits>

#include "base/json_write.hpp"

namespace kestu::remote {

namespace {

// Appends the members of one object: the first without a leading ",".
class ObjectWriter {
  public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    ~ObjectWriter() { out_ += '}'; }
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

    std::string& key(std::string_view name) {
        if (!first_)
            out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += name;  // our own keys: nothing to escape
        out_ += "\":";
        return out_;
    }
    template <class I>
        requires std::is_integral_v<I>
    void integer(std::string_view name, I value) {
        if constexpr (std::is_same_v<I, bool>) {
            key(name) += value ? "true" : "false";
        } else {
            fmt::format_to(std::back_inserter(key(name)), "{}", value);
        }
    }
    template <class I>
    void integer(std::string_view name, const std::optional<I>& value) {
        if (value)
            integer(name, *value);
        else
            key(name) += "null";
    }
    void text(std::string_view name, std::string_view value) {
        json::append_string(key(name), value);
    }
    void text(std::string_view name, const std::string& value) {
        text(name, std::string_view(value));
    }
    void text(std::string_view name, const char* value) { text(name, std::string_view(value)); }
    void text(std::string_view name, const std::optional<std::string>& value) {
        if (value)
            text(name, std::string_view(*value));
        else
            key(name) += "null";
    }
    void path(std::string_view name, const std::filesystem::path& value) {
        text(name, std::string_view(value.native()));
    }
    void path(std::string_view name, const std::optional<std::filesystem::path>& value) {
        if (value)
            path(name, *value);
        else
            key(name) += "null";
    }
    // Seconds with a fraction, from whole seconds and nanoseconds.
    void duration(std::string_view name, core::Duration value) {
        json::append_float(key(name), static_cast<double>(value.seconds()) +
                                          static_cast<double>(value.nanos()) / 1e9);
    }

  private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace

void write_json(std::string& out, const library::Track& t) {
    ObjectWriter o(out);
    o.integer("id", t.id);
    o.path("path", t.path);
    o.text("title", t.title);
    o.text("artist", t.artist);
    o.text("album", t.album);
    o.text("album_artist", t.album_artist);
    o.integer("album_id", t.album_id);
    o.integer("artist_id", t.artist_id);
    o.integer("track_number", t.track_number);
    o.integer("disc_number", t.disc_number);
    o.integer("year", t.year);
    o.text("genre", t.genre);
    o.duration("duration", t.duration);
    o.integer("sample_rate", t.sample_rate);
    o.integer("bit_depth", t.bit_depth);
    o.integer("channels", t.channels);
    o.integer("bitrate", t.bitrate);
    o.text("codec", t.codec);
    o.integer("file_size", t.file_size);
    o.integer("library_id", t.library_id);
    o.integer("added_at", t.added_at);
    o.integer("modified_at", t.modified_at);
    o.integer("play_count", t.play_count);
    o.integer("last_played", t.last_played);
    o.integer("rating", t.rating);
    o.path("cue_sheet_path", t.cue_sheet_path);
    o.integer("cue_track_number", t.cue_track_number);
    o.integer("cue_start_ms", t.cue_start_ms);
    o.integer("cue_end_ms", t.cue_end_ms);
}

void write_json(std::string& out, const library::Album& a) {
    ObjectWriter o(out);
    o.integer("id", a.id);
    o.text("title", a.title);
    o.integer("artist_id", a.artist_id);
    o.text("artist_name", a.artist_name);
    o.integer("year", a.year);
    o.text("genre", a.genre);
    o.integer("track_count", a.track_count);
    o.duration("duration", a.duration);
    o.path("artwork_path", a.artwork_path);
    o.text("folder_path", a.folder_path);
    o.integer("group_count", a.group_count);
}

void write_json(std::string& out, const library::Artist& a) {
    ObjectWriter o(out);
    o.integer("id", a.id);
    o.text("name", a.name);
    o.text("sort_name", a.sort_name);
    o.path("image_path", a.image_path);
    o.integer("album_count", a.album_count);
    o.integer("track_count", a.track_count);
}

void write_json(std::string& out, const library::FolderNode& node) {
    ObjectWriter o(out);
    o.text("path", node.path);
    o.text("name", node.name);
    o.integer("track_count", node.track_count);
    write_json_list(o.key("children"), node.children);
}

void write_json(std::string& out, const library::Playlist& p) {
    ObjectWriter o(out);
    o.integer("id", p.id);
    o.text("name", p.name);
    o.text("description", p.description);
    o.integer("is_smart", p.is_smart);
    o.text("smart_rules", p.smart_rules);
    o.integer("track_count", p.track_count);
    o.duration("duration", p.duration);
    o.integer("created_at", p.created_at);
    o.integer("updated_at", p.updated_at);
}

void write_json(std::string& out, const library::LibraryStats& s) {
    ObjectWriter o(out);
    o.integer("track_count", s.track_count);
    o.integer("album_count", s.album_count);
    o.integer("artist_count", s.artist_count);
    {
        ObjectWriter total(o.key("total_duration"));
        total.integer("secs", s.total_duration.seconds());
        total.integer("nanos", s.total_duration.nanos());
    }
    o.integer("total_size", s.total_size);
    o.integer("hires_track_count", s.hires_track_count);
}

void write_json(std::string& out, const std::string& text) { json::append_string(out, text); }

std::string data_opening(std::size_t reserve) {
    std::string body;
    body.reserve(reserve);
    body += "{\"data\":";
    return body;
}

Response data_closing(std::string body) {
    body += '}';
    return json_response(http::status::ok, std::move(body));
}

Response data_response(std::string_view data) {
    std::string body = data_opening(data.size() + 10);
    body += data;
    return data_closing(std::move(body));
}

Response null_data_response() { return data_response("null"); }

}  // namespace kestu::remote
