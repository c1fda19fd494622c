/*
 * Admits or refuses requests by origin, session token or PIN. check_request tries the cheap proofs
 * first and leaves the PIN to check_pin, which asks KnownPin for a verdict already reached, and
 * otherwise charges the address through PinAttemptLimiter and has bcrypt run on two dedicated
 * threads. KnownPin and the limiter each guard their state with their own mutex, which is not held
 * while bcrypt runs. Coroutines waiting for a verdict are resumed by a post to their own executor,
 * not on the PIN threads. Each verification claimed with enter must be closed with settle, and
 * each attempt ends once, as a success or a failure.
 */
#include "remote/auth.hpp"

#include <crypt.h>
#include <fmt/format.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "remote/state.hpp"

namespace kestu::remote {

namespace asio = boost::asio;

namespace {

bool is_bcrypt_char(char c) {
    return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9');
}

// Accepts tab and 0x20 to 0x7E, and an empty value. Reading the bytes as unsigned makes those from
// 0x80 up fail the upper bound instead of turning negative.
bool visible_ascii(std::string_view value) {
    for (const unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return false;
    return true;
}

// Tries each "token=" parameter until one names a live session. For "a=1&token=abc" the first '&'
// is at 3, so the second piece starts at 4 and its substr(6) is "abc". The value is looked up as
// sent, without percent-decoding.
bool live_query_token(const RemoteState& state, std::string_view query) {
    std::size_t start = 0;
    // With <=, an empty query or one ending in '&' still yields a last, empty piece; find and
    // substr both accept a start equal to the size.
    while (start <= query.size()) {
        const std::size_t amp = query.find('&', start);
        const std::string_view piece =
            query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (piece.size() >= 6 && piece.starts_with("token=") &&
            state.has_session_token(piece.substr(6)))
            return true;
        if (amp == std::string_view::npos)
            break;
        start = amp + 1;
    }
    return false;
}

}  // namespace

bool is_bcrypt_hash(std::string_view text) {
    // The length is tested first, which keeps the fixed indices here and below within the text.
    if (text.size() != 60 || text[0] != '$' || text[1] != '2' || text[3] != '$' || text[6] != '$')
        return false;
    if (text[2] != 'a' && text[2] != 'b' && text[2] != 'x' && text[2] != 'y')
        return false;
    if (text[4] < '0' || text[4] > '9' || text[5] < '0' || text[5] > '9')
        return false;
    // "$2b$10$" has '1' and '0' at positions 4 and 5, giving 1 * 10 + 0 = 10.
    const int cost = (text[4] - '0') * 10 + (text[5] - '0');
    if (cost < 4 || cost > 31)
        return false;
    // The prefix takes 7 characters, leaving 53 of salt and digest to make up the 60.
    for (std::size_t i = 7; i < 60; ++i)
        if (!is_bcrypt_char(text[i]))
            return false;
    return true;
}

std::expected<std::string, std::string> hash_pin(std::string_view pin) {
    // crypt_r reads a C string and would hash only what stands before the NUL, so different PINs
    // with the same beginning would get the same hash.
    if (pin.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("Failed to hash PIN: the PIN holds a NUL character"));
    std::array<unsigned char, 16> salt_bytes{};
    if (!base::crypto::random_bytes(salt_bytes))
        return std::unexpected(std::string("Failed to hash PIN: no random bytes"));
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
    // Turns the random bytes into the setting string that crypt_r takes: version, cost 10 and
    // encoded salt. verify_pin later needs nothing but the finished hash, since that begins with
    // this same setting.
    if (crypt_gensalt_rn("$2b$", 10, reinterpret_cast<const char*>(salt_bytes.data()),
                         static_cast<int>(salt_bytes.size()), salt.data(),
                         static_cast<int>(salt.size())) == nullptr)
        return std::unexpected(fmt::format("Failed to hash PIN: {}", std::strerror(errno)));
    crypt_data data{};
    const std::string text(pin);
    const char* hashed = crypt_r(text.c_str(), salt.data(), &data);
    std::string out = hashed ? std::string(hashed) : std::string();
    // The result was copied out above because crypt_r returns a pointer into data, which this
    // wipes along with the working state of the PIN.
    base::crypto::cleanse(&data, sizeof data);
    // crypt_r can report failure with null or with a short string starting with '*'. Neither has
    // the form of a bcrypt hash, so one test covers both.
    if (!is_bcrypt_hash(out))
        return std::unexpected(std::string("Failed to hash PIN: bcrypt failed"));
    return out;
}

// Hashes the PIN again with the stored hash as the setting, from which crypt_r takes version, cost
// and salt; the right PIN then reproduces the whole 60 characters.
bool verify_pin(std::string_view pin, std::string_view hash) {
    if (!is_bcrypt_hash(hash) || pin.find('\0') != std::string_view::npos)
        return false;
    crypt_data data{};
    // Copies, because a string_view need not end in the NUL that crypt_r relies on.
    const std::string text(pin);
    const std::string setting(hash);
    const char* computed = crypt_r(text.c_str(), setting.c_str(), &data);
    bool match = false;
    // Equal lengths are required first, since the comparison reads hash.size() bytes from both
    // sides and a failure string is shorter.
    if (computed != nullptr && std::strlen(computed) == hash.size())
        match = base::crypto::equal_in_constant_time(computed, hash.data(), hash.size());
    // Must come after the comparison: computed points into data.
    base::crypto::cleanse(&data, sizeof data);
    return match;
}

std::string new_session_token() {
    std::array<unsigned char, 16> bytes{};
    if (!base::crypto::random_bytes(bytes)) {
        // The system source is the only one we trust; without it the process cannot go on safely.
        std::abort();
    }
    // Sets the version and variant bits of a UUID and keeps the other 122 random. Byte 6 gets the
    // high digit 4 (0xAB becomes 0x4B), and byte 8 gets the top bits 10 (0xFF becomes 0xBF).
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4
        // hyphens fill the 36 reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
    return out;
}

std::string create_session_token(RemoteState& state) {
    std::string token = new_session_token();
    state.add_session(token);
    return token;
}

// ---- PIN attempts ----

PinAttemptLimiter::Attempt::Attempt(PinAttemptLimiter& limiter, std::string address, bool fresh)
    : limiter_(&limiter), address_(std::move(address)), fresh_(fresh) {}

// Takes the limiter pointer away from the source, whose destructor would otherwise end the same
// attempt a second time and lower the counters twice.
PinAttemptLimiter::Attempt::Attempt(Attempt&& other) noexcept
    : limiter_(std::exchange(other.limiter_, nullptr)),
      address_(std::move(other.address_)),
      fresh_(other.fresh_) {}

// An attempt dropped on any path without succeeded(), such as an exception or a destroyed
// coroutine, is charged as a failure.
PinAttemptLimiter::Attempt::~Attempt() {
    if (limiter_)
        limiter_->end(address_, true, fresh_);
}

// The pointer is cleared before end runs, so neither a second call nor the destructor ends the
// attempt again.
void PinAttemptLimiter::Attempt::succeeded() {
    if (auto* limiter = std::exchange(limiter_, nullptr))
        limiter->end(address_, false, fresh_);
}

PinAttemptLimiter::PinAttemptLimiter(Clock clock) : clock_(std::move(clock)) {}

// Failures are appended as they happen, so the oldest is in front and the loop stops at the first
// still inside the window. One exactly 60 seconds old is dropped. The caller holds mutex_.
void PinAttemptLimiter::prune(Entry& entry, std::chrono::steady_clock::time_point now) const {
    while (!entry.failures.empty() && now - entry.failures.front() >= kWindow)
        entry.failures.pop_front();
}

void PinAttemptLimiter::record_failure(Entry& entry, std::chrono::steady_clock::time_point now) {
    entry.failures.push_back(now);
    while (entry.failures.size() > kAttempts)
        entry.failures.pop_front();
}

// Bounded: a flood of addresses cannot make the table grow without end. An address with an
// attempt in flight is never dropped.
void PinAttemptLimiter::make_room(std::chrono::steady_clock::time_point now) {
    // Two passes once the table is full: the first drops entries with nothing left to remember,
    // the second drops idle ones in map order, even with recent failures, until there is room for
    // one more. If all have attempts in flight the table grows past this number, because end()
    // still needs those entries.
    constexpr std::size_t kAddresses = 4096;
    if (entries_.size() < kAddresses)
        return;
    for (auto it = entries_.begin(); it != entries_.end();) {
        prune(it->second, now);
        const bool empty = it->second.failures.empty() && it->second.in_flight == 0;
        it = empty ? entries_.erase(it) : std::next(it);
    }
    for (auto it = entries_.begin(); entries_.size() >= kAddresses && it != entries_.end();)
        it = it->second.in_flight == 0 ? entries_.erase(it) : std::next(it);
}

// Expects a pruned entry and mutex_ held: it counts the failures it finds without checking their
// age.
std::optional<std::chrono::seconds> PinAttemptLimiter::wait_of(
    const Entry& entry, std::chrono::steady_clock::time_point now) const {
    if (entry.failures.size() >= kAttempts) {
        // Rounded up, so that the oldest failure has expired when the client returns: with five
        // failures, the oldest 12.3 seconds ago, 47.7 seconds remain and the answer is 48.
        const auto wait = std::chrono::ceil<std::chrono::seconds>(kWindow - (now - entry.failures.front()));
        return std::max(wait, std::chrono::seconds(1));
    }
    // The attempts being verified decide the rest: a moment will tell.
    if (entry.failures.size() + entry.in_flight >= kAttempts)
        return std::chrono::seconds(1);
    return std::nullopt;
}

std::expected<PinAttemptLimiter::Attempt, std::chrono::seconds> PinAttemptLimiter::begin(
    const std::string& address) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    // Room is made before the entry is created, since a new one, with no failures and nothing in
    // flight, is just what make_room drops.
    if (!entries_.contains(address))
        make_room(now);
    Entry& entry = entries_[address];
    prune(entry, now);
    // One verification at a time goes first for an address without a recent failure; another
    // from it beside that one waits with those of addresses that failed.
    const bool fresh = entry.failures.empty() && entry.in_flight == 0;
    std::optional<std::chrono::seconds> wait = wait_of(entry, now);
    const bool failed = !entry.failures.empty();
    // The bound on all addresses applies only to those with a recent failure. With in_flight_ at
    // 8, an address without failures is still admitted for its first and second attempt, and its
    // third is refused by the bound per address.
    if (!wait && (entry.in_flight >= kInFlightPerAddress || (failed && in_flight_ >= kInFlight)))
        wait = std::chrono::seconds(1);
    if (wait) {
        if (entry.failures.empty() && entry.in_flight == 0)
            entries_.erase(address);
        return std::unexpected(*wait);
    }
    // Counted under the same lock as the decision, so a parallel begin sees this attempt. The
    // Attempt carries fresh along, so that end() lowers the counter raised here even if the
    // address has failed in the meantime.
    ++entry.in_flight;
    ++(fresh ? fresh_in_flight_ : in_flight_);
    return Attempt(*this, address, fresh);
}

// Charges a guess whose verdict is already known, without an attempt in flight. The wait is tested
// before the verdict is looked at, so an address over its limit gets the same answer for a right
// PIN as for a wrong one.
std::expected<bool, std::chrono::seconds> PinAttemptLimiter::judge(const std::string& address,
                                                                   bool right) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    auto found = entries_.find(address);
    if (found != entries_.end()) {
        prune(found->second, now);
        if (auto wait = wait_of(found->second, now))
            return std::unexpected(*wait);
    }
    if (right) {
        // Pruning may have emptied the entry. Failures still inside the window stay: a right PIN
        // does not clear them.
        if (found != entries_.end() && found->second.failures.empty() && found->second.in_flight == 0)
            entries_.erase(found);
        return true;
    }
    if (found == entries_.end()) {
        make_room(now);
        // Looked up anew, because found was the end iterator and make_room may have erased
        // entries.
        found = entries_.try_emplace(address).first;
    }
    record_failure(found->second, now);
    return false;
}

