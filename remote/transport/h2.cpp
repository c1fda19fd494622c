#include "remote/transport/h2.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <vector>

namespace kestu::remote {

namespace {

constexpr std::size_t kDiscardLimit = 16 * 1024 * 1024;

std::string_view view(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Headers that belong to one HTTP/1.1 hop and are forbidden in HTTP/2 (RFC 9113 §8.2.2).
bool connection_specific(std::string_view lower) {
    static constexpr std::array<std::string_view, 5> kNames{
        "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"};
    return std::find(kNames.begin(), kNames.end(), lower) != kNames.end();
}

std::string lower_case(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                      name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct H2Session::Stream {
    Request request;
    std::string method;
    std::string path;
    std::string authority;
    std::size_t header_bytes = 0;
    bool handed_out = false;
    // What the route does with the body: until it decides, what arrives is kept but its window
    // is not given back, so the peer can send no more than the stream's initial window.
    enum class Use { Undecided, Wanted, Dropped } use = Use::Undecided;
    bool remote_ended = false;  // the peer's END_STREAM has arrived
    bool declared_too_large = false;  // its Content-Length is over the body limit
    BodyStatus body = BodyStatus::Complete;
    std::string received;
    std::size_t unconsumed = 0;  // received bytes whose window is not given back yet
    std::shared_ptr<base::Notify> body_done;
    std::shared_ptr<base::Notify> gone = std::make_shared<base::Notify>();
    // Once the answer is out, what is left of an unread body is taken and dropped, up to
    // kDiscardLimit, so that a client that sends it all still completes; past it the stream is
    // reset.
    bool discarding = false;
    std::size_t discarded = 0;
    // The answer's body, given out as the peer's windows allow.
    std::string answer;
    std::string_view held;  // the body when it is held elsewhere; `answer` is then empty
    std::size_t sent = 0;
    std::shared_ptr<FileSource> file;
};

H2Session::H2Session(OnRequest on_request, boost::asio::ip::address peer, H2Limits limits)
    : on_request_(std::move(on_request)), peer_(std::move(peer)), limits_(limits) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    // Windows are given back by hand: a body nobody has asked for yet stays within its window.
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits_.max_header_list},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

H2Session::~H2Session() { nghttp2_session_del(session_); }

bool H2Session::receive(const char* data, std::size_t size) {
    if (failed_)
        return false;
    const ssize_t used =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
    if (used < 0) {
        // A peer that breaks the protocol gets a GOAWAY and nothing more is read from it.
        nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
        failed_ = true;
        return false;
    }
    return true;
}

bool H2Session::produce(std::string& out, std::size_t limit) {
    while (out.size() < limit) {
        const std::uint8_t* chunk = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &chunk);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        out.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
    }
    return true;
}

void H2Session::respond(std::int32_t id, Response response) {
    auto found = streams_.find(id);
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
    std::vector<nghttp2_nv> nva;
    nva.reserve(texts.size() / 2);
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2)
        nva.push_back(make_nv(texts[i], texts[i + 1]));  // copied by nghttp2

    stream.file = std::move(response.body().file);
    stream.held = response.body().held;
    stream.answer = std::move(static_cast<std::string&>(response.body()));
    stream.sent = 0;
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = read_body;
    const bool empty = stream.file ? stream.file->size() == 0
                                   : stream.answer.empty() && stream.held.empty();
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), empty ? nullptr : &provider);
}

void H2Session::reset(std::int32_t id) {
    if (streams_.contains(id))
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
}

void H2Session::drain() {
    if (failed_)
        return;
    // Streams up to the last one taken are still served; later ones the peer must retry.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
}

std::shared_ptr<base::Notify> H2Session::read_body(std::int32_t id, bool wanted) {
    auto found = streams_.find(id);
    if (found == streams_.end()) {
        auto gone = std::make_shared<base::Notify>();
        gone->set();
        return gone;
    }
    Stream& stream = *found->second;
    if (!stream.body_done)
        stream.body_done = std::make_shared<base::Notify>();
    if (stream.use != Stream::Use::Undecided)
        return stream.body_done;
    // A declared length over the limit is refused before any more of the body is taken.
    if (wanted && (stream.declared_too_large || stream.received.size() > limits_.body_limit))
        stream.body = BodyStatus::TooLarge;
    stream.use = wanted && stream.body != BodyStatus::TooLarge ? Stream::Use::Wanted
                                                               : Stream::Use::Dropped;
    if (stream.use == Stream::Use::Dropped) {
        // Its window is given back only once the answer is out: until then the peer stops
        // at it.
        stream.received.clear();
        stream.received.shrink_to_fit();
    } else {
        nghttp2_session_consume_stream(session_, id, std::exchange(stream.unconsumed, 0));
    }
    if (stream.use == Stream::Use::Dropped || stream.remote_ended)
        stream.body_done->set();
    return stream.body_done;
}

BodyStatus H2Session::take_body(std::int32_t id, std::string& out) {
    auto found = streams_.find(id);
    if (found == streams_.end())
        return BodyStatus::Failed;
    Stream& stream = *found->second;
    if (stream.body == BodyStatus::TooLarge)
        return BodyStatus::TooLarge;
    if (!stream.remote_ended)
        return BodyStatus::Failed;
    out = std::move(stream.received);
    return BodyStatus::Complete;
}

