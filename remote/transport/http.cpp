/*
 * Streams file-backed answer bodies in bounded pieces, builds simple answers, and resolves request
 * paths to routes. A route's pattern is split into segments when first added; a path is first
 * looked up among the purely literal patterns, then compared segment by segment with every route,
 * the best ranked winning. Picking the method is a second step on the matched route, so an unknown
 * path and an unsupported method can be told apart. Matches point into the router's own table, so
 * routes must all be added before matching begins.
 */
#include "remote/transport/http.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kestu::remote {

namespace {

// Strips one slash at most, so "//a" keeps an empty first segment. Patterns and paths both pass
// through here, which makes them comparable.
std::string_view without_leading_slash(std::string_view path) {
    if (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    return path;
}

// Empty segments are kept: "/a/" gives "a" and "", so it differs from "/a", and "/" gives a single
// empty segment.
std::vector<std::string> split_segments(std::string_view path) {
    path = without_leading_slash(path);
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        // On the last segment `slash` is npos; the huge count is then clamped by substr to the end
        // of the path.
        segments.emplace_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return segments;
}

// Lower is better: match() compares lists of these values from left to right.
enum Rank : int { kLiteral = 0, kParam = 1, kCatchAll = 2 };

bool is_param(const std::string& segment) {
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}' &&
           segment[1] != '*';
}
bool is_catch_all(const std::string& segment) {
    return segment.size() >= 3 && segment.starts_with("{*") && segment.back() == '}';
}

}  // namespace

FileSource::FileSource(int fd, std::uint64_t size, std::shared_ptr<void> hold)
    : fd_(fd), size_(size), hold_(std::move(hold)) {}

// The body runs before the members are destroyed, so the descriptor is closed before `hold_` lets
// go of its slot.
FileSource::~FileSource() { ::close(fd_); }

std::size_t FileSource::read(char* out, std::size_t capacity, boost::system::error_code& error) {
    error = {};
    // Bounding by remaining() keeps a file that has grown since from sending more than the size
    // announced for it.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>({capacity, kFilePiece, remaining()}));
    if (want == 0)
        return 0;
    for (;;) {
        const ssize_t got = ::read(fd_, out, want);
        if (got > 0) {
            offset_ += static_cast<std::uint64_t>(got);
            return static_cast<std::size_t>(got);
        }
        if (got < 0 && errno == EINTR)
            continue;
        // Shorter than it was when it was opened, or unreadable.
        error = got == 0 ? boost::asio::error::make_error_code(boost::asio::error::eof)
                         : boost::system::error_code(errno, boost::system::system_category());
        return 0;
    }
}

// The flag in the returned pair tells the serializer whether to call again. A file's buffer points
// into `piece_`, which the next call overwrites, so each piece must be written out before another
// is asked for.
boost::optional<std::pair<AnswerBody::writer::const_buffers_type, bool>> AnswerBody::writer::get(
    boost::system::error_code& error) {
    error = {};
    if (!body_.file) {
        const std::string_view bytes = body_.bytes();
        if (text_sent_ || bytes.empty())
            return boost::none;
        text_sent_ = true;
        return std::make_pair(const_buffers_type(bytes.data(), bytes.size()), false);
    }
    const std::size_t n = body_.file->read(piece_, sizeof piece_, error);
    if (error || n == 0)
        return boost::none;
    return std::make_pair(const_buffers_type(piece_, n), body_.file->remaining() > 0);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    auto found = message.find(name);
    if (found == message.end())
        return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
}

// Cuts at the first "?" only: "/a?b?c" gives path "/a" and query "b?c". "/a?" leaves an empty
// query, distinct from none. Nothing is percent-decoded here.
void set_target(Request& request, std::string_view target) {
    const std::size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (request.path.empty())
        request.path = "/";
    if (question != std::string_view::npos)
        request.query = std::string(target.substr(question + 1));
    else
        request.query.reset();
}

namespace {
Response typed_response(http::status status, std::string_view content_type, std::string body) {
    Response response{status, 11};
    response.set(http::field::content_type, content_type);
    response.body() = std::move(body);
    // Derives Content-Length from the body, so it has to come after the body is set.
    response.prepare_payload();
    return response;
}
}  // namespace

Response text_response(http::status status, std::string body) {
    return typed_response(status, kTextPlain, std::move(body));
}