// Undoes what begin() counted, then records a failure under the time at which the verification
// ended, not the time it began. Earlier failures of the address outlast a success.
void PinAttemptLimiter::end(const std::string& address, bool failed, bool fresh) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    --(fresh ? fresh_in_flight_ : in_flight_);
    auto found = entries_.find(address);
    if (found == entries_.end())
        return;
    Entry& entry = found->second;
    --entry.in_flight;
    prune(entry, now);
    if (failed)
        record_failure(entry, now);
    // Without this, each address ever heard would keep an entry until make_room ran.
    if (entry.failures.empty() && entry.in_flight == 0)
        entries_.erase(found);
}

std::size_t PinAttemptLimiter::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_ + fresh_in_flight_;
}

// ---- The PIN last verified ----

KnownPin::KnownPin() {
    if (!base::crypto::random_bytes(key_))
        std::abort();  // as for session tokens: no trusted random source, no safe way on
}

KnownPin::~KnownPin() {
    base::crypto::cleanse(key_.data(), key_.size());
    if (right_)
        base::crypto::cleanse(right_->data(), right_->size());
}

KnownPin::Digest KnownPin::digest(std::string_view hash, std::string_view pin) const {
    // bcrypt reads no further than 72 bytes; the hash is keyed in so that a digest never
    // outlives the PIN it was made for.
    constexpr std::size_t kBcryptBytes = 72;
    std::string message;
    // Reserved for the longest message (60 + 1 + 72 = 133 bytes for a bcrypt hash), so appending
    // does not reallocate and leave a copy of the PIN behind in memory that the wipe below does
    // not reach.
    message.reserve(hash.size() + 1 + kBcryptBytes);
    message.append(hash);
    message += '\0';
    // Cut where bcrypt stops reading: an 80-byte PIN and its first 72 bytes share a digest, as
    // they share a bcrypt verdict.
    message.append(pin.substr(0, kBcryptBytes));
    Digest out{};
    unsigned int size = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &size);
    base::crypto::cleanse(message.data(), message.size());
    return out;
}

