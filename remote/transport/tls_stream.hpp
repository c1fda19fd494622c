#pragma once

// The server side of one TLS connection: OpenSSL on the socket through a small BIO of ours, every
// operation trying its OpenSSL call and, when that wants the socket, receiving or waiting and
// trying again. What comes in is received into a small buffer of ours (kInboxSize), which the
// BIO hands to OpenSSL. The receive is the socket's own async_receive: where async_wait would
// re-register the descriptor with the reactor (an epoll_ctl) on every wait, the receive tries
// once and then waits on the standing registration. (A short read cannot stand for "drained":
// a close that came with the last bytes has no edge of its own, so that one read stays.)
// A write of more than one record joins its records in a buffer of ours (kOutboxSize) and
// sends them together; that buffer lives only while such a write is under way. OpenSSL gives
// its record buffers back between records, so an idle connection holds the SSL object's state
// and the receive buffer (made at its first receive), and little else.
//
// All operations of one stream run on its socket's executor (one loop thread for the server's
// connections): a read and a write may be outstanding at once, but OpenSSL is never entered from
// two threads together.

#include <openssl/ssl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>

#include "remote/transport/tls.hpp"

namespace kestu::remote {

class TlsStream {
  public:
    using executor_type = boost::asio::any_io_executor;
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = next_layer_type;

    // The socket is switched to non-blocking mode; the connection is the server's end.
    TlsStream(boost::asio::ip::tcp::socket socket, TlsContext& context);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    next_layer_type& next_layer() noexcept { return socket_; }
    lowest_layer_type& lowest_layer() noexcept { return socket_; }
    SSL* native_handle() noexcept { return ssl_; }
    // The protocol ALPN chose in the handshake ("h2", "http/1.1"); empty when none was.
    std::string_view selected_protocol() const;

    // A limit on the operations from now on: when it passes, the socket is closed and what is
    // pending ends with beast::error::timeout.
    void expires_after(std::chrono::steady_clock::duration limit);
    void expires_never();
    // Ends every pending operation with operation_aborted; the stream stays usable.
    void cancel();
    // Closes the socket at once, without a close_notify.
    void close();

    // void(error_code)
    template <class Token>
    auto async_handshake(Token&& token) {
        return start<void(boost::system::error_code)>(
            [](TlsStream& s, Attempt&) { return s.handshake_step(); }, std::forward<Token>(token));
    }

    // void(error_code, std::size_t): reads into the first non-empty buffer. A close_notify from
    // the peer ends reading with asio::error::eof, a close without it with
    // asio::ssl::error::stream_truncated.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        const boost::asio::mutable_buffer first = first_buffer(buffers);
        return start<void(boost::system::error_code, std::size_t)>(
            [first](TlsStream& s, Attempt&) { return s.read_step(first.data(), first.size()); },
            std::forward<Token>(token));
    }

