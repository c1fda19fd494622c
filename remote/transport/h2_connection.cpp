#include "remote/transport/connection.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "base/sync.hpp"
#include "remote/transport/h2.hpp"

namespace kestu::remote {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = kServerTarget;
const auto kTuple = asio::as_tuple(asio::use_awaitable);
using Shared = ServerShared;

// ---- HTTP/2 ----

constexpr std::size_t kH2WriteChunk = 64 * 1024;

// One HTTP/2 connection's shared part: its session and the wake-up of its writer. Its route
// tasks hold it, so an answer that comes after the socket is gone lands here and is dropped.
struct H2Link : std::enable_shared_from_this<H2Link> {
    explicit H2Link(const asio::any_io_executor& executor) : wake(executor) {
        wake.expires_at(std::chrono::steady_clock::time_point::max());
    }
    void notify() {
        wake_wanted = true;
        wake.cancel();
    }
    asio::awaitable<void> wait() {
        if (!wake_wanted)
            (void)co_await wake.async_wait(kTuple);
        wake_wanted = false;
    }

    std::optional<H2Session> session;
    asio::steady_timer wake;
    bool wake_wanted = false;
    bool stopping = false;    // the socket failed or the session is done
    bool ended = false;       // no more answers are sent
    std::size_t running = 0;  // route tasks not yet answered
};

asio::awaitable<void> serve_h2_stream(std::shared_ptr<Shared> shared, std::shared_ptr<H2Link> link,
                                      H2Session::Arrived arrived) {
    const std::int32_t id = arrived.stream;
    // The body is taken only now that the guard and the route have had their say.
    BodyReader read_body = [&link, id](Request& request, bool reads_body) -> asio::awaitable<void> {
        std::shared_ptr<base::Notify> done = link->session->read_body(id, reads_body);
        link->notify();  // the window it gave back
        if (!reads_body)
            co_return;
        co_await done->wait();
        request.body = link->session->take_body(id, request.message.body());
        if (request.body == BodyStatus::Failed)
            request.body_error = "stream closed before its body was complete";
    };
    std::optional<Response> response;
    try {
        response = co_await respond(shared->state, shared->router, arrived.request, read_body);
    } catch (const std::exception& e) {
        KLOG_DEBUG(kTarget, "Request failed: {}", e.what());
    }
    --link->running;
    if (!link->ended) {
        if (response)
            link->session->respond(id, std::move(*response));
        else
            link->session->reset(id);
    }
    link->notify();
}

// Sends what the session has ready until it is done or the socket fails.
asio::awaitable<void> h2_writer(std::shared_ptr<H2Link> link, TlsStream& stream,
                                std::shared_ptr<base::Notify> finished) {
    std::string out;
    while (!link->stopping) {
        out.clear();
        if (!link->session->produce(out, kH2WriteChunk))
            break;
        if (!out.empty()) {
            // At most one chunk is held: a peer that stops reading stalls this write, and the
            // session keeps the rest within the windows it granted.
            auto [error, n] = co_await asio::async_write(stream, asio::buffer(out), kTuple);
            if (error)
                break;
            continue;
        }
        // Nothing more is read once the session stops wanting to: what the peer's windows
        // still hold back can never go out.
        if (!link->session->want_read())
            break;
        co_await link->wait();
    }
    link->stopping = true;
    // Ends the reader's wait on the socket.
    stream.cancel();
    finished->set();
}

}  // namespace

asio::awaitable<void> serve_h2(std::shared_ptr<Shared> shared, TlsStream& stream,
                               ServerHandle::Connection& control, const tcp::endpoint& peer) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto link = std::make_shared<H2Link>(executor);
    H2Link* raw = link.get();  // the session belongs to the link
    link->session.emplace(
        [raw, shared, executor](H2Session::Arrived arrived) {
            ++raw->running;
            auto task = serve_h2_stream(shared, raw->shared_from_this(), std::move(arrived));
            asio::co_spawn(executor, std::move(task), asio::detached);
        },
        peer.address());
    control.drain = [raw] {
        raw->session->drain();
        raw->notify();
    };
    if (control.closing)
        control.drain();

    auto writer_done = std::make_shared<base::Notify>();
    {
        auto writer = h2_writer(link, stream, writer_done);
        asio::co_spawn(executor, std::move(writer), asio::detached);
    }
    std::array<char, 16 * 1024> buffer;
    while (!link->stopping) {
        // Quiet while nothing is open is idleness; quiet while a stream waits for its request
        // is a slow request.
        const bool awaiting = link->session->awaiting_peer();
        control.wait_for_client(link->session->open_streams() == 0);
        stream.expires_after(awaiting ? shared->timings.body_limit : shared->timings.idle_limit);
        auto [error, n] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
        if (error) {
            link->stopping = true;
            break;
        }
        control.wait_for_client(false);
        const bool ok = link->session->receive(buffer.data(), n);
        link->notify();
        if (!ok || !link->session->want_read())
            break;  // the writer flushes what is left, then ends
    }
    control.wait_for_client(false);
    stream.expires_never();
    link->notify();
    co_await writer_done->wait();
    control.drain = nullptr;
    link->ended = true;
    // No route task waits for a body or a slot of a stream that can no longer come.
    link->session->abandon();
    // The route tasks of this connection end before it does.
    while (link->running > 0)
        co_await link->wait();
}

}  // namespace kestu::remote
