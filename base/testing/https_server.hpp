/*
 * One thread accepts connections and gives each its own thread, which does the TLS handshake,
 * reads a single request up to the blank line, looks up the response set for its path and writes
 * it, whole, cut or in two halves. Routes, the record of requests and the two flags are shared
 * under one mutex; a condition variable holds back the second halves until the test resumes them
 * or the server is destroyed. The certificate files must exist before a server is constructed from
 * them.
 */
#pragma once

// A small HTTPS/1.1 server on 127.0.0.1 for tests of downloads: fixed answers per path, with or
// without a Content-Length, cut short, or paused halfway until the test resumes it; and a
// certificate for it, made by the test.

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/loopback_listener.hpp"

namespace kestu::testing {

// A self-signed certificate for 127.0.0.1: `folder`/cert.pem (trust it as the CA bundle) and
// `folder`/key.pem.
inline bool make_test_certificate(const std::filesystem::path& folder) {
    // Runs the openssl command line program, whose error output is discarded. -nodes leaves the
    // key without a passphrase, so the server can load it unattended, and the subjectAltName is
    // there because clients check an IP address against it.
    const std::string command = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout {0}/key.pem -out {0}/cert.pem -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 2>/dev/null",
        folder.string());
    return std::system(command.c_str()) == 0;
}

class TestHttpsServer {
  public:
    struct Response {
        int status = 200;
        std::string body;
        // When false, only the closing of the connection tells the client where the body ends.
        bool announce_length = true;
        // The announced length stays that of the whole body: 100 bytes with send_only 40 announce
        // 100 and deliver 40. A value beyond the body's size cuts nothing.
        std::optional<std::size_t> send_only;  // then the connection closes
        bool pause_midway = false;             // half the body, then wait for resume()
        std::vector<std::pair<std::string, std::string>> headers;  // e.g. a Location
    };

    TestHttpsServer(const std::filesystem::path& cert, const std::filesystem::path& key) {
        context_ = SSL_CTX_new(TLS_server_method());
        // EXPECT reports a bad file as a test failure but lets construction go on.
        EXPECT_EQ(SSL_CTX_use_certificate_file(context_, cert.c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_TRUE(listener_.listening());
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~TestHttpsServer() {
        {
            // Setting resumed_ as well frees handlers paused midway, which the joins below would
            // otherwise wait for without end.
            std::lock_guard lock(mutex_);
            stopping_ = true;
            resumed_ = true;
        }
        resume_.notify_all();
        listener_.shut_down();
        acceptor_.join();
        // Read without the mutex, since the acceptor, the only thread that adds to it, has been
        // joined. The context goes last because handlers still create their SSL objects from it.
        for (std::thread& connection : connections_)
            connection.join();
        SSL_CTX_free(context_);
    }

    std::string url(std::string_view path) const {
        return fmt::format("https://127.0.0.1:{}{}", listener_.port(), path);
    }

    void serve(const std::string& path, Response response) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(response);
    }

    // The flag is never reset, so after one call later midway pauses run straight through, even
    // for requests that have not arrived yet.
    void resume() {
        {
            std::lock_guard lock(mutex_);
            resumed_ = true;
        }
        resume_.notify_all();
    }

  private:
    void accept_loop() {
        for (;;) {
            const int fd = listener_.accept();
            // The loop ends only on an accept() that fails once stopping_ is set, so the
            // destructor must set the flag before it shuts the listener down.
            if (fd < 0) {
                std::lock_guard lock(mutex_);
                if (stopping_)
                    return;
                continue;
            }
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, fd] { handle(fd); });
        }
    }

    static bool write_all(SSL* ssl, std::string_view bytes) {
        while (!bytes.empty()) {
            // The cap keeps the cast to int in range: 40000 bytes go out as 16384, 16384 and 7232.
            const int n = SSL_write(ssl, bytes.data(),
                                    static_cast<int>(std::min<std::size_t>(bytes.size(), 16384)));
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void handle(int fd) {
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, fd);
        // A failed handshake leaves no record. SSL_free() does not close a descriptor given by
        // SSL_set_fd(), so it is closed separately at the end.
        if (SSL_accept(ssl) == 1)
            respond(ssl);
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
    }

    void respond(SSL* ssl) {
        std::string request;
        char chunk[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0)
                return;
            request.append(chunk, static_cast<std::size_t>(n));
        }
        const std::size_t path_start = request.find(' ') + 1;
        const std::string path =
            request.substr(path_start, request.find(' ', path_start) - path_start);
        Response response;
        {
            std::lock_guard lock(mutex_);
            user_agents_.push_back(request);
            auto route = routes_.find(path);
            // Copied under the lock, so the slow writes and the pause need no lock and serve() may
            // replace the route meanwhile. The path must match exactly, query included.
            response = route != routes_.end() ? route->second : Response{404, "not found"};
        }
        std::string head = fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\n", response.status);
        if (response.announce_length)
            head += fmt::format("Content-Length: {}\r\n", response.body.size());
        for (const auto& [name, value] : response.headers)
            head += fmt::format("{}: {}\r\n", name, value);
        head += "\r\n";
        std::string_view body = response.body;
        if (response.send_only)
            body = body.substr(0, *response.send_only);
        if (!write_all(ssl, head))
            return;
        if (response.pause_midway) {
            // The half is taken after the send_only cut: with 5 bytes left, 2 go out before the
            // pause and 3 after it.
            if (!write_all(ssl, body.substr(0, body.size() / 2)))
                return;
            body.remove_prefix(body.size() / 2);
            std::unique_lock lock(mutex_);
            resume_.wait(lock, [this] { return resumed_; });
        }
        write_all(ssl, body);
    }

    SSL_CTX* context_ = nullptr;
    base::testing::LoopbackListener listener_{16};
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable resume_;
    bool stopping_ = false;
    bool resumed_ = false;
    std::map<std::string, Response> routes_;
    std::vector<std::thread> connections_;

  public:
    // respond() appends under mutex_, which a test cannot take, so read this only when no request
    // is in progress.
    std::vector<std::string> user_agents_;  // every request's text, for the header checks
};

}  // namespace kestu::testing