// The caller holds mutex_. Verdicts are kept for one hash at a time; pending_ survives a change of
// hash, because its digests include the hash and running verifications must still find their
// waiters.
void KnownPin::record(std::string_view hash, const Digest& guess, bool right) {
    if (hash_ != hash) {
        // A new hash: what was known of the old one says nothing of it.
        hash_ = hash;
        right_.reset();
        wrong_.clear();
        wrong_order_.clear();
    }
    if (right) {
        right_ = guess;
        return;
    }
    // A repeated guess is not queued again. wrong_ and wrong_order_ must hold the same digests, or
    // the eviction below would forget a guess that is still listed.
    if (!wrong_.insert(guess).second)
        return;
    wrong_order_.push_back(guess);
    // The 4097th wrong guess pushes out the first.
    if (wrong_order_.size() > kWrongKept) {
        wrong_.erase(wrong_order_.front());
        wrong_order_.pop_front();
    }
}

// The caller holds mutex_. An empty result means the guess must be verified, which differs from
// false, a verdict.
std::optional<bool> KnownPin::known(std::string_view hash, const Digest& guess) const {
    if (hash_.empty() || hash_ != hash)
        return std::nullopt;
    if (right_ && base::crypto::equal_in_constant_time(guess.data(), right_->data(), guess.size()))
        return true;
    // Once the right PIN is known every other guess is wrong.
    if (right_ || wrong_.contains(guess))
        return false;
    return std::nullopt;
}

