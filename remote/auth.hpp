#pragma once

// Admission to the server: the PIN's bcrypt hash, session tokens, the request guard, and the
// limit on PIN guessing.

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "remote/transport/http.hpp"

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

// PIN guesses per client address. An attempt is charged before its PIN is verified, so a burst
// of guesses cannot all pass the count while the first ones are still being verified; a failed
// attempt stays charged for a minute and a successful one is given back. After five within a
// minute the address must wait until the oldest is a minute old. Verifications in flight are
// bounded per address; those of addresses with a recent failure are bounded in all as well, and
// wait behind the one of each address without one. An address without a recent failure is never
// turned away for want of room: its verification is queued, as a storm of wrong PINs from other
// addresses cannot be told apart from a user before bcrypt has spoken.
class PinAttemptLimiter {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::size_t kAttempts = 5;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr std::size_t kInFlightPerAddress = 2;
    static constexpr std::size_t kInFlight = 8;

    // One charged attempt. Ended without succeeded(), it counts as a failure.
    class Attempt {
      public:
        Attempt(Attempt&& other) noexcept;
        Attempt& operator=(Attempt&&) = delete;
        ~Attempt();
        void succeeded();
        // Whether its address had no recent failure, nor another attempt in flight, when it
        // began: its verification goes first.
        bool fresh() const { return fresh_; }

      private:
        friend class PinAttemptLimiter;
        Attempt(PinAttemptLimiter& limiter, std::string address, bool fresh);
        PinAttemptLimiter* limiter_;
        std::string address_;
        bool fresh_;
    };

    explicit PinAttemptLimiter(Clock clock = [] { return std::chrono::steady_clock::now(); });

    // The charged attempt, or the whole seconds the address must wait before it is heard.
    std::expected<Attempt, std::chrono::seconds> begin(const std::string& address);
    // A guess already known right or wrong, under the same limits as one that is verified: the
    // address's wait, or the guess's result (a wrong one charged as a failure).
    std::expected<bool, std::chrono::seconds> judge(const std::string& address, bool right);
    // Attempts being verified now, of every address.
    std::size_t in_flight() const;

  private:
    struct Entry {
        std::deque<std::chrono::steady_clock::time_point> failures;
        std::size_t in_flight = 0;
    };
    // The wait the address owes before another guess is heard; none when it may go on.
    std::optional<std::chrono::seconds> wait_of(const Entry& entry,
                                                std::chrono::steady_clock::time_point now) const;
    void end(const std::string& address, bool failed, bool fresh);
    void record_failure(Entry& entry, std::chrono::steady_clock::time_point now);
    void prune(Entry& entry, std::chrono::steady_clock::time_point now) const;
    void make_room(std::chrono::steady_clock::time_point now);

    Clock clock_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    // Those of addresses with a recent failure (at most kInFlight) and a fresh address's second.
    std::size_t in_flight_ = 0;
    std::size_t fresh_in_flight_ = 0;  // the first of each address without a recent failure
};

// The PIN last verified right against a hash, and the wrong guesses last verified against it,
// kept as keyed digests (HMAC-SHA-256 under a key made for this process): a later guess against
// the same hash is told right or wrong at once, so a right PIN never waits behind the bcrypt work
// of a storm of wrong ones, and a wrong one already heard costs the server nothing. The same guess
// sent again while it is being verified waits for that verification instead of running its own.
// The right PIN is compared in constant time; bcrypt's own rules are kept (a NUL never matches,
// only the first 72 bytes count).
class KnownPin {
  public:
    using Digest = std::array<unsigned char, 32>;
    using Waiter = std::move_only_function<void(std::optional<bool> right)>;
    // Wrong guesses kept for one hash: the oldest is forgotten first.
    static constexpr std::size_t kWrongKept = 4096;

    KnownPin();
    ~KnownPin();
    KnownPin(const KnownPin&) = delete;
    KnownPin& operator=(const KnownPin&) = delete;

    Digest digest(std::string_view hash, std::string_view pin) const;
    void remember(std::string_view hash, std::string_view pin, bool right);
    // Whether the PIN is right; none while this guess has not been verified against this hash.
    std::optional<bool> recognise(std::string_view hash, std::string_view pin) const;

    // What to do with a guess not yet told: verify it (none of the same is in flight; settle()
    // must follow), or wait for the one in flight. Its verdict, when that is known.
    enum class Turn { verify, wait };
    std::expected<bool, Turn> enter(std::string_view hash, const Digest& guess);
    // Hands `waiter` the verdict of the verification in flight of `guess` once it is settled;
    // at once when that is done already, and none when it is forgotten meanwhile (verify anew).
    void wait(std::string_view hash, const Digest& guess, Waiter waiter);
    // Records the verdict and hands it to every waiter of that verification.
    void settle(std::string_view hash, const Digest& guess, bool right);

    // bcrypt verifications settled since the start.
    std::size_t verifications() const;

  private:
    std::optional<bool> known(std::string_view hash, const Digest& guess) const;
    void record(std::string_view hash, const Digest& guess, bool right);

    Digest key_{};
    mutable std::mutex mutex_;
    std::string hash_;
    std::optional<Digest> right_;
    std::set<Digest> wrong_;
    std::deque<Digest> wrong_order_;  // oldest first
    std::map<Digest, std::vector<Waiter>> pending_;
    std::size_t verifications_ = 0;
};

// Verifies a PIN sent by `peer` against the hash, charged to the peer's address first: at once
// when the state knows the guess's verdict for this hash, else by the verification of the same
// guess in flight or with bcrypt on threads of its own (bcrypt's work never holds up the pool that
// reads files and the database for other clients).
// Whether it matched, or the seconds the peer must wait first.
boost::asio::awaitable<std::expected<bool, std::chrono::seconds>> check_pin(
    RemoteState& state, const boost::asio::ip::address& peer, std::string pin, std::string hash);

// hash_pin on the PIN's own threads.
boost::asio::awaitable<std::expected<std::string, std::string>> hash_pin_async(std::string pin);

inline constexpr std::string_view kAuthenticationRequired = "Authentication required";
inline constexpr std::string_view kSetPinFirst =
    "Remote access from other devices is off until a PIN is set: set a PIN in Kestu's remote "
    "settings";

// 429 "Too many failed PIN attempts" with Retry-After.
Response too_many_attempts(std::chrono::seconds retry_after);

inline constexpr std::string_view kCrossOriginRefused = "Cross-origin request refused";

// Whether a request comes from a page of this server, or from a client that is no browser (it
// names no page): true unless its Origin is another site's.
bool same_origin(const Request& request);

// The guard in front of every route: nullopt admits the request, otherwise its refusal (403 for a
// request that may change something and was sent by another site's page, 401, or 429 while the
// client's address must wait). Without a PIN only loopback clients are admitted.
boost::asio::awaitable<std::optional<Response>> check_request(std::shared_ptr<RemoteState> state,
                                                              const Request& request);

// Whether the guard looks at this path at all (with a PIN set).
bool is_guarded_path(std::string_view path);

}  // namespace kestu::remote
