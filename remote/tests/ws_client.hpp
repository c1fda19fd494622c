#pragma once

// A WebSocket client of the remote server's tests, over TLS to 127.0.0.1.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestu::remote::testing {

namespace websocket = boost::beast::websocket;

// A WebSocket client over TLS; every read waits at most a few seconds.
class WsClient {
  public:
    using Stream = websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

    explicit WsClient(std::uint16_t port, std::string target = "/ws")
        : context_(boost::asio::ssl::context::tls_client), ws_(io_, context_) {
        context_.set_verify_mode(boost::asio::ssl::verify_none);
        boost::beast::get_lowest_layer(ws_).connect(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        ws_.next_layer().handshake(boost::asio::ssl::stream_base::client);
        ws_.handshake("localhost", target);
    }

    void send(std::string_view text) {
        ws_.text(true);
        ws_.write(boost::asio::buffer(text.data(), text.size()));
    }
    void send_binary(std::string_view bytes) {
        ws_.binary(true);
        ws_.write(boost::asio::buffer(bytes.data(), bytes.size()));
    }
    // The next text frame, "timeout" when none came within the limit, or the error that ended
    // the read. A read that timed out is cancelled and run to its end, so the stream has no
    // read pending and the next one starts afresh (it then reports the stream's error).
    std::string read(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        FrameRead frame;
        start_read(frame);
        io_.restart();
        io_.run_for(limit);
        if (!frame.done) {
            settle_cancelled();
            return "timeout";
        }
        return frame.answer();
    }
    nlohmann::json read_json() { return nlohmann::json::parse(read(), nullptr, false); }
    // Sends Ping and reads up to its Pong: what arrived in between.
    std::vector<std::string> drain() {
        send(R"({"type":"Ping"})");
        std::vector<std::string> before;
        for (std::string text = read(); text != R"({"type":"Pong"})"; text = read()) {
            before.push_back(text);
            if (text == "timeout" || text.starts_with("error")) {
                break;
            }
        }
        return before;
    }
    // Keeps one read pending for `span` (the stream answers the server's pings meanwhile), then
    // sends `text` and reads on: the first frame since, the answer when nothing came before.
    std::string read_after_quiet(std::chrono::milliseconds span, std::string_view text) {
        FrameRead frame;
        start_read(frame);
        io_.restart();
        io_.run_for(span);
        if (!frame.done) {
            send(text);
            io_.restart();
            io_.run_for(std::chrono::seconds(10));
        }
        if (!frame.done) {
            settle_cancelled();
            return "timeout";
        }
        return frame.answer();
    }
    // Sends one message as these frames while a read is pending, and answers that read as read()
    // does. A server that refuses the message closes while the frames may still be going out; the
    // pending read takes its close frame before the connection's end fails the write (a write
    // that fails so is not an error here).
    std::string send_frames_and_read(const std::vector<std::string>& frames,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        FrameRead frame;
        start_read(frame);
        ws_.auto_fragment(false);
        ws_.text(true);
        std::size_t next = 0;
        std::function<void(boost::system::error_code, std::size_t)> write_next =
            [&](boost::system::error_code e, std::size_t) {
                if (e || next == frames.size()) {
                    return;
                }
                const std::size_t i = next++;
                ws_.async_write_some(next == frames.size(), boost::asio::buffer(frames[i]),
                                     write_next);
            };
        write_next({}, 0);
        io_.restart();
        io_.run_for(limit);
        if (!io_.stopped()) {
            settle_cancelled();
        }
        if (!frame.done) {
            return "timeout";
        }
        return frame.answer();
    }
    websocket::close_reason reason() const { return ws_.reason(); }
    void close() { ws_.close(websocket::close_code::normal); }
    Stream& stream() { return ws_; }

  private:
    // What one frame read ended with. It stays where it was made until the read has ended: the
    // read's handler writes into it.
    struct FrameRead {
        FrameRead() = default;
        FrameRead(const FrameRead&) = delete;
        FrameRead& operator=(const FrameRead&) = delete;

        // The frame's text, or "error: " and why the read ended.
        std::string answer() const { return text ? *text : "error: " + error.message(); }

        bool done = false;
        boost::system::error_code error;
        std::optional<std::string> text;
    };

    // Starts reading the next frame into `frame`; it runs as the context is run.
    void start_read(FrameRead& frame) {
        buffer_.clear();
        ws_.async_read(buffer_, [this, &frame](boost::system::error_code e, std::size_t) {
            frame.done = true;
            frame.error = e;
            if (!e) {
                frame.text = boost::beast::buffers_to_string(buffer_.data());
            }
        });
    }

    // Cancels what is pending on the stream and runs it to its end, so the stream has nothing
    // pending and the next operation starts afresh.
    void settle_cancelled() {
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(ws_).cancel(ignored);
        io_.restart();
        io_.run();
    }

    boost::asio::io_context io_;
    boost::asio::ssl::context context_;
    Stream ws_;
    boost::beast::flat_buffer buffer_;
};

}  // namespace kestu::remote::testing
