/*
 * Speaks HTTP/2 to a loopback server and collects what comes back, so that a test can check
 * answers, flow control and shutdown. Requests, resets and window grants are only queued in the
 * nghttp2 session; bytes move while pump_until runs, which sends what is queued, reads and feeds
 * the session. The session's callbacks then fill the public fields that the caller's condition
 * inspects. It has no locking, so one thread must make all the calls.
 */
#pragma once

// An HTTP/2 client of the server tests: nghttp2 over a blocking TLS 1.2 socket, driven by the
// test's own thread.

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestu::remote::testing {

using namespace std::chrono_literals;
namespace h2asio = boost::asio;

// ---- An nghttp2 client over a blocking TLS 1.2 socket (no session tickets arrive after the
// handshake, so a readable socket always means HTTP/2 bytes) ----

class H2Client {
  public:
    // What has arrived on one stream so far. A status of 0 means no header block yet; closed with
    // error 0 is a normal end, while another error is the HTTP/2 code the stream ended with.
    struct Reply {
        int status = 0;
        std::string body;
        bool closed = false;
        std::uint32_t error = 0;
    };

    // Connects and shakes hands before returning, and throws if either fails. With auto_window
    // false the server gets no more window than the initial one until the test calls grant.
    explicit H2Client(std::uint16_t port, bool auto_window = true)
        : context_(h2asio::ssl::context::tls_client), stream_(io_, context_) {
        context_.set_verify_mode(h2asio::ssl::verify_none);
        // Both this limit and the ALPN offer belong to the handshake, so they must be set before
        // it.
        SSL_set_max_proto_version(stream_.native_handle(), TLS1_2_VERSION);
        static const unsigned char kAlpn[] = "\x02h2";
        // ALPN entries carry a length byte first. The array holds four bytes, 2, 'h', '2' and the
        // literal's closing zero, which the minus 1 leaves out.
        SSL_set_alpn_protos(stream_.native_handle(), kAlpn, sizeof kAlpn - 1);
        stream_.next_layer().connect({h2asio::ip::make_address("127.0.0.1"), port});
        stream_.handshake(h2asio::ssl::stream_base::client);

        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(
            callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                          std::uint8_t, void* user) {
                auto* self = static_cast<H2Client*>(user);
                if (std::string_view(reinterpret_cast<const char*>(name), name_size) == ":status")
                    self->replies[frame->hd.stream_id].status =
                        std::atoi(std::string(reinterpret_cast<const char*>(value), value_size).c_str());
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                          std::size_t size, void* user) {
                auto* self = static_cast<H2Client*>(user);
                // One DATA frame can reach this callback in several pieces, so the body is
                // appended to, not assigned.
                self->replies[id].body.append(reinterpret_cast<const char*>(data), size);
                self->data_bytes += size;
                return 0;
            });
        nghttp2_session_callbacks_set_on_stream_close_callback(
            callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
                auto* self = static_cast<H2Client*>(user);
                self->replies[id].closed = true;
                self->replies[id].error = error;
                return 0;
            });
        nghttp2_session_callbacks_set_on_frame_recv_callback(
            callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
                if (frame->hd.type == NGHTTP2_GOAWAY)
                    static_cast<H2Client*>(user)->goaway = true;
                return 0;
            });
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        // The option switches automatic updates off, hence the inverted value.
        nghttp2_option_set_no_auto_window_update(option, auto_window ? 0 : 1);
        // The callbacks get this pointer back as their user argument. The object can be neither
        // copied nor moved, so the address stays good.
        nghttp2_session_client_new2(&session_, callbacks, this, option);
        // nghttp2 has copied the options and callbacks into the session, so both can go now.
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        // A client's first frame must be SETTINGS, so it is queued ahead of any request.
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~H2Client() { nghttp2_session_del(session_); }

    // Queues a request and returns its stream id, the key into replies, or a negative nghttp2
    // error code. No content-length is added; a caller who wants one passes it in headers.
    std::int32_t submit(std::string method, std::string path,
                        std::optional<std::string> body = std::nullopt,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
        auto request = std::make_unique<Outgoing>();
        // Names and values alternate, and the pseudo-headers come first because HTTP/2 requires
        // them before ordinary fields.
        request->texts = {":method", std::move(method), ":path", std::move(path),
                          ":scheme", "https", ":authority", "127.0.0.1"};
        for (auto& [name, value] : headers) {
            request->texts.push_back(name);
            request->texts.push_back(value);
        }
        // Pointers are taken only after the last push_back, since growing texts would move the
        // strings. Two extra headers make 12 texts and so 6 pairs.
        std::vector<nghttp2_nv> nva;
        for (std::size_t i = 0; i < request->texts.size(); i += 2) {
            auto& name = request->texts[i];
            auto& value = request->texts[i + 1];
            nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                           reinterpret_cast<std::uint8_t*>(value.data()), name.size(),
                           value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_data_provider provider{};
        // An empty body still gets a provider and ends with an empty DATA frame; no body at all
        // ends the stream with the headers.
        if (body) {
            request->body = std::move(*body);
            provider.source.ptr = request.get();
            provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                                        std::size_t length, std::uint32_t* flags,
                                        nghttp2_data_source* source, void*) -> ssize_t {
                auto* out = static_cast<Outgoing*>(source->ptr);
                // Called again for each DATA frame. With a length of 16,384, a body of 40,000
                // bytes goes as 16,384, 16,384 and 7,232, the last with the EOF flag.
                const std::size_t n = std::min(length, out->body.size() - out->sent);
                std::memcpy(buffer, out->body.data() + out->sent, n);
                out->sent += n;
                if (out->sent == out->body.size())
                    *flags |= NGHTTP2_DATA_FLAG_EOF;
                return static_cast<ssize_t>(n);
            };
        }
        const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                       body ? &provider : nullptr, nullptr);
        // The provider holds a raw pointer to the request, so it must outlive the submit. The
        // unique_ptr keeps its address fixed while the vector grows.
        outgoing_.push_back(std::move(request));
        return id;
    }

    // Sends and reads until `done` holds or `limit` passes; false on the timeout.
    template <class Done>
    bool pump_until(Done done, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            flush();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            // Nothing more can arrive, so the condition gets a last look; false can therefore also
            // mean that the connection ended early.
            if (eof)
                return done();
            // A read bounded in time, not a poll of the socket: the TLS stream may already hold
            // records it read ahead, which the socket no longer shows.
            boost::system::error_code error;
            std::array<std::uint8_t, 16384> buffer;
            std::size_t n = 0;
            bool finished = false;
            // An io_context that ran out of work stays stopped until restarted, and the next run
            // would return at once.
            io_.restart();
            stream_.async_read_some(h2asio::buffer(buffer),
                                    [&](boost::system::error_code e, std::size_t got) {
                                        error = e;
                                        n = got;
                                        finished = true;
                                    });
            // The 50 ms cap lets done be asked again even when no bytes come, for conditions that
            // depend on the server's threads.
            io_.run_for(std::min(left, std::chrono::milliseconds(50)));
            if (!finished) {
                // The handler refers to locals of this round, so it must have run before they go.
                // If the read completed just ahead of the cancel, there is no abort error and its
                // bytes are used below.
                stream_.next_layer().cancel();
                io_.restart();
                io_.run();
                if (error == h2asio::error::operation_aborted)
                    continue;
            }
            if (error) {
                // Our close_notify in answer to the server's, so it need not wait for one.
                eof = true;
                boost::system::error_code ignored;
                stream_.shutdown(ignored);
                continue;
            }
            // Runs the callbacks before returning, so the next done sees the new state. A negative
            // result is fatal to the session.
            if (nghttp2_session_mem_recv(session_, buffer.data(), n) < 0)
                eof = true;
        }
        // Sends what the last read or done itself queued, such as a window update.
        flush();
        return true;
    }
    // Lets the server send `bytes` more on the stream and the connection.
    void grant(std::int32_t id, std::size_t bytes) { nghttp2_session_consume(session_, id, bytes); }
    // The same for the connection alone (what came on streams since reset).
    void grant_connection(std::size_t bytes) {
        // Like grant, this needs a client made with auto_window false. Bytes of a reset stream
        // still count against the connection's window, which would otherwise stay partly used up.
        nghttp2_session_consume_connection(session_, bytes);
    }
    // Takes effect at the next pump; once the frame is sent, the reply is marked closed with the
    // CANCEL code.
    void reset(std::int32_t id) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    // How much of the request bodies has gone out: what the server's windows let through.
    std::size_t body_bytes_sent() const {
        std::size_t sent = 0;
        for (const auto& out : outgoing_)
            sent += out->sent;
        return sent;
    }

    // Keyed by stream id. Indexing creates an empty Reply, so asking before an answer has come is
    // fine.
    std::map<std::int32_t, Reply> replies;
    std::size_t data_bytes = 0;
    bool goaway = false;
    // Set on a read or write error or a fatal session error, and not cleared again.
    bool eof = false;

  private:
    struct Outgoing {
        std::vector<std::string> texts;
        std::string body;
        std::size_t sent = 0;
    };
    // Writes until nghttp2 has nothing to send, which includes bodies held back by a full window.
    // Each block must be written before the next nghttp2_session_mem_send, which invalidates it.
    void flush() {
        while (true) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n <= 0)
                return;
            boost::system::error_code error;
            h2asio::write(stream_, h2asio::buffer(data, static_cast<std::size_t>(n)), error);
            if (error) {
                eof = true;
                return;
            }
        }
    }

    h2asio::io_context io_;
    h2asio::ssl::context context_;
    h2asio::ssl::stream<h2asio::ip::tcp::socket> stream_;
    nghttp2_session* session_ = nullptr;
    // Kept until the client goes, so body_bytes_sent also counts finished requests.
    std::vector<std::unique_ptr<Outgoing>> outgoing_;
};

}  // namespace kestu::remote::testing
