/*
 * Runs the server side of one HTTP/2 connection on nghttp2 without touching a socket. Bytes given
 * to receive() drive the callbacks, which gather headers and body per stream id until hand_out()
 * passes the request on, once per stream. The answer comes back later through respond(), and
 * read_body() feeds it out piece by piece while produce() collects the frames to send. The other
 * calls just queue frames, so produce() has to follow them. Nothing here locks, and an nghttp2
 * session is not thread-safe, so calls must not overlap.
 */
#include "remote/h2.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <vector>

namespace kestu::remote {

namespace {

std::string_view view(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Headers that belong to one HTTP/1.1 hop and are forbidden in HTTP/2 (RFC 9113 §8.2.2).
bool connection_specific(std::string_view lower) {
    // The comparison is exact, so the name must already be in lower case.
    static constexpr std::array<std::string_view, 5> kNames{
        "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"};
    return std::find(kNames.begin(), kNames.end(), lower) != kNames.end();
}

// HTTP/2 requires field names in lower case. Only ASCII letters change, whatever the locale.
std::string lower_case(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The entry points into both strings, so they must stay alive and unmoved until nghttp2 has taken
// it. The casts are there because nghttp2_nv has non-const pointers; with no flags set the library
// copies the bytes.
nghttp2_nv make_nv(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                      name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// What one stream has gathered and what it still has to send. It is held through a unique_ptr, so
// the address given to nghttp2 as the body source stays the same when the map changes.
struct H2Session::Stream {
    Request request;
    std::string method;
    std::string path;
    std::string authority;
    std::size_t header_bytes = 0;
    BodyStatus body = BodyStatus::Complete;
    // Once set, the request has been moved away, and the callbacks ignore further headers and data
    // of this stream.
    bool handed_out = false;
    // The answer's body, given out as the peer's windows allow.
    std::string answer;
    // Bytes of the answer already given to nghttp2; never more than answer.size().
    std::size_t sent = 0;
};

// The session copies the callback table, so the table can be deleted at once. It also keeps this
// as user data, so the object must stay at one address. The settings are only queued here and
// leave with the first produce().
H2Session::H2Session(OnRequest on_request, boost::asio::ip::address peer, H2Limits limits)
    : on_request_(std::move(on_request)), peer_(std::move(peer)), limits_(limits) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits_.max_header_list},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

H2Session::~H2Session() { nghttp2_session_del(session_); }

// The callbacks run inside nghttp2_session_mem_recv, so on_request_ may be called before this
// returns.
bool H2Session::receive(const char* data, std::size_t size) {
    if (failed_)
        return false;
    const ssize_t used =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
    if (used < 0) {
        // A peer that breaks the protocol gets a GOAWAY and nothing more is read from it.
        nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
        // want_write() does not look at this flag, so the GOAWAY can still be fetched through
        // produce().
        failed_ = true;
        return false;
    }
    return true;
}

// The limit is checked before a chunk is fetched, not after: with a limit of 16384 and 16000 bytes
// held, a 1000-byte chunk is still appended whole, giving 17000. Each chunk is copied because
// nghttp2 keeps it valid only until the next call.
bool H2Session::produce(std::string& out, std::size_t limit) {
    while (out.size() < limit) {
        const std::uint8_t* chunk = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &chunk);
        if (n < 0)
            return false;
        // Nothing can be sent now, perhaps because the peer's flow-control window is used up.
        if (n == 0)
            break;
        out.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
    }
    return true;
}

void H2Session::respond(std::int32_t id, Response response) {
    auto found = streams_.find(id);
    // The peer may have closed the stream while the answer was being prepared; the answer is then
    // dropped.
    if (found == streams_.end())
        return;
    Stream& stream = *found->second;
    std::vector<std::string> texts;
    texts.reserve(2 + 2 * static_cast<std::size_t>(std::distance(response.begin(), response.end())));
    texts.emplace_back(":status");
    texts.emplace_back(std::to_string(response.result_int()));
    for (const auto& field : response) {
        std::string name = lower_case(std::string_view(field.name_string().data(),
                                                       field.name_string().size()));
        if (connection_specific(name))
            continue;
        texts.push_back(std::move(name));
        texts.emplace_back(field.value().data(), field.value().size());
    }
    // Built only after texts is complete: growing that vector could move short strings and leave
    // the entries pointing at old memory. Names and values alternate, so the status and two kept
    // fields make six texts and three entries.
    std::vector<nghttp2_nv> nva;
    nva.reserve(texts.size() / 2);
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2)
        nva.push_back(make_nv(texts[i], texts[i + 1]));  // copied by nghttp2

    // nghttp2 reads the body later, from produce(), so the stream has to own it. An empty body
    // gets no provider, and the header frame then ends the stream.
    stream.answer = std::move(response.body());
    stream.sent = 0;
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = read_body;
    nghttp2_submit_response(session_, id, nva.data(), nva.size(),
                            stream.answer.empty() ? nullptr : &provider);
}

// Does nothing for a stream that has already closed.
void H2Session::reset(std::int32_t id) {
    if (streams_.contains(id))
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
}

void H2Session::drain() {
    // A failed session has already queued its own GOAWAY.
    if (failed_)
        return;
    // Streams up to the last one taken are still served; later ones the peer must retry.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
}

bool H2Session::want_read() const { return !failed_ && nghttp2_session_want_read(session_); }
bool H2Session::want_write() const { return nghttp2_session_want_write(session_); }

// Fills in the request line from the pseudo-headers and moves the request out. It runs when the
// stream ends, or earlier when the body is too large, in which case the body status tells the
// receiver so.
void H2Session::hand_out(std::int32_t id, Stream& stream) {
    stream.handed_out = true;
    Request& request = stream.request;
    // An unknown method stays as its text: the router answers it 405 like any other.
    request.message.method_string(stream.method);
    request.message.target(stream.path);
    request.message.version(kHttp2Version);
    // HTTP/2 clients usually send :authority instead of Host. Copying it lets later code read one
    // header for both protocols; a Host that was sent is kept.
    if (!stream.authority.empty() && request.message.find(http::field::host) == request.message.end())
        request.message.set(http::field::host, stream.authority);
    set_target(request, stream.path);
    request.peer = peer_;
    on_request_(Arrived{id, std::move(request), stream.body});
}

int H2Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    // Trailers also begin a header block, but of another category, so they do not replace the
    // stream's entry.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
        self->streams_[frame->hd.stream_id] = std::make_unique<Stream>();
    return 0;
}

int H2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                         std::uint8_t, void* user) {
    auto* self = static_cast<H2Session*>(user);
    auto found = self->streams_.find(frame->hd.stream_id);
    if (found == self->streams_.end() || found->second->handed_out)
        return 0;  // trailers of a request already handed out
    Stream& stream = *found->second;
    // The same bound as an HTTP/1.1 header block; past it the stream is reset.
    stream.header_bytes += name_size + value_size + 32;
    // Each field counts 32 bytes beyond its text, as HTTP/2 measures a header list: ":method" with
    // "GET" adds 7 + 3 + 32 = 42. This error code makes nghttp2 reset the one stream and keep the
    // connection.
    if (stream.header_bytes > self->limits_.max_header_list)
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view key = view(name, name_size);
    const std::string_view text = view(value, value_size);
    // Other pseudo-headers are dropped. Ordinary fields are inserted rather than set, so repeated
    // ones are all kept.
    if (key == ":method")
        stream.method = text;
    else if (key == ":path")
        stream.path = text;
    else if (key == ":authority")
        stream.authority = text;
    else if (!key.starts_with(':'))
        stream.request.message.insert(beast::string_view(key.data(), key.size()),
                                      beast::string_view(text.data(), text.size()));
    return 0;
}

