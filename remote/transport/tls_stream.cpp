#include "remote/transport/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>

namespace kestu::remote {

namespace asio = boost::asio;
using boost::system::error_code;

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a closed peer; this one
// sends with MSG_NOSIGNAL to the descriptor the socket has now (-1 once closed), so a closed
// stream never touches a descriptor number that was handed out again. It reads from the
// stream's inbox, which the operations fill.
struct SocketBio {
    static TlsStream& stream(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

    // What a write or flush answers OpenSSL: 1 once sent; 0 when the socket would block (with
    // the retry flag, so OpenSSL asks again) or the send failed.
    static int sent(BIO* bio, TlsStream::Flush flush) {
        switch (flush) {
        case TlsStream::Flush::Sent:
            return 1;
        case TlsStream::Flush::WouldBlock:
            BIO_set_retry_write(bio);
            return 0;
        case TlsStream::Flush::Failed:
            return 0;
        }
        return 0;
    }

    static int write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
        TlsStream& s = stream(bio);
        BIO_clear_retry_flags(bio);
        // A write that joins records adds them to the outbox, sending it when full; any other
        // write sends what the outbox holds first.
        const bool full = s.gathering_ ? s.outbox_end_ == TlsStream::kOutboxSize : s.outbox_end_ > 0;
        if (full) {
            const TlsStream::Flush flushed = s.flush();
            if (flushed != TlsStream::Flush::Sent)
                return sent(bio, flushed);
        }
        if (s.gathering_) {
            if (!s.outbox_)
                s.outbox_ = std::make_unique_for_overwrite<char[]>(TlsStream::kOutboxSize);
            const std::size_t n = std::min(size, TlsStream::kOutboxSize - s.outbox_end_);
            std::memcpy(s.outbox_.get() + s.outbox_end_, data, n);
            s.outbox_end_ += n;
            *written = n;
            return 1;
        }
        return sent(bio, s.send_some(data, size, *written));
    }

    // Hands over what the stream received; with nothing there, OpenSSL is asked to retry once
    // the operation has received more.
    static int read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
        TlsStream& s = stream(bio);
        BIO_clear_retry_flags(bio);
        const std::size_t held = s.inbox_end_ - s.inbox_begin_;
        if (held > 0) {
            const std::size_t n = std::min(held, size);
            std::memcpy(data, s.inbox_.get() + s.inbox_begin_, n);
            s.inbox_begin_ += n;
            *read = n;
            return 1;
        }
        if (!s.read_eof_)
            BIO_set_retry_read(bio);
        return 0;
    }

    static long control(BIO* bio, int command, long, void*) {
        switch (command) {
        case BIO_CTRL_FLUSH:
            return sent(bio, stream(bio).flush());
        case BIO_CTRL_EOF:
            return stream(bio).read_eof_ ? 1 : 0;
        default:
            return 0;
        }
    }

    static int create(BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
    }

    static const BIO_METHOD* method() {
        static BIO_METHOD* const made = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket");
            BIO_meth_set_write_ex(m, write);
            BIO_meth_set_read_ex(m, read);
            BIO_meth_set_ctrl(m, control);
            BIO_meth_set_create(m, create);
            return m;
        }();
        return made;
    }
};

