/*
 * Wraps REST answers in their JSON envelopes, trades a PIN for a session token and assembles the
 * route table. The token route is added here, and the other groups come from their own functions.
 */
#include "remote/rest/api.hpp"

#include "remote/auth.hpp"
#include "remote/state.hpp"

namespace kestu::remote {

namespace asio = boost::asio;

Response api_ok(const json::OrderedJson& data) {
    std::string body;
    body.reserve(128);
    body += "{\"data\":";
    body += json::to_text(data);
    body += '}';
    return json_response(http::status::ok, std::move(body));
}

// The status is sent twice, as the HTTP status and in the body: a wrong PIN gives
// {"error":"Invalid PIN","code":401}.
Response api_error(http::status status, std::string_view message) {
    json::OrderedJson error = json::OrderedJson::object();
    error["error"] = std::string(message);
    error["code"] = static_cast<unsigned>(status);
    return json_response(status, json::to_text(error));
}

namespace {

asio::awaitable<Response> post_auth(std::shared_ptr<RemoteState> state, Request& request) {
    auto pin = required_body_member<std::string>(request, "AuthRequest", "pin");
    if (!pin)
        co_return std::move(pin.error());

    // With no PIN hash set, the comparison is skipped and a token is issued, though the body must
    // still hold a "pin" string.
    const std::optional<std::string> hash = state->pin_hash();
    if (hash) {
        auto match = co_await check_pin(*state, request.peer, std::move(*pin), *hash);
        // An error here means too many attempts, while a false value means the PIN was compared
        // and did not match.
        if (!match)
            co_return too_many_attempts(match.error());
        if (!*match)
            co_return api_error(http::status::unauthorized, "Invalid PIN");
    }
    json::OrderedJson answer = json::OrderedJson::object();
    answer["token"] = create_session_token(*state);
    answer["expires_in"] = 0;
    co_return api_ok(answer);
}

}  // namespace

Router api_router() {
    Router router;
    router.add(http::verb::post, "/api/auth", post_auth, true);
    add_library_routes(router);
    add_playlist_routes(router);
    add_config_routes(router);
    add_player_routes(router);
    add_queue_routes(router);
    add_artwork_routes(router);
    return router;
}

}  // namespace kestu::remote
