#pragma once

// One HTTP request as the route handlers see it, the answer they give, and the route table that
// picks a handler by path, then by method.

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"

namespace kestu::base {
class Notify;
}

namespace kestu::remote {

class RemoteState;
class TlsStream;

namespace beast = boost::beast;
namespace http = boost::beast::http;

// An open regular file sent as it is read: never held whole, read in pieces of at most
// kFilePiece bytes as the connection takes them.
class FileSource {
  public:
    static constexpr std::size_t kFilePiece = 4096;

    // Owns `fd`, a regular file of `size` bytes; `hold` is kept until the source is gone (the
    // slot the transfer occupies).
    FileSource(int fd, std::uint64_t size, std::shared_ptr<void> hold = {});
    ~FileSource();
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::uint64_t size() const { return size_; }
    std::uint64_t remaining() const { return size_ - offset_; }
    // The next piece, at most min(capacity, kFilePiece) bytes; 0 once all `size` bytes are
    // out. A file that ends early or cannot be read is an error: the answer cannot be finished.
    std::size_t read(char* out, std::size_t capacity, boost::system::error_code& error);

  private:
    int fd_;
    std::uint64_t size_;
    std::uint64_t offset_ = 0;
    std::shared_ptr<void> hold_;
};

// The answer's body: text, bytes held elsewhere, or a file sent as it is read.
struct AnswerBody {
    class value_type : public std::string {
      public:
        value_type() = default;
        value_type(std::string text) : std::string(std::move(text)) {}
        using std::string::operator=;
        std::shared_ptr<FileSource> file;  // when set, the body is this file and the text empty
        // When set (and no file), the body is these bytes and the text empty: bytes that
        // outlive every answer, such as the web client's files, are sent without a copy.
        std::string_view held;

        // The bytes of a body that is not a file.
        std::string_view bytes() const {
            return held.data() ? held : std::string_view(*this);
        }
        void clear_all() {
            clear();
            held = {};
            file.reset();
        }
    };

    static std::uint64_t size(const value_type& body) {
        return body.file ? body.file->size() : body.bytes().size();
    }

    class writer {
      public:
        using const_buffers_type = boost::asio::const_buffer;
        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
        void init(boost::system::error_code& error) { error = {}; }
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& error);

      private:
        const value_type& body_;
        bool text_sent_ = false;
        char piece_[FileSource::kFilePiece];
    };
};

using Response = http::response<AnswerBody>;

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";
// The most a JSON body may hold.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// How the body of a request that reads one arrived.
enum class BodyStatus {
    NotRead,   // the route does not read bodies
    Complete,  // in `message.body()`
    TooLarge,  // more than kBodyLimit
    Failed,    // the connection failed while reading; `body_error` says why
};

struct Request {
    http::request<http::string_body> message;
    std::string path;                  // the target without its query; "/" when empty
    std::optional<std::string> query;  // the text after the first "?"
    std::vector<std::string> params;   // the path parameters of the matched route, raw
    std::string catch_all;             // what "{*path}" captured
    boost::asio::ip::address peer;
    BodyStatus body = BodyStatus::NotRead;
    std::string body_error;
    // Set once the client has given up on this request (an HTTP/2 stream it reset): work for
    // it can stop. None where that cannot be known.
    std::shared_ptr<base::Notify> gone;

    // The first value of a header, when present.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Splits the target into path and query.
void set_target(Request& request, std::string_view target);

Response text_response(http::status status, std::string body);
Response json_response(http::status status, std::string body);
Response empty_response(http::status status);

using Handler =
    std::function<boost::asio::awaitable<Response>(std::shared_ptr<RemoteState>, Request&)>;

// Takes the connection over (the WebSocket upgrade): it owns the stream from here on, and
// `buffer` may hold bytes already read past the request.
using UpgradeHandler = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<RemoteState>, TlsStream& stream, beast::flat_buffer& buffer, Request request)>;

// Path patterns: literal segments, "{name}" (one segment) and a final "{*name}" (one or more
// segments, never "/" itself). A literal beats a parameter beats the catch-all, segment by
// segment from the left.
class Router {
  public:
    struct Method {
        http::verb verb;
        Handler handler;
        UpgradeHandler upgrade;  // set instead of `handler` for an upgrade route
        bool reads_body = false;
    };
    struct Route {
        std::string pattern;
        std::vector<std::string> segments;
        std::vector<Method> methods;
        // "GET,HEAD,POST": the methods in the order added, HEAD right after GET.
        std::string allow() const;
        const Method* find(http::verb verb) const;  // HEAD finds GET
    };
    struct Match {
        const Route* route;
        std::vector<std::string> params;
        std::string catch_all;
    };

    // A path already present gains the method.
    void add(http::verb verb, std::string_view pattern, Handler handler, bool reads_body = false);
    void add_upgrade(std::string_view pattern, UpgradeHandler handler);
    // Merges every route of `other` (its methods join a route of the same pattern).
    void merge(Router other);

    std::optional<Match> match(std::string_view path) const;
    const std::vector<Route>& routes() const { return routes_; }

  private:
    Route& route_for(std::string_view pattern);
    std::vector<Route> routes_;
    // The routes made of literal segments only, by their pattern without its leading "/": a path
    // equal to one is answered by it (no other route can rank above), without the full scan.
    std::map<std::string, std::size_t, std::less<>> literal_routes_;
};

}  // namespace kestu::remote