// Stores a verdict without counting a verification or waking waiters; settle() does both. The
// digest is made before locking, so the mutex is not held during the HMAC.
void KnownPin::remember(std::string_view hash, std::string_view pin, bool right) {
    if (pin.find('\0') != std::string_view::npos)
        return;
    const Digest made = digest(hash, pin);
    std::lock_guard lock(mutex_);
    record(hash, made, right);
}

std::optional<bool> KnownPin::recognise(std::string_view hash, std::string_view pin) const {
    if (pin.find('\0') != std::string_view::npos || !is_bcrypt_hash(hash))
        return false;  // as verify_pin: never a match
    const Digest made = digest(hash, pin);
    std::lock_guard lock(mutex_);
    return known(hash, made);
}

// Looks up the verdict and claims the verification under one lock, so of several callers with the
// same new guess just one gets Turn::verify. The empty waiter list inserted here is the mark that
// it is in flight.
std::expected<bool, KnownPin::Turn> KnownPin::enter(std::string_view hash, const Digest& guess) {
    std::lock_guard lock(mutex_);
    if (const std::optional<bool> verdict = known(hash, guess))
        return *verdict;
    return pending_.try_emplace(guess).second ? std::unexpected(Turn::verify)
                                              : std::unexpected(Turn::wait);
}