Response json_response(http::status status, std::string body) {
    return typed_response(status, kApplicationJson, std::move(body));
}

Response empty_response(http::status status) {
    Response response{status, 11};
    response.prepare_payload();
    return response;
}

std::string Router::Route::allow() const {
    std::string out;
    for (const Method& method : methods) {
        if (!out.empty())
            out += ',';
        out += http::to_string(method.verb);
        if (method.verb == http::verb::get)
            out += ",HEAD";
    }
    return out;
}

// The first method added for a verb wins; later duplicates are never reached.
const Router::Method* Router::Route::find(http::verb verb) const {
    if (verb == http::verb::head)
        verb = http::verb::get;
    for (const Method& method : methods)
        if (method.verb == verb)
            return &method;
    return nullptr;
}

// The returned reference points into `routes_` and holds only until another route is added.
Router::Route& Router::route_for(std::string_view pattern) {
    for (Route& route : routes_)
        if (route.pattern == pattern)
            return route;
    Route route;
    route.pattern = std::string(pattern);
    route.segments = split_segments(pattern);
    // The index is taken before the push, so it is the new route's own position. Indices stay
    // right when the vector reallocates, where pointers would not.
    if (std::none_of(route.segments.begin(), route.segments.end(), [](const std::string& segment) {
            return is_param(segment) || is_catch_all(segment);
        }))
        literal_routes_.emplace(without_leading_slash(pattern), routes_.size());
    routes_.push_back(std::move(route));
    return routes_.back();
}

void Router::add(http::verb verb, std::string_view pattern, Handler handler, bool reads_body) {
    route_for(pattern).methods.push_back(Method{verb, std::move(handler), {}, reads_body});
}

// Registered as GET with an empty handler; callers recognise an upgrade route by which of the two
// functions is set.
void Router::add_upgrade(std::string_view pattern, UpgradeHandler handler) {
    route_for(pattern).methods.push_back(Method{http::verb::get, {}, std::move(handler), false});
}

// Methods already here stay ahead of the merged ones, so on the same pattern and verb this
// router's own are found first.
void Router::merge(Router other) {
    for (Route& route : other.routes_) {
        Route& mine = route_for(route.pattern);
        for (Method& method : route.methods)
            mine.methods.push_back(std::move(method));
    }
}

std::optional<Router::Match> Router::match(std::string_view path) const {
    if (auto literal = literal_routes_.find(without_leading_slash(path));
        literal != literal_routes_.end())
        return Match{&routes_[literal->second], {}, {}};
    const std::vector<std::string> segments = split_segments(path);
    std::optional<Match> best;
    std::vector<int> best_rank;
    for (const Route& route : routes_) {
        Match match{&route, {}, {}};
        std::vector<int> rank;
        bool ok = true;
        for (std::size_t i = 0; i < route.segments.size() && ok; ++i) {
            const std::string& pattern = route.segments[i];
            if (is_catch_all(pattern)) {
                // One or more segments, and never the root path itself.
                if (i >= segments.size() || (segments.size() == 1 && segments[0].empty())) {
                    ok = false;
                    break;
                }
                std::string rest;
                for (std::size_t j = i; j < segments.size(); ++j) {
                    if (j > i)
                        rest += '/';
                    rest += segments[j];
                }
                match.catch_all = std::move(rest);
                rank.push_back(kCatchAll);
                break;
            }
            if (i >= segments.size()) {
                ok = false;
            } else if (is_param(pattern)) {
                match.params.push_back(segments[i]);
                rank.push_back(kParam);
            } else if (pattern == segments[i]) {
                rank.push_back(kLiteral);
            } else {
                ok = false;
            }
        }
        if (!ok)
            continue;
        // The loop only walks the pattern, so "/a" gets through it for the path "/a/b"; the length
        // check rejects that. A catch-all has already taken the surplus.
        const bool ends_in_catch_all = !route.segments.empty() && is_catch_all(route.segments.back());
        if (!ends_in_catch_all && route.segments.size() != segments.size())
            continue;
        // Lexicographic comparison: for "/files/x", "/files/{id}" ranks {0, 1} and beats
        // "/{*path}" with {2}. Equal ranks keep the route added earlier.
        if (!best || rank < best_rank) {
            best = std::move(match);
            best_rank = std::move(rank);
        }
    }
    return best;
}

}  // namespace kestu::remote
