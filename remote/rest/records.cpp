/*
 * Turns library records into JSON text by appending to one string, with no tree built in between.
 * ObjectWriter puts the opening brace in its constructor and the closing one in its destructor,
 * and library::write_fields drives it for the records that list their own members. The enclosing
 * {"data":...} is made in two halves, data_opening and data_closing, so that a value can be
 * written straight between them.
 */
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

    // Returns the output just after the colon, so the caller must append exactly one value before
    // the next key.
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
    // Without the overloads for std::string and const char*, such an argument would convert
    // equally well to string_view and to the optional, and the call would be ambiguous.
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
        // 2 seconds and 500000000 nanoseconds give 2.0 + 0.5 = 2.5.
        json::append_float(key(name), static_cast<double>(value.seconds()) +
                                          static_cast<double>(value.nanos()) / 1e9);
    }

  private:
    std::string& out_;
    bool first_ = true;
};

// The phone reads the totals' duration as whole seconds and nanoseconds, not as seconds.
class StatsWriter : public ObjectWriter {
  public:
    using ObjectWriter::ObjectWriter;

    // Hides ObjectWriter::duration, which is not virtual, so it is chosen only through a writer
    // whose static type is StatsWriter.
    void duration(std::string_view name, core::Duration value) {
        // The nested writer closes its brace on leaving this function, before the outer object
        // gets its next key: 90.5 seconds become {"secs":90,"nanos":500000000}.
        ObjectWriter total(key(name));
        total.integer("secs", value.seconds());
        total.integer("nanos", value.nanos());
    }
};

// A record whose members the library lists in write_fields().
template <class Record>
void write_record(std::string& out, const Record& record) {
    ObjectWriter o(out);
    library::write_fields(o, record);
}

}  // namespace

void write_json(std::string& out, const library::Track& t) { write_record(out, t); }

void write_json(std::string& out, const library::Album& a) { write_record(out, a); }

void write_json(std::string& out, const library::Artist& a) { write_record(out, a); }

void write_json(std::string& out, const library::FolderNode& node) {
    ObjectWriter o(out);
    o.text("path", node.path);
    o.text("name", node.name);
    o.integer("track_count", node.track_count);
    // Comes back to this function for each child, so the call depth follows the depth of the
    // folder tree; a folder without children ends it with [].
    write_json_list(o.key("children"), node.children);
}

void write_json(std::string& out, const library::Playlist& p) { write_record(out, p); }

void write_json(std::string& out, const library::LibraryStats& s) {
    StatsWriter o(out);
    library::write_fields(o, s);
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
    // The opening takes 8 characters and the closing brace 1, so 10 extra hold the whole answer
    // without growing: for null, 14 are reserved and 13 used.
    std::string body = data_opening(data.size() + 10);
    body += data;
    return data_closing(std::move(body));
}

Response null_data_response() { return data_response("null"); }

}  // namespace kestu::remote