void H2Session::abandon() {
    for (auto& [id, stream] : streams_) {
        stream->gone->set();
        if (stream->body_done)
            stream->body_done->set();
    }
}

bool H2Session::awaiting_peer() const {
    for (const auto& [id, stream] : streams_)
        if (!stream->handed_out ||
            (stream->use == Stream::Use::Wanted && !stream->remote_ended))
            return true;
    return false;
}

void H2Session::body_ended(Stream& stream) {
    stream.remote_ended = true;
    if (stream.body_done && stream.use != Stream::Use::Undecided)
        stream.body_done->set();
}

bool H2Session::want_read() const { return !failed_ && nghttp2_session_want_read(session_); }
bool H2Session::want_write() const { return nghttp2_session_want_write(session_); }

void H2Session::hand_out(std::int32_t id, Stream& stream) {
    stream.handed_out = true;
    Request request = std::move(stream.request);
    // An unknown method stays as its text: the router answers it 405 like any other.
    request.message.method_string(stream.method);
    request.message.target(stream.path);
    request.message.version(kHttp2Version);
    if (!stream.authority.empty() && request.message.find(http::field::host) == request.message.end())
        request.message.set(http::field::host, stream.authority);
    set_target(request, stream.path);
    request.peer = peer_;
    request.gone = stream.gone;
    if (auto length = request.header("content-length")) {
        std::size_t declared = 0;
        auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), declared);
        stream.declared_too_large = (error == std::errc{} && declared > limits_.body_limit) ||
                                    error == std::errc::result_out_of_range;
    }
    on_request_(Arrived{id, std::move(request)});
}

int H2Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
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
    if (stream.header_bytes > self->limits_.max_header_list)
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view key = view(name, name_size);
    const std::string_view text = view(value, value_size);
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

int H2Session::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                             const std::uint8_t* data, std::size_t size, void* user) {
    auto* self = static_cast<H2Session*>(user);
    // The connection's window is given back at once: one stream's unread body never holds up
    // the others.
    nghttp2_session_consume_connection(session, size);
    auto found = self->streams_.find(id);
    if (found == self->streams_.end())
        return 0;
    Stream& stream = *found->second;
    switch (stream.use) {
        case Stream::Use::Dropped:
            if (!stream.discarding) {
                stream.unconsumed += size;
                return 0;
            }
            nghttp2_session_consume_stream(session, id, size);
            stream.discarded += size;
            if (stream.discarded > kDiscardLimit && stream.discarded - size <= kDiscardLimit)
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
            return 0;
        case Stream::Use::Undecided:
            // Bounded by the stream's window, which is not given back until the route decides.
            stream.received.append(reinterpret_cast<const char*>(data), size);
            stream.unconsumed += size;
            return 0;
        case Stream::Use::Wanted:
            nghttp2_session_consume_stream(session, id, size);
            if (stream.received.size() + size > self->limits_.body_limit) {
                // Answered at once; nothing more of this body is kept.
                stream.received.clear();
                stream.received.shrink_to_fit();
                stream.body = BodyStatus::TooLarge;
                stream.use = Stream::Use::Dropped;
                stream.body_done->set();
                return 0;
            }
            stream.received.append(reinterpret_cast<const char*>(data), size);
            return 0;
    }
    return 0;
}

int H2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)
        return 0;
    auto found = self->streams_.find(frame->hd.stream_id);
    if (found == self->streams_.end())
        return 0;
    Stream& stream = *found->second;
    const bool ended = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (!stream.handed_out) {
        if (frame->hd.type != NGHTTP2_HEADERS)
            return 0;
        stream.remote_ended = ended;
        self->hand_out(frame->hd.stream_id, stream);
        return 0;
    }
    if (ended)
        self->body_ended(stream);
    return 0;
}

int H2Session::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM) ||
        (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA))
        return 0;
    auto found = self->streams_.find(frame->hd.stream_id);
    if (found == self->streams_.end())
        return 0;
    Stream& stream = *found->second;
    if (stream.remote_ended || stream.use != Stream::Use::Dropped)
        return 0;
    // The answer is out: the rest of the body is taken and dropped.
    stream.discarding = true;
    nghttp2_session_consume_stream(session, frame->hd.stream_id,
                                   std::exchange(stream.unconsumed, 0));
    return 0;
}

int H2Session::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* self = static_cast<H2Session*>(user);
    auto found = self->streams_.find(id);
    if (found == self->streams_.end())
        return 0;
    // Whatever still works for this stream stops: a file it sends is closed with it.
    std::unique_ptr<Stream> stream = std::move(found->second);
    self->streams_.erase(found);
    stream->gone->set();
    if (stream->body_done)
        stream->body_done->set();
    return 0;
}

ssize_t H2Session::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                             void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    if (stream->file) {
        // Read only now that the peer's windows let the piece go out.
        boost::system::error_code error;
        const std::size_t n = stream->file->read(reinterpret_cast<char*>(buffer), length, error);
        if (error)
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
        if (stream->file->remaining() == 0)
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
    const std::string_view body = stream->held.data() ? stream->held : stream->answer;
    const std::size_t n = std::min(length, body.size() - stream->sent);
    std::copy_n(body.data() + stream->sent, n, buffer);
    stream->sent += n;
    if (stream->sent == body.size())
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

}  // namespace kestu::remote
