/*
 * One thread accepts connections and gives each its own thread, which reads a request up to the
 * blank line, records it, waits while a held prefix matches its target, sends the reply and
 * closes. Meanwhile the test's thread may change routes, holds and the clock; these, the record
 * and the list of threads are shared under one mutex, and a condition variable wakes waiting
 * requests when a hold is lifted. Routes are looked up only after the wait, so a reply may still
 * be set while its request is held.
 */
#pragma once

// A scripted HTTP/1.1 service on 127.0.0.1 for tests of web clients: exact or prefix routes,
// statuses and headers of the test's choosing, requests held until the test lets them go, and a
// record of every request (its target, User-Agent and the test clock's time when it arrived).

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/loopback_listener.hpp"

namespace kestu::testing {

class FakeWebService {
  public:
    struct Request {
        std::string target;      // path and query, as sent
        std::string user_agent;  // empty when the request had none
        double at = 0;           // the clock's reading when the request arrived
    };

    struct Reply {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };

    using Handler = std::function<Reply(const Request&)>;

    // The thread starts in the body, not in the member list, because accept_loop() uses mutex_ and
    // other members that are declared after acceptor_ and must be constructed by then.
    FakeWebService() {
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~FakeWebService() {
        {
            // The flag is set before the listener is shut down, so that accept_loop() finds it
            // when its accept() comes back. Dropping the holds lets waiting requests finish; their
            // threads are joined below.
            std::lock_guard lock(mutex_);
            stopping_ = true;
            held_prefixes_.clear();
        }
        released_.notify_all();
        listener_.shut_down();
        acceptor_.join();
        std::vector<std::thread> connections;
        {
            // The acceptor is joined by now, so no further thread can be added. The joins run
            // without the mutex because serve() takes it on its way to the reply.
            std::lock_guard lock(mutex_);
            connections.swap(connections_);
        }
        for (std::thread& connection : connections)
            connection.join();
    }

    FakeWebService(const FakeWebService&) = delete;
    FakeWebService& operator=(const FakeWebService&) = delete;

    // "http://127.0.0.1:PORT"
    std::string base() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
    std::string url(std::string_view target) const { return base() + std::string(target); }

    // Answers requests for exactly `target` (path and query).
    void route(std::string target, Reply reply) {
        // A second call for the same target replaces the earlier reply.
        std::lock_guard lock(mutex_);
        exact_[std::move(target)] = std::move(reply);
    }

    // Answers requests whose target starts with `prefix` (the longest prefix wins), after the
    // exact routes.
    void route_prefix(std::string prefix, Handler handler) {
        std::lock_guard lock(mutex_);
        prefixes_[std::move(prefix)] = std::move(handler);
    }

    // Requests whose target starts with `prefix` wait, once recorded, until release().
    void hold(std::string prefix) {
        std::lock_guard lock(mutex_);
        held_prefixes_.push_back(std::move(prefix));
    }

    // Lets every held request go, or only those held by `prefix`.
    void release(std::optional<std::string> prefix = std::nullopt) {
        {
            std::lock_guard lock(mutex_);
            // std::erase drops each equal entry, so one release undoes repeated holds of a prefix.
            // Other prefixes stay: with "/a" and "/a/b" held, release("/a") frees "/a/x", but
            // "/a/b/c" goes on waiting.
            if (prefix)
                std::erase(held_prefixes_, *prefix);
            else
                held_prefixes_.clear();
        }
        released_.notify_all();
    }

    // `now` is called with mutex_ held, so it must not call methods here that lock it. Until a
    // clock is set, requests are stamped 0.
    void set_clock(std::function<double()> now) {
        std::lock_guard lock(mutex_);
        clock_ = std::move(now);
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    std::vector<std::string> targets() const {
        std::vector<std::string> targets;
        for (const Request& request : requests())
            targets.push_back(request.target);
        return targets;
    }

    // Polls until a request's target starts with `prefix`, for at most `timeout`.
    bool wait_for(std::string_view prefix, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Each round counts the whole record anew, so requests from before the call and those
            // still held count too. The time is checked after the count, which gives at least one
            // look even with a timeout of 0.
            std::size_t seen = 0;
            for (const Request& request : requests())
                seen += request.target.starts_with(prefix) ? 1 : 0;
            if (seen >= count)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

  private:
    void accept_loop() {
        for (;;) {
            const int fd = listener_.accept();
            // The lock is taken only after accept() returns, so waiting for a client blocks
            // nobody. A connection that arrives during the stop is closed unanswered; a failed
            // accept() before it is tried again.
            std::lock_guard lock(mutex_);
            if (stopping_) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            if (fd >= 0)
                connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    static std::string header_value(std::string_view head, std::string_view name) {
        std::size_t at = 0;
        while ((at = head.find("\r\n", at)) != std::string_view::npos) {
            at += 2;
            // On the last line the inner find gives npos, and substr cuts the huge length down to
            // what is left. In "GET / HTTP/1.1\r\nUser-Agent: x" the break is at 14, the line
            // starts at 16, its character 10 is the colon, and the value is "x". The request line
            // itself is never looked at.
            const std::string_view line = head.substr(at, head.find("\r\n", at) - at);
            if (line.size() > name.size() && line[name.size()] == ':') {
                bool same = true;
                for (std::size_t i = 0; i < name.size() && same; ++i)
                    same = std::tolower(static_cast<unsigned char>(line[i])) ==
                           std::tolower(static_cast<unsigned char>(name[i]));
                if (same) {
                    std::string_view value = line.substr(name.size() + 1);
                    while (value.starts_with(' '))
                        value.remove_prefix(1);
                    return std::string(value);
                }
            }
        }
        return {};
    }

    Reply answer(const Request& request) {
        std::unique_lock lock(mutex_);
        requests_.push_back(request);
        // The wait gives up the mutex, so other requests and release() can go on. Recording comes
        // first, which lets wait_for() see a request that is being held.
        released_.wait(lock, [&] {
            for (const std::string& prefix : held_prefixes_)
                if (request.target.starts_with(prefix))
                    return false;
            return true;
        });
        if (auto exact = exact_.find(request.target); exact != exact_.end())
            return exact->second;
        const Handler* best = nullptr;
        std::size_t best_length = 0;
        for (const auto& [prefix, handler] : prefixes_) {
            // For "/a/b/c" with the prefixes "/a" and "/a/b", the map gives "/a" first (length 2),
            // then "/a/b" (length 4) takes its place.
            if (request.target.starts_with(prefix) && (best == nullptr || prefix.size() >= best_length)) {
                best = &handler;
                best_length = prefix.size();
            }
        }
        if (best == nullptr)
            return Reply{404, "not found", {}};
        // Copied because the handler runs without the mutex, when route_prefix() may replace the
        // stored one. It may therefore call this service's methods, or block without stalling
        // other requests.
        const Handler handler = *best;
        lock.unlock();
        return handler(request);
    }

    void serve(int fd) {
        std::string head;
        char chunk[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            // A client that goes away before the blank line leaves no record.
            if (n <= 0) {
                ::close(fd);
                return;
            }
            head.append(chunk, static_cast<std::size_t>(n));
        }
        Request request;
        // In "GET /x?y=1 HTTP/1.1" the first space is at 3, so the target starts at 4 and runs 6
        // characters to the space at 10.
        const std::size_t start = head.find(' ') + 1;
        request.target = head.substr(start, head.find(' ', start) - start);
        request.user_agent = header_value(head.substr(0, head.find("\r\n\r\n")), "User-Agent");
        {
            // Read before answer(), so the time a request spends held does not shift its stamp.
            std::lock_guard lock(mutex_);
            request.at = clock_ ? clock_() : 0.0;
        }
        const Reply reply = answer(request);
        std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
        text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        for (const auto& [name, value] : reply.headers)
            text += name + ": " + value + "\r\n";
        text += "\r\n";
        text += reply.body;
        std::string_view rest = text;
        while (!rest.empty()) {
            // send() may take only part of the text, hence the loop. MSG_NOSIGNAL turns a client
            // that has gone into an error here instead of a SIGPIPE, which would by default end
            // the test process.
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::shutdown(fd, SHUT_WR);
        // Reads until the client closes its side: closing a socket with unread bytes can reset the
        // connection and cost the client the end of the reply.
        while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
        }
        ::close(fd);
    }

    base::testing::LoopbackListener listener_{64};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
    std::map<std::string, Reply> exact_;
    std::map<std::string, Handler> prefixes_;
    std::vector<std::string> held_prefixes_;
    std::function<double()> clock_;
    std::vector<Request> requests_;
    // Finished threads stay here until the destructor joins them.
    std::vector<std::thread> connections_;
};

}  // namespace kestu::testing