// The verification may have been settled between the caller's enter() and this call. The waiter
// then gets the recorded verdict at once, or none if a change of hash or newer wrong guesses have
// displaced it.
void KnownPin::wait(std::string_view hash, const Digest& guess, Waiter waiter) {
    std::optional<bool> verdict;
    {
        std::lock_guard lock(mutex_);
        if (auto found = pending_.find(guess); found != pending_.end()) {
            found->second.push_back(std::move(waiter));
            return;
        }
        verdict = known(hash, guess);
    }
    // Called without the lock, so a waiter may use this object again without deadlock.
    waiter(verdict);
}

void KnownPin::settle(std::string_view hash, const Digest& guess, bool right) {
    std::vector<Waiter> waiters;
    {
        std::lock_guard lock(mutex_);
        ++verifications_;
        // Recorded in the same locked section that removes the pending entry, so a parallel
        // enter() sees either the verification in flight or its verdict, and does not start a
        // second one in between.
        record(hash, guess, right);
        if (auto found = pending_.find(guess); found != pending_.end()) {
            waiters = std::move(found->second);
            pending_.erase(found);
        }
    }
    // The list was moved out so that the waiters run after the lock is released.
    for (auto& waiter : waiters)
        waiter(right);
}

std::size_t KnownPin::verifications() const {
    std::lock_guard lock(mutex_);
    return verifications_;
}

namespace {

// bcrypt runs here and nowhere else: two threads, so the shared pools stay free for other work.
// The verifications of addresses without a recent failure (and the hashing of a new PIN) go
// first, the newest of them first: a burst of guesses from new addresses is worked off behind a
// user who comes after it began. Those of addresses that failed wait behind them, in turn.
// Leaked on purpose, like every process-wide pool: exit never joins it under a running job.
class PinThreads {
  public:
    using Job = std::move_only_function<void()>;

    PinThreads() {
        // Started in the constructor body, when the queues, mutex and condition variable already
        // exist. The threads hold this and never return, so the object must not be destroyed.
        for (int i = 0; i < 2; ++i)
            std::thread([this] { work(); }).detach();
    }

    void post(Job job, bool first) {
        {
            std::lock_guard lock(mutex_);
            (first ? first_ : rest_).push_back(std::move(job));
        }
        ready_.notify_one();
    }

  private:
    void work() {
        for (;;) {
            // Declared inside the loop, so a finished job and the PIN it captured are destroyed
            // before the thread waits for the next one.
            Job job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !first_.empty() || !rest_.empty(); });
                // Jobs in rest_ are taken only while first_ is empty. If A, B and C are posted
                // first and D behind them, the order taken is C, B, A, D.
                if (!first_.empty()) {
                    job = std::move(first_.back());
                    first_.pop_back();
                } else {
                    job = std::move(rest_.front());
                    rest_.pop_front();
                }
            }
            // Nothing here catches: an exception leaving a thread ends the process, which is why
            // the jobs given by verify_once and hash_pin_async catch their own.
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> first_;
    std::deque<Job> rest_;
};

PinThreads& pin_threads() {
    static auto* threads = new PinThreads;
    return *threads;
}