    // void(error_code, std::size_t): writes the first buffer, or the small leading buffers
    // gathered into one (as HTTP serializers hand them over) so they go out as one record,
    // followed by the rest of the buffer the gathering stopped in; completes once all of that
    // is on the socket.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        Attempt attempt;
        gather(buffers, attempt);
        return start<void(boost::system::error_code, std::size_t)>(
            [](TlsStream& s, Attempt& a) { return s.write_step(a); }, std::forward<Token>(token),
            std::move(attempt));
    }

    // Writes what the socket takes now, without waiting: the buffers are gathered as
    // async_write_some gathers them, and the count of their bytes that went out is returned;
    // asio::error::would_block when none could. Bytes not yet counted must be offered again,
    // unchanged, by the next write (OpenSSL may hold a record of them begun).
    template <class Buffers>
    std::size_t try_write_some(const Buffers& buffers, boost::system::error_code& error) {
        Attempt attempt;
        gather(buffers, attempt);
        const Step step = write_step(attempt);
        error = {};
        if (step.kind == Step::Failed)
            error = step.error;
        else if (step.kind != Step::Done && step.bytes == 0)
            error = boost::asio::error::would_block;
        return step.bytes;
    }

    // void(error_code): sends close_notify and waits for the peer's.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return start<void(boost::system::error_code)>(
            [](TlsStream& s, Attempt&) { return s.shutdown_step(true); },
            std::forward<Token>(token));
    }

    // void(error_code): the end of a connection whose peer may still be sending (a WebSocket
    // closed while the client's frames come in). Sends close_notify and shuts the sending side,
    // then reads and drops what still comes until the peer's close_notify, its close or
    // kLingerLimit, and closes the socket; never fails. A socket closed with bytes unread resets
    // the connection, and the peer could lose what it had not read yet (the close frame that
    // says why). OpenSSL's own wait for the peer's close_notify fails on the first record of
    // data instead of dropping it.
    template <class Token>
    auto async_close_lingering(Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            LingeringClose{*this}, token, socket_);
    }

  private:
    struct Step {
        enum Kind { Done, WantRead, WantWrite, Failed } kind = Done;
        std::size_t bytes = 0;
        boost::system::error_code error;
    };
    // What a write has to send: `data`, then `tail`; `gathered` owns `data` when the leading
    // buffers were joined. `written` counts the bytes that are on the socket.
    struct Attempt {
        const char* data = nullptr;
        std::size_t size = 0;
        const char* tail = nullptr;
        std::size_t tail_size = 0;
        std::size_t written = 0;
        std::unique_ptr<char[]> gathered;
    };
    struct Expiry;
    friend struct SocketBio;

    static constexpr std::size_t kGatherLimit = 16 * 1024;
    // Four records of OpenSSL's largest size, sent in one call.
    static constexpr std::size_t kOutboxSize = 64 * 1024;
    // Enough for a request head, or a TLS record's worth in a few receives.
    static constexpr std::size_t kInboxSize = 4096;
    static constexpr auto kLingerLimit = std::chrono::seconds(2);
    static constexpr std::size_t kLingerPiece = 16 * 1024;

    template <class Buffers>
    static boost::asio::mutable_buffer first_buffer(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::mutable_buffer buffer(*it);
            if (buffer.size() > 0)
                return buffer;
        }
        return {};
    }

    template <class Buffers>
    static void gather(const Buffers& buffers, Attempt& attempt) {
        auto it = boost::asio::buffer_sequence_begin(buffers);
        const auto end = boost::asio::buffer_sequence_end(buffers);
        while (it != end && boost::asio::const_buffer(*it).size() == 0)
            ++it;
        if (it == end)
            return;
        const boost::asio::const_buffer first(*it);
        auto next = it;
        ++next;
        if (first.size() >= kGatherLimit || next == end) {
            attempt.data = static_cast<const char*>(first.data());
            attempt.size = first.size();
            return;
        }
        std::size_t total = 0;
        for (auto i = it; i != end && total < kGatherLimit; ++i)
            total += std::min(boost::asio::const_buffer(*i).size(), kGatherLimit - total);
        attempt.gathered = std::make_unique_for_overwrite<char[]>(total);
        std::size_t at = 0;
        for (auto i = it; i != end && at < total; ++i) {
            const boost::asio::const_buffer piece(*i);
            const std::size_t n = std::min(piece.size(), total - at);
            std::memcpy(attempt.gathered.get() + at, piece.data(), n);
            at += n;
            if (n < piece.size()) {
                attempt.tail = static_cast<const char*>(piece.data()) + n;
                attempt.tail_size = piece.size() - n;
            }
        }
        attempt.data = attempt.gathered.get();
        attempt.size = total;
    }

    char* inbox();
    enum class Flush { Sent, WouldBlock, Failed };
    // One send(2) to the socket's current descriptor, without SIGPIPE; `sent` counts what went.
    Flush send_some(const char* data, std::size_t size, std::size_t& sent);
    // Sends what the outbox holds.
    Flush flush();
    void arm(std::chrono::steady_clock::time_point at);
    Step handshake_step();
    Step read_step(void* data, std::size_t size);
    Step write_step(Attempt& attempt);
    // Sends close_notify and, when `wait_for_peer`, reads the peer's.
    Step shutdown_step(bool wait_for_peer);
    // After close_notify: no more bytes go out, and the lingering read is bounded.
    void stop_sending();
    // What a failed OpenSSL call means.
    Step outcome(int result);
    // The error an operation ends with when its wait failed or the socket was closed under it.
    boost::system::error_code interrupted(const boost::system::error_code& wait_error) const;

    // One operation: tries, waits for the readiness the try asks for, tries again. An operation
    // that is done on its first try completes through a post, never inside its initiation.
    template <class Try, bool Bytes>
    struct Op {
        TlsStream& stream;
        Try attempt_step;
        Attempt attempt;
        enum State { Start, Waiting, Posted } state = Start;
        unsigned generation = 0;
        Step result;

        // A receive into the inbox ended.
        template <class Self>
        void operator()(Self& self, boost::system::error_code error, std::size_t received) {
            stream.receiving_ = false;
            if (error == boost::asio::error::eof) {
                // OpenSSL judges the end: after a close_notify, or a truncation.
                stream.read_eof_ = true;
                error = {};
            } else if (!error) {
                stream.inbox_begin_ = 0;
                stream.inbox_end_ = received;
            }
            (*this)(self, error);
        }

        template <class Self>
        void operator()(Self& self, boost::system::error_code error = {}) {
            const bool first = state == Start;
            if (state == Posted)
                return finish(self, result);
            if (first)
                generation = stream.cancels_;
            Step step;
            if (state == Waiting && error) {
                step = {Step::Failed, 0, stream.interrupted(error)};
            } else if (!stream.socket_.is_open()) {
                step = {Step::Failed, 0, stream.interrupted(boost::asio::error::bad_descriptor)};
            } else {
                step = attempt_step(stream, attempt);
            }
            if (step.kind == Step::WantRead || step.kind == Step::WantWrite) {
                if (stream.cancels_ != generation) {
                    step = {Step::Failed, 0, boost::asio::error::operation_aborted};
                } else {
                    state = Waiting;
                    if (step.kind == Step::WantRead && !stream.receiving_) {
                        stream.receiving_ = true;
                        stream.socket_.async_receive(
                            boost::asio::buffer(stream.inbox(), kInboxSize), std::move(self));
                    } else {
                        // A write that needs the peer's bytes while a read receives them (or
                        // a write waiting for room) waits for readiness, then tries again.
                        stream.socket_.async_wait(step.kind == Step::WantRead
                                                      ? boost::asio::socket_base::wait_read
                                                      : boost::asio::socket_base::wait_write,
                                                  std::move(self));
                    }
                    return;
                }
            }
            if (first) {
                state = Posted;
                result = step;
                boost::asio::post(std::move(self));
                return;
            }
            finish(self, step);
        }

        template <class Self>
        static void finish(Self& self, const Step& step) {
            if constexpr (Bytes)
                self.complete(step.error, step.bytes);
            else
                self.complete(step.error);
        }
    };

    struct LingeringClose {
        TlsStream& stream;
        enum State { Start, Notifying, Draining } state = Start;
        std::unique_ptr<char[]> dropped;

        template <class Self>
        void operator()(Self& self, boost::system::error_code error = {}, std::size_t = 0) {
            if (state == Start) {
                state = Notifying;
                stream.start<void(boost::system::error_code)>(
                    [](TlsStream& s, Attempt&) { return s.shutdown_step(false); },
                    std::move(self));
                return;
            }
            if (state == Notifying) {
                // Whether or not close_notify went out, what the peer sends is still drained.
                state = Draining;
                stream.stop_sending();
                dropped = std::make_unique_for_overwrite<char[]>(kLingerPiece);
            } else if (error) {
                // The peer's close_notify (eof), its close, the limit or a fatal error.
                stream.close();
                self.complete({});
                return;
            }
            stream.async_read_some(boost::asio::buffer(dropped.get(), kLingerPiece),
                                   std::move(self));
        }
    };

    template <class Signature, class Try, class Token>
    auto start(Try attempt_step, Token&& token) {
        return start<Signature>(std::move(attempt_step), std::forward<Token>(token), Attempt{});
    }

    template <class Signature, class Try, class Token>
    auto start(Try attempt_step, Token&& token, Attempt attempt) {
        constexpr bool bytes =
            std::is_same_v<Signature, void(boost::system::error_code, std::size_t)>;
        return boost::asio::async_compose<Token, Signature>(
            Op<Try, bytes>{*this, std::move(attempt_step), std::move(attempt)}, token, socket_);
    }

    boost::asio::ip::tcp::socket socket_;
    SSL* ssl_ = nullptr;
    std::unique_ptr<char[]> inbox_;  // received bytes OpenSSL has not taken yet
    std::size_t inbox_begin_ = 0;
    std::size_t inbox_end_ = 0;
    bool receiving_ = false;  // a receive into the inbox is pending
    std::unique_ptr<char[]> outbox_;  // records of a write, not yet on the socket
    std::size_t outbox_begin_ = 0;
    std::size_t outbox_end_ = 0;
    // Bytes of the write under way that OpenSSL took, past `Attempt::written`: their records
    // are in the outbox (or already out, with others still there).
    std::size_t outbox_plain_ = 0;
    bool gathering_ = false;  // records go to the outbox
    std::shared_ptr<Expiry> expiry_;  // made on the first limit
    unsigned cancels_ = 0;
    bool timed_out_ = false;
    bool failed_ = false;    // OpenSSL reported a fatal error: no close_notify follows
    bool read_eof_ = false;  // the socket's reading side has ended (for the BIO)
    int last_errno_ = 0;     // the BIO's last failed send
};

// The end of the WebSocket's closing handshake, and of every connection the server fails:
// close_notify both ways, and the socket closed only once the client has stopped sending.
template <class Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
    stream.async_close_lingering(std::forward<Handler>(handler));
}

// The blocking form only sends close_notify if the socket takes it now, then closes.
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& error);

}  // namespace kestu::remote
