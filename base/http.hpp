#pragma once

// A thin RAII layer over libcurl for GET requests: bodies streamed in chunks (`get`) or collected
// whole with any status (`fetch`).
//
// Only the schemes in `protocols` are spoken, also across redirects (https alone unless widened),
// and certificates are always checked; the CA bundle can be replaced (tests trust their own
// certificate that way) but never switched off. Error texts never carry a request's query, where
// API keys travel.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestu::base::http {

// True when `url` has no host, or one in the reserved ".invalid" domain, which never resolves:
// how a build without an address of its own (set at build time) is told apart.
bool names_no_reachable_host(std::string_view url);

struct ClientOptions {
    std::string user_agent;
    // The CA bundle to trust instead of the system's.
    std::optional<std::filesystem::path> ca_file;
    std::chrono::milliseconds connect_timeout{30'000};
    // A transfer slower than low_speed_bytes per second for low_speed_time is aborted, so a
    // stalled server cannot keep a request open for ever.
    std::chrono::seconds low_speed_time{60};
    long low_speed_bytes = 1024;
    long max_redirects = 10;
    // The schemes allowed for a request and every redirect it follows, in libcurl's form
    // ("https", "http,https").
    std::string protocols = "https";
    // The whole request, from its start until its body has been read; none for no limit.
    std::optional<std::chrono::milliseconds> total_timeout;
};

// Where a request failed.
enum class Phase {
    request,  // before a response arrived: address, connection, TLS, redirect
    status,   // the final response has a status from 400 to 599
    body,     // while the body arrived, or refused by the chunk handler
};

struct Error {
    Phase phase = Phase::request;
    std::string text;
};

struct ResponseHead {
    long status = 0;
    // The exact body length the response announced (Content-Length); none when it did not.
    std::optional<std::uint64_t> content_length;
};

// Called once when the final response's headers are complete (status below 400); an error text
// aborts the transfer as a body error.
using HeadHandler = std::function<std::expected<void, std::string>(const ResponseHead&)>;
// Called for each chunk of the body, in order; an error text aborts the transfer.
using ChunkHandler = std::function<std::expected<void, std::string>(std::span<const char>)>;

// A whole answer: its status and body.
struct Response {
    long status = 0;
    std::string body;
};

class Client {
  public:
    // Fails when libcurl cannot make a handle, or when the user agent holds a control character
    // other than tab (it would break the request's header lines).
    static std::expected<Client, std::string> create(ClientOptions options);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // GET `url`, blocking until the body has ended or the request failed. Several threads may
    // use one client at once; each request takes a connection handle of its own.
    std::expected<ResponseHead, Error> get(std::string_view url, const HeadHandler& on_head,
                                           const ChunkHandler& on_chunk);

    // GET `url` and collect its body, whatever the final status. A body longer than
    // `max_body_bytes` fails the request (Phase::body).
    std::expected<Response, Error> fetch(std::string_view url, std::size_t max_body_bytes);

  private:
    struct Handle;
    explicit Client(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

}  // namespace kestu::base::http