// Runs `job` on the PIN threads (`first`: ahead of the verifications of addresses that failed)
// and resumes the caller on its own executor with the result.
template <class Result, class Job>
asio::awaitable<Result> on_pin_threads(Job job, bool first) {
    auto initiate = [job = std::move(job), first](auto handler) mutable {
        // Tracked work keeps the caller's io_context from running out of work and returning while
        // its only pending operation is a job on another thread.
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        pin_threads().post(
            [job = std::move(job), handler = std::move(handler), work = std::move(work)]() mutable {
                // The job runs here, on the PIN thread; only the handler is posted to the caller's
                // executor, so the coroutine does not go on with other work on one of the two
                // threads.
                auto result = std::make_shared<Result>(job());
                asio::post(work, [handler = std::move(handler), result]() mutable {
                    std::move(handler)(std::move(*result));
                });
            },
            first);
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(
        std::move(initiate), asio::use_awaitable);
}

}  // namespace

namespace {

// The verdict on a guess that is not known yet: bcrypt's, on the PIN threads, unless the same guess
// is being verified already, whose verdict it then takes.
asio::awaitable<bool> verify_once(KnownPin& known, const std::string& hash, const std::string& pin,
                                  bool first) {
    const KnownPin::Digest guess = known.digest(hash, pin);
    // Goes round again only when a waiter receives no verdict, because the one it waited for was
    // forgotten; it then claims the guess itself or waits for another.
    for (;;) {
        const std::expected<bool, KnownPin::Turn> turn = known.enter(hash, guess);
        if (turn)
            co_return *turn;
        if (turn.error() == KnownPin::Turn::verify) {
            // Captures copies, as the job may still be queued or running after this coroutine and
            // the strings it refers to are gone.
            auto verify = [pin, hash]() noexcept {
                try {
                    return verify_pin(pin, hash);
                } catch (...) {
                    return false;  // out of memory: no match
                }
            };
            const bool match = co_await on_pin_threads<bool>(std::move(verify), first);
            // Required after Turn::verify: while the pending entry stands, later senders of the
            // same guess are queued behind it and only this call wakes them.
            known.settle(hash, guess, match);
            co_return match;
        }
        // The references point into the suspended coroutine and are used while the wait is being
        // set up; the waiter stored in KnownPin holds only the handler and its work.
        auto initiate = [&known, &hash, &guess](auto handler) {
            auto work = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
            known.wait(hash, guess,
                       [handler = std::move(handler), work = std::move(work)](
                           std::optional<bool> verdict) mutable {
                           // settle() calls the waiter on whichever thread finished the
                           // verification, so the resumption is posted to this coroutine's own
                           // executor.
                           asio::post(work, [handler = std::move(handler), verdict]() mutable {
                               std::move(handler)(verdict);
                           });
                       });
        };
        const std::optional<bool> verdict =
            co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<bool>)>(
                std::move(initiate), asio::use_awaitable);
        if (verdict)
            co_return *verdict;
    }
}

}  // namespace

asio::awaitable<std::expected<bool, std::chrono::seconds>> check_pin(
    RemoteState& state, const asio::ip::address& peer, std::string pin, std::string hash) {
    // The address carries no port, so all connections from one host share a limit.
    const std::string address = peer.to_string();
    // A guess already verified against this hash is told at once, under the address's limits.
    if (const std::optional<bool> known = state.known_pin.recognise(hash, pin))
        co_return state.pin_attempts.judge(address, *known);
    // Held until the end of the coroutine, across the wait for bcrypt. A wrong PIN needs no call
    // here: the destructor charges it.
    auto attempt = state.pin_attempts.begin(address);
    if (!attempt)
        co_return std::unexpected(attempt.error());
    const bool match = co_await verify_once(state.known_pin, hash, pin, attempt->fresh());
    if (match)
        attempt->succeeded();
    co_return match;
}

