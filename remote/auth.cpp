#include "remote/auth.hpp"

#include <crypt.h>
#include <fmt/format.h>

#include <array>
#include <cstring>

#include "base/crypto.hpp"
#include "remote/state.hpp"

namespace kestu::remote {

namespace {

bool is_bcrypt_char(char c) {
    return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9');
}

bool visible_ascii(std::string_view value) {
    for (const unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return false;
    return true;
}

bool live_query_token(const RemoteState& state, std::string_view query) {
    std::size_t start = 0;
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
    if (text.size() != 60 || text[0] != '$' || text[1] != '2' || text[3] != '$' || text[6] != '$')
        return false;
    if (text[2] != 'a' && text[2] != 'b' && text[2] != 'x' && text[2] != 'y')
        return false;
    if (text[4] < '0' || text[4] > '9' || text[5] < '0' || text[5] > '9')
        return false;
    const int cost = (text[4] - '0') * 10 + (text[5] - '0');
    if (cost < 4 || cost > 31)
        return false;
    for (std::size_t i = 7; i < 60; ++i)
        if (!is_bcrypt_char(text[i]))
            return false;
    return true;
}

std::expected<std::string, std::string> hash_pin(std::string_view pin) {
    if (pin.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("Failed to hash PIN: the PIN holds a NUL character"));
    std::array<unsigned char, 16> salt_bytes{};
    if (!base::crypto::random_bytes(salt_bytes))
        return std::unexpected(std::string("Failed to hash PIN: no random bytes"));
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
    if (crypt_gensalt_rn("$2b$", 10, reinterpret_cast<const char*>(salt_bytes.data()),
                         static_cast<int>(salt_bytes.size()), salt.data(),
                         static_cast<int>(salt.size())) == nullptr)
        return std::unexpected(fmt::format("Failed to hash PIN: {}", std::strerror(errno)));
    crypt_data data{};
    const std::string text(pin);
    const char* hashed = crypt_r(text.c_str(), salt.data(), &data);
    std::string out = hashed ? std::string(hashed) : std::string();
    base::crypto::cleanse(&data, sizeof data);
    if (!is_bcrypt_hash(out))
        return std::unexpected(std::string("Failed to hash PIN: bcrypt failed"));
    return out;
}

bool verify_pin(std::string_view pin, std::string_view hash) {
    if (!is_bcrypt_hash(hash) || pin.find('\0') != std::string_view::npos)
        return false;
    crypt_data data{};
    const std::string text(pin);
    const std::string setting(hash);
    const char* computed = crypt_r(text.c_str(), setting.c_str(), &data);
    bool match = false;
    if (computed != nullptr && std::strlen(computed) == hash.size())
        match = base::crypto::equal_in_constant_time(computed, hash.data(), hash.size());
    base::crypto::cleanse(&data, sizeof data);
    return match;
}

std::string new_session_token() {
    std::array<unsigned char, 16> bytes{};
    if (!base::crypto::random_bytes(bytes)) {
        // The system source is the only one we trust; without it the process cannot go on safely.
        std::abort();
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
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

PinAttemptLimiter::PinAttemptLimiter(Clock clock) : clock_(std::move(clock)) {}

void PinAttemptLimiter::prune(std::deque<std::chrono::steady_clock::time_point>& failures,
                              std::chrono::steady_clock::time_point now) {
    while (!failures.empty() && now - failures.front() >= kWindow)
        failures.pop_front();
}

std::optional<std::chrono::seconds> PinAttemptLimiter::retry_after(const std::string& address) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    auto found = failures_.find(address);
    if (found == failures_.end())
        return std::nullopt;
    prune(found->second, now);
    if (found->second.size() < kAttempts) {
        if (found->second.empty())
            failures_.erase(found);
        return std::nullopt;
    }
    const auto wait = kWindow - (now - found->second.front());
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait);
    return std::max(seconds, std::chrono::seconds(1));
}

void PinAttemptLimiter::record_failure(const std::string& address) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    // Bounded: a flood of addresses cannot make the table grow without end.
    if (failures_.size() >= 4096 && !failures_.contains(address)) {
        for (auto it = failures_.begin(); it != failures_.end();) {
            prune(it->second, now);
            it = it->second.empty() ? failures_.erase(it) : std::next(it);
        }
        if (failures_.size() >= 4096)
            failures_.erase(failures_.begin());
    }
    auto& failures = failures_[address];
    prune(failures, now);
    failures.push_back(now);
    while (failures.size() > kAttempts)
        failures.pop_front();
}

Response too_many_attempts(std::chrono::seconds retry_after) {
    Response response = text_response(http::status::too_many_requests,
                                      "Too many failed PIN attempts; try again later");
    response.set(http::field::retry_after, std::to_string(retry_after.count()));
    return response;
}

// ---- The guard ----

bool is_guarded_path(std::string_view path) {
    return path.starts_with("/api/") && path != "/api/auth" && path != "/api/artwork" &&
           path != "/api/system/info";
}

boost::asio::awaitable<std::optional<Response>> check_request(std::shared_ptr<RemoteState> state,
                                                              const Request& request) {
    const std::optional<std::string> hash = state->pin_hash();
    if (!hash) {
        if (request.peer.is_loopback())
            co_return std::nullopt;
        co_return text_response(http::status::unauthorized, std::string(kSetPinFirst));
    }
    if (!is_guarded_path(request.path))
        co_return std::nullopt;

    if (auto authorization = request.header("Authorization")) {
        if (visible_ascii(*authorization) && authorization->size() >= 7 &&
            authorization->starts_with("Bearer ") &&
            state->has_session_token(authorization->substr(7)))
            co_return std::nullopt;
    }
    if (request.query && live_query_token(*state, *request.query))
        co_return std::nullopt;
    if (auto pin = request.header("X-Kestu-Pin"); pin && visible_ascii(*pin)) {
        const std::string address = request.peer.to_string();
        if (auto wait = state->pin_attempts.retry_after(address))
            co_return too_many_attempts(*wait);
        auto verify = [pin = std::string(*pin), hash = *hash] { return verify_pin(pin, hash); };
        const bool match = co_await state->runtime.run_blocking(std::move(verify));
        if (match)
            co_return std::nullopt;
        state->pin_attempts.record_failure(address);
    }
    co_return text_response(http::status::unauthorized, std::string(kAuthenticationRequired));
}

}  // namespace kestu::remote
