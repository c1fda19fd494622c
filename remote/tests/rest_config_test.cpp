// GET and PUT "/api/system/config" over loopback TLS: the answer never carries the PIN, a change
// lasts for the run, and a new PIN counts for the guard from the next request on.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "remote/auth.hpp"

namespace kestu::remote {
namespace {

using testing::Client;
using testing::ServerRig;
namespace http = boost::beast::http;

std::string put(Client& client, const std::string& body,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    const auto answer = client.request(http::verb::put, "/api/system/config", headers, body);
    return std::to_string(answer.status) + " " + answer.body;
}

TEST(SystemConfig, ReadAndChangeWithoutAPin) {
    ServerRig rig;
    Client client(rig.port);
    const std::string initial =
        R"({"data":{"port":0,"bind_address":"127.0.0.1","pin":null,"mdns_enabled":false,)"
        R"("instance_name":"Kestu Player"}})";
    EXPECT_EQ(client.get("/api/system/config").body, initial);
    EXPECT_EQ(put(client, "{}"), "200 " + initial);
    EXPECT_EQ(put(client, R"({"bogus":1})"), "200 " + initial);
    EXPECT_EQ(put(client, R"({"port":null,"pin":null,"mdns_enabled":null})"), "200 " + initial);

    EXPECT_EQ(put(client, R"({"port":9000,"mdns_enabled":true,"instance_name":"Den"})"),
              R"(200 {"data":{"port":9000,"bind_address":"127.0.0.1","pin":null,)"
              R"("mdns_enabled":true,"instance_name":"Den"}})");
    // Refused bodies change nothing.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"port":65536})", "422 Failed to deserialize the JSON body into the target type: port: "
                              "invalid value: integer `65536`, expected u16 at line 1 column 13"},
        {R"({"port":-1})", "422 Failed to deserialize the JSON body into the target type: port: "
                           "invalid value: integer `-1`, expected u16 at line 1 column 10"},
        {R"({"port":8080.5})", "422 Failed to deserialize the JSON body into the target type: "
                               "port: invalid type: floating point `8080.5`, expected u16 at line "
                               "1 column 14"},
        {R"({"port":1,"port":2})", "422 Failed to deserialize the JSON body into the target "
                                   "type: duplicate field `port` at line 1 column 16"},
        {R"({"mdns_enabled":"yes"})", "422 Failed to deserialize the JSON body into the target "
                                      "type: mdns_enabled: invalid type: string \"yes\", expected "
                                      "a boolean at line 1 column 21"},
        {"{", "400 Failed to parse the request body as JSON: EOF while parsing an object at line 1 "
              "column 1"},
    };
    for (const auto& [body, answer] : refused)
        EXPECT_EQ(put(client, body), answer) << body;
    EXPECT_EQ(rig.state->config().port, 9000);
    const auto no_type = client.request(http::verb::put, "/api/system/config", {}, "{}");
    EXPECT_EQ(no_type.status, 415u);
    EXPECT_EQ(client.request(http::verb::post, "/api/system/config").header("Allow"),
              "GET,HEAD,PUT");
}

// The PIN decides who reaches the server from the network: the open loopback server takes no
// first PIN from any local program, and a PIN is changed only by a caller who shows it.
TEST(SystemConfig, APinIsChangedOnlyWithTheCurrentOne) {
    ServerRig open;
    Client local(open.port);
    EXPECT_EQ(put(local, R"({"pin":"2468","port":9000})"),
              R"(403 {"error":"Set the first PIN in Kestu's remote settings; it cannot be set )"
              R"(through the remote API","code":403})");
    EXPECT_EQ(open.state->pin_hash(), std::nullopt);
    EXPECT_EQ(open.state->config().port, 0);
    EXPECT_EQ(put(local, R"({"pin":""})").substr(0, 3), "200");  // nothing to remove

    ServerRig rig({}, *hash_pin("1357"));
    Client client(rig.port);
    const std::string token = create_session_token(*rig.state);
    const auto old_hash = rig.state->pin_hash();
    const std::pair<std::string, std::string> bearer{"Authorization", "Bearer " + token};
    const std::string needs_pin =
        R"(403 {"error":"Changing the PIN needs the current PIN in the X-Kestu-Pin header","code":403})";
    EXPECT_EQ(put(client, R"({"pin":"2468"})", {bearer}), needs_pin);
    EXPECT_EQ(put(client, R"({"pin":""})", {bearer, {"X-Kestu-Pin", "0000"}}), needs_pin);
    EXPECT_EQ(rig.state->pin_hash(), old_hash);
    // Other settings change with the token alone.
    EXPECT_EQ(put(client, R"({"instance_name":"Den"})", {bearer}).substr(0, 3), "200");

    // Set a PIN: the answer still shows null, and the hash is what the guard now checks.
    EXPECT_NE(put(client, R"({"pin":"2468"})", {{"X-Kestu-Pin", "1357"}}).find(R"("pin":null)"),
              std::string::npos);
    const auto hash = rig.state->pin_hash();
    ASSERT_TRUE(hash);
    EXPECT_TRUE(verify_pin("2468", *hash));
    EXPECT_EQ(client.get("/api/system/config").status, 401u);
    EXPECT_EQ(client.get("/api/system/config", {{"X-Kestu-Pin", "2468"}}).status, 200u);
    // Tokens issued before stay valid.
    EXPECT_EQ(client.get("/api/system/config", {bearer}).status, 200u);

    // null and a missing pin keep it; the empty text removes it.
    const std::vector<std::pair<std::string, std::string>> with_pin{{"X-Kestu-Pin", "2468"}};
    EXPECT_EQ(put(client, R"({"pin":null})", with_pin).substr(0, 3), "200");
    EXPECT_EQ(rig.state->pin_hash(), hash);
    // A PIN the hash cannot take whole is refused and the old one stays.
    EXPECT_EQ(put(client, R"({"pin":"12\u00003"})", with_pin),
              R"(400 {"error":"The PIN must not hold a NUL character","code":400})");
    EXPECT_EQ(rig.state->pin_hash(), hash);
    EXPECT_EQ(put(client, R"({"pin":""})", with_pin).substr(0, 3), "200");
    EXPECT_EQ(rig.state->pin_hash(), std::nullopt);
    EXPECT_EQ(client.get("/api/system/config").status, 200u);
}

}  // namespace
}  // namespace kestu::remote