asio::awaitable<std::expected<std::string, std::string>> hash_pin_async(std::string pin) {
    using Hashed = std::expected<std::string, std::string>;
    auto hash = [pin = std::move(pin)]() noexcept -> Hashed {
        try {
            return hash_pin(pin);
        } catch (...) {
            return std::unexpected(std::string("Failed to hash PIN: out of memory"));
        }
    };
    // Queued with the first group, ahead of verifications for addresses that failed.
    co_return co_await on_pin_threads<Hashed>(std::move(hash), true);
}

Response too_many_attempts(std::chrono::seconds retry_after) {
    Response response = text_response(http::status::too_many_requests,
                                      "Too many failed PIN attempts; try again later");
    response.set(http::field::retry_after, std::to_string(retry_after.count()));
    return response;
}

// ---- The guard ----

bool is_guarded_path(std::string_view path) {
    // The exemptions match the exact path: "/api/auth" is open, while "/api/auth/x" is guarded.
    // Paths outside "/api/" are not guarded.
    return path.starts_with("/api/") && path != "/api/auth" && path != "/api/artwork" &&
           path != "/api/system/info";
}

bool same_origin(const Request& request) {
    const auto origin = request.header("Origin");
    if (!origin)
        return true;
    const auto host = request.header("Host");
    return host && base::equals_ignoring_ascii_case(*origin, "https://" + std::string(*host));
}

namespace {

// A browser names the page behind every request that may change something (Origin, and
// Sec-Fetch-Site where Origin is left out). Such a request from another site's page is refused:
// any page the user opens could otherwise drive the player, or guess the PIN, through the
// user's own browser. Reads stay open to the browser's own cross-origin rules.
bool sent_by_foreign_page(const Request& request) {
    const http::verb method = request.message.method();
    if (method == http::verb::get || method == http::verb::head || method == http::verb::options)
        return false;
    if (!same_origin(request))
        return true;
    // Reached when Origin is absent or matches. "same-site" is refused too, since it covers other
    // hosts under the same domain; "same-origin", "none" and a missing header pass.
    const auto site = request.header("Sec-Fetch-Site");
    return site && (base::equals_ignoring_ascii_case(*site, "cross-site") ||
                    base::equals_ignoring_ascii_case(*site, "same-site"));
}

}  // namespace

boost::asio::awaitable<std::optional<Response>> check_request(std::shared_ptr<RemoteState> state,
                                                              const Request& request) {
    // Tested before anything else, so it also holds for loopback clients, for paths the guard
    // leaves open and for requests with a valid token.
    if (sent_by_foreign_page(request))
        co_return text_response(http::status::forbidden, std::string(kCrossOriginRefused));
    const std::optional<std::string> hash = state->pin_hash();
    // Without a PIN the path does not matter: loopback is admitted everywhere, and other clients
    // are refused even on paths that are open once a PIN is set.
    if (!hash) {
        if (request.peer.is_loopback())
            co_return std::nullopt;
        co_return text_response(http::status::unauthorized, std::string(kSetPinFirst));
    }
    if (!is_guarded_path(request.path))
        co_return std::nullopt;

    if (auto authorization = request.header("Authorization")) {
        // "Bearer " is 7 characters and is matched with its case. A token that is not live does
        // not refuse the request by itself; the query and the PIN are still tried.
        if (visible_ascii(*authorization) && authorization->size() >= 7 &&
            authorization->starts_with("Bearer ") &&
            state->has_session_token(authorization->substr(7)))
            co_return std::nullopt;
    }
    if (request.query && live_query_token(*state, *request.query))
        co_return std::nullopt;
    // Last, because a PIN may cost a bcrypt run and is charged to the address; a request with a
    // live token does not get this far. A wrong PIN falls through to the same 401 as a missing
    // one.
    if (auto pin = request.header("X-Kestu-Pin"); pin && visible_ascii(*pin)) {
        auto match = co_await check_pin(*state, request.peer, std::string(*pin), *hash);
        if (!match)
            co_return too_many_attempts(match.error());
        if (*match)
            co_return std::nullopt;
    }
    co_return text_response(http::status::unauthorized, std::string(kAuthenticationRequired));
}

}  // namespace kestu::remote