// One timer per stream, armed lazily: setting a limit only moves the deadline, and the timer is
// re-armed only when the new deadline comes before the one it waits for. A wait that ends before
// the deadline waits again for the rest. So a connection's limits cost no timer operation per
// request.
struct TlsStream::Expiry {
    explicit Expiry(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    unsigned generation = 0;  // of the wait in progress; an older one that ends does nothing
    bool waiting = false;
};

TlsStream::TlsStream(asio::ip::tcp::socket socket, TlsContext& context)
    : socket_(std::move(socket)) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
    ssl_ = SSL_new(context.native_handle());
    BIO* bio = ssl_ ? BIO_new(SocketBio::method()) : nullptr;
    if (!bio) {
        SSL_free(ssl_);
        throw boost::system::system_error(
            error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()),
            "SSL_new");
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
    // Record buffers exist only while a record is being read or written.
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                           SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // What the inbox holds is taken in one go rather than a record's header and body apart;
    // what is read past a record stays in OpenSSL's buffer, which every operation drains
    // before it waits on the socket.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

char* TlsStream::inbox() {
    if (!inbox_)
        inbox_ = std::make_unique_for_overwrite<char[]>(kInboxSize);
    return inbox_.get();
}

std::string_view TlsStream::selected_protocol() const {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &protocol, &length);
    return protocol == nullptr ? std::string_view()
                               : std::string_view(reinterpret_cast<const char*>(protocol), length);
}

void TlsStream::arm(std::chrono::steady_clock::time_point at) {
    const unsigned generation = ++expiry_->generation;
    expiry_->waiting = true;
    expiry_->timer.expires_at(at);
    expiry_->timer.async_wait(
        [this, weak = std::weak_ptr<Expiry>(expiry_), generation](const error_code& error) {
            const auto expiry = weak.lock();
            if (!expiry || expiry->generation != generation)
                return;
            expiry->waiting = false;
            if (error || expiry->deadline == std::chrono::steady_clock::time_point::max())
                return;
            if (std::chrono::steady_clock::now() < expiry->deadline) {
                arm(expiry->deadline);
                return;
            }
            timed_out_ = true;
            error_code ignored;
            socket_.close(ignored);
        });
}

void TlsStream::expires_after(std::chrono::steady_clock::duration limit) {
    if (!expiry_)
        expiry_ = std::make_shared<Expiry>(socket_.get_executor());
    timed_out_ = false;
    expiry_->deadline = std::chrono::steady_clock::now() + limit;
    if (!expiry_->waiting || expiry_->timer.expiry() > expiry_->deadline)
        arm(expiry_->deadline);
}

void TlsStream::expires_never() {
    if (expiry_)
        expiry_->deadline = std::chrono::steady_clock::time_point::max();
}

void TlsStream::cancel() {
    ++cancels_;
    error_code ignored;
    socket_.cancel(ignored);
}

void TlsStream::close() {
    ++cancels_;
    expires_never();
    error_code ignored;
    socket_.close(ignored);
}

error_code TlsStream::interrupted(const error_code& wait_error) const {
    if (timed_out_)
        return boost::beast::error::timeout;
    return wait_error;
}

TlsStream::Step TlsStream::outcome(int result) {
    switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
        return {Step::WantRead};
    case SSL_ERROR_WANT_WRITE:
        return {Step::WantWrite};
    case SSL_ERROR_ZERO_RETURN:
        return {Step::Failed, 0, asio::error::eof};
    case SSL_ERROR_SYSCALL:
        failed_ = true;
        if (const unsigned long code = ERR_get_error(); code != 0)
            return {Step::Failed, 0,
                    error_code(static_cast<int>(code), asio::error::get_ssl_category())};
        if (last_errno_ != 0)
            return {Step::Failed, 0, error_code(last_errno_, boost::system::system_category())};
        return {Step::Failed, 0, asio::ssl::error::stream_truncated};
    default: {
        failed_ = true;
        const unsigned long code = ERR_get_error();
        ERR_clear_error();
        if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            return {Step::Failed, 0, asio::ssl::error::stream_truncated};
        return {Step::Failed, 0,
                error_code(static_cast<int>(code), asio::error::get_ssl_category())};
    }
    }
}

TlsStream::Step TlsStream::handshake_step() {
    ERR_clear_error();
    last_errno_ = 0;
    const int result = SSL_do_handshake(ssl_);
    if (result == 1)
        return {Step::Done};
    return outcome(result);
}