int H2Session::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                             const std::uint8_t* data, std::size_t size, void* user) {
    auto* self = static_cast<H2Session*>(user);
    auto found = self->streams_.find(id);
    if (found == self->streams_.end() || found->second->handed_out)
        return 0;  // the rest of a body already refused; taken and dropped
    Stream& stream = *found->second;
    std::string& body = stream.request.message.body();
    // A body of exactly the limit passes: with a limit of 10 and 8 bytes held, a chunk of 2 is
    // kept and a chunk of 3 refuses the request.
    if (body.size() + size > self->limits_.body_limit) {
        // Answered at once; nothing more of this body is kept.
        body.clear();
        body.shrink_to_fit();
        stream.body = BodyStatus::TooLarge;
        self->hand_out(id, stream);
        return 0;
    }
    body.append(reinterpret_cast<const char*>(data), size);
    return 0;
}

int H2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)
        return 0;
    auto found = self->streams_.find(frame->hd.stream_id);
    if (found == self->streams_.end() || found->second->handed_out)
        return 0;
    Stream& stream = *found->second;
    // nghttp2 reports a DATA frame here after its chunks went through on_data_chunk(), so the body
    // is complete.
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        self->hand_out(frame->hd.stream_id, stream);
        return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS) {
        // A declared length over the limit is refused before any of the body arrives.
        if (auto length = stream.request.header("content-length")) {
            std::size_t declared = 0;
            auto [end, error] = std::from_chars(length->data(), length->data() + length->size(),
                                                declared);
            // A number too big for size_t counts as over the limit. Text that is no number is let
            // through, and on_data_chunk() still counts what arrives.
            if ((error == std::errc{} && declared > self->limits_.body_limit) ||
                error == std::errc::result_out_of_range) {
                stream.body = BodyStatus::TooLarge;
                self->hand_out(frame->hd.stream_id, stream);
            }
        }
    }
    return 0;
}

// Frees the request and any unsent answer. A later respond() or reset() for this id finds nothing
// and does nothing.
int H2Session::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    static_cast<H2Session*>(user)->streams_.erase(id);
    return 0;
}

// Called by nghttp2 whenever it can send more. With an answer of 40000 bytes and a length of 16384
// each time, it gives 16384, 16384 and 7232 bytes, and the third call sets the end flag. The
// source pointer holds as long as the stream stays in streams_.
ssize_t H2Session::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                             void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, stream->answer.size() - stream->sent);
    std::copy_n(stream->answer.data() + stream->sent, n, buffer);
    stream->sent += n;
    if (stream->sent == stream->answer.size())
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

}  // namespace kestu::remote
