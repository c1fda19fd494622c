#pragma once

// Admission to the server: the PIN's bcrypt hash, session tokens, the request guard, and the
// limit on PIN guessing.

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "remote/http.hpp"

namespace kestu::remote {

class RemoteState;

// "$2a$", "$2b$", "$2x$" or "$2y$", a cost 04 to 31, "$", 53 characters of bcrypt base-64.
bool is_bcrypt_hash(std::string_view text);

// Cost 10, version 2b, a fresh 16-byte salt. Fails ("Failed to hash PIN: ...") only when the
// random source or the hash fails.
std::expected<std::string, std::string> hash_pin(std::string_view pin);

// A match of the PIN against a bcrypt hash, compared in constant time. A hash that is not bcrypt
// and a PIN holding a NUL byte never match.
bool verify_pin(std::string_view pin, std::string_view hash);

// A random version-4 UUID in lowercase hexadecimal with hyphens (36 characters).
std::string new_session_token();

// Makes a token and records it in the state's sessions.
std::string create_session_token(RemoteState& state);

// Failed PIN attempts per client address: after five within a minute the address must wait until
// the oldest of them is a minute old.
class PinAttemptLimiter {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::size_t kAttempts = 5;
    static constexpr std::chrono::seconds kWindow{60};

    explicit PinAttemptLimiter(Clock clock = [] { return std::chrono::steady_clock::now(); });

    // Whole seconds to wait before the next attempt is heard; none when it may try now.
    std::optional<std::chrono::seconds> retry_after(const std::string& address);
    void record_failure(const std::string& address);

  private:
    void prune(std::deque<std::chrono::steady_clock::time_point>& failures,
               std::chrono::steady_clock::time_point now);

    Clock clock_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> failures_;
};

inline constexpr std::string_view kAuthenticationRequired = "Authentication required";
inline constexpr std::string_view kSetPinFirst =
    "Remote access from other devices is off until a PIN is set: set a PIN in Kestu's remote "
    "settings";

// 429 "Too many failed PIN attempts" with Retry-After.
Response too_many_attempts(std::chrono::seconds retry_after);

// The guard in front of every route: nullopt admits the request, otherwise its refusal (401, or
// 429 while the client's address must wait). Without a PIN only loopback clients are admitted.
boost::asio::awaitable<std::optional<Response>> check_request(std::shared_ptr<RemoteState> state,
                                                              const Request& request);

// Whether the guard looks at this path at all (with a PIN set).
bool is_guarded_path(std::string_view path);

}  // namespace kestu::remote