TlsStream::Step TlsStream::read_step(void* data, std::size_t size) {
    if (size == 0)
        return {Step::Done};
    ERR_clear_error();
    last_errno_ = 0;
    std::size_t read = 0;
    const int result = SSL_read_ex(ssl_, data, size, &read);
    if (result == 1)
        return {Step::Done, read};
    return outcome(result);
}

TlsStream::Flush TlsStream::send_some(const char* data, std::size_t size, std::size_t& sent) {
    for (;;) {
        const ssize_t n = ::send(socket_.native_handle(), data, size, MSG_NOSIGNAL);
        if (n >= 0) {
            sent = static_cast<std::size_t>(n);
            return Flush::Sent;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return Flush::WouldBlock;
        last_errno_ = errno;
        return Flush::Failed;
    }
}

TlsStream::Flush TlsStream::flush() {
    while (outbox_end_ > outbox_begin_) {
        std::size_t sent = 0;
        const Flush step =
            send_some(outbox_.get() + outbox_begin_, outbox_end_ - outbox_begin_, sent);
        if (step != Flush::Sent)
            return step;
        outbox_begin_ += sent;
    }
    outbox_begin_ = outbox_end_ = 0;
    return Flush::Sent;
}

TlsStream::Step TlsStream::write_step(Attempt& attempt) {
    // One operation sends all it was given: a record OpenSSL has begun is finished here, never
    // left pending for a later call that may hand over other bytes. Bytes OpenSSL took whose
    // records are still in the outbox are counted once the outbox is out; a write that was
    // left so offers them again, and they are skipped.
    const std::size_t total = attempt.size + attempt.tail_size;
    outbox_plain_ = std::min(outbox_plain_, total - attempt.written);
    gathering_ = total - attempt.written - outbox_plain_ > SSL3_RT_MAX_PLAIN_LENGTH;
    Step step{Step::Done};
    while (attempt.written + outbox_plain_ < total) {
        const std::size_t at = attempt.written + outbox_plain_;
        const char* data = at < attempt.size ? attempt.data + at : attempt.tail + (at - attempt.size);
        const std::size_t size = at < attempt.size ? attempt.size - at : total - at;
        ERR_clear_error();
        last_errno_ = 0;
        std::size_t written = 0;
        const int result = SSL_write_ex(ssl_, data, size, &written);
        if (result != 1) {
            step = outcome(result);
            break;
        }
        outbox_plain_ += written;
    }
    gathering_ = false;
    if (step.kind != Step::Failed) {
        const Flush flushed = flush();
        if (flushed == Flush::Failed) {
            failed_ = true;
            step = {Step::Failed, 0, error_code(last_errno_, boost::system::system_category())};
        } else if (flushed == Flush::WouldBlock && step.kind == Step::Done) {
            step = {Step::WantWrite};
        }
    }
    if (outbox_end_ == outbox_begin_) {
        attempt.written += std::exchange(outbox_plain_, 0);
        outbox_.reset();  // held only while a write is under way
    }
    step.bytes = attempt.written;
    return step;
}

TlsStream::Step TlsStream::shutdown_step(bool wait_for_peer) {
    if (failed_)
        return {Step::Done};  // OpenSSL forbids a close_notify after a fatal error
    ERR_clear_error();
    last_errno_ = 0;
    int result = SSL_shutdown(ssl_);
    if (result == 0) {
        if (!wait_for_peer)
            return {Step::Done};
        // Ours is sent; now the peer's.
        ERR_clear_error();
        result = SSL_shutdown(ssl_);
    }
    if (result == 1)
        return {Step::Done};
    if (result == 0)
        return {Step::WantRead};
    return outcome(result);
}

void TlsStream::stop_sending() {
    error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
    expires_after(kLingerLimit);
}

void teardown(boost::beast::role_type, TlsStream& stream, error_code& error) {
    ERR_clear_error();
    (void)SSL_shutdown(stream.native_handle());
    ERR_clear_error();
    stream.close();
    error = {};
}

}  // namespace kestu::remote
