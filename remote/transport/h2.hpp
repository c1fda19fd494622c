#pragma once

// The server side of one HTTP/2 connection, without its socket: nghttp2 does the framing, HPACK
// and flow control; this class turns its streams into the same Request and Response the
// HTTP/1.1 side uses. Bytes read from the peer go in through receive(), bytes to write come out
// of produce(), and every request is handed out once its head has arrived: its body is read only
// when its route asks for it, after the request guard, and until then the stream's flow-control
// window holds the peer to what fits in it.
//
// Not thread-safe: the connection's coroutines drive it from its one loop thread.

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/sync.hpp"
#include "remote/transport/http.hpp"

namespace kestu::remote {

// A request that arrived over HTTP/2 carries this version (HTTP/1.1 is 11).
inline constexpr unsigned kHttp2Version = 20;

struct H2Limits {
    std::size_t body_limit = kBodyLimit;
    std::uint32_t max_concurrent_streams = 100;
    std::uint32_t max_header_list = 64 * 1024;
};

class H2Session {
  public:
    // A request whose head has arrived; its body comes through read_body().
    struct Arrived {
        std::int32_t stream = 0;
        Request request;
    };
    using OnRequest = std::function<void(Arrived arrived)>;

    H2Session(OnRequest on_request, boost::asio::ip::address peer, H2Limits limits = {});
    ~H2Session();
    H2Session(const H2Session&) = delete;
    H2Session& operator=(const H2Session&) = delete;

    // Feeds bytes read from the peer. False on a protocol error: the session has queued its
    // GOAWAY, which produce() still gives out; nothing more is read.
    bool receive(const char* data, std::size_t size);
    // Appends what is ready to send to `out` until it holds at least `limit` bytes or nothing is
    // left that the peer's windows allow. False on a fatal error.
    bool produce(std::string& out, std::size_t limit);

    // The answer of a handed-out request; ignored when the peer has reset the stream meanwhile.
    void respond(std::int32_t stream, Response response);
    void reset(std::int32_t stream);
    // Announces that no new streams are taken; the open ones go on.
    void drain();

    // The body of a handed-out request. Wanted: its bytes are kept (up to the body limit) and
    // the peer may send on; otherwise they are dropped as they come. The answer is set once the
    // body is complete or refused for its size, or the stream is gone.
    std::shared_ptr<base::Notify> read_body(std::int32_t stream, bool wanted);
    // Once that is set: Complete (the bytes moved into `out`), TooLarge, or Failed.
    BodyStatus take_body(std::int32_t stream, std::string& out);
    // The connection is going: every stream counts as gone, so no route task waits on it.
    void abandon();

    // A stream is still waiting for the peer: for the rest of its head, or for a body its route
    // reads.
    bool awaiting_peer() const;

    // Both false: every stream is done and the last frame went out; the connection can close.
    bool want_read() const;
    bool want_write() const;
    std::size_t open_streams() const { return streams_.size(); }

  private:
    struct Stream;
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
    static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                         const std::uint8_t*, std::size_t, std::uint8_t, void*);
    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*,
                             std::size_t, void*);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
    static int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void*);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t,
                             std::uint32_t*, nghttp2_data_source*, void*);
    void hand_out(std::int32_t id, Stream& stream);
    void body_ended(Stream& stream);

    OnRequest on_request_;
    boost::asio::ip::address peer_;
    H2Limits limits_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
    bool failed_ = false;
};

}  // namespace kestu::remote
