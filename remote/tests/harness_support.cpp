/*
 * Drives a real server over loopback TLS from inside the test process. A client connects its TCP
 * socket when built but leaves the TLS handshake to its first exchange, so a test can also run the
 * handshake alone and look at its error. The rig spawns the server as a coroutine and hears back
 * through two promises: one gives the port once it listens, the other the result of the run. The
 * port must have arrived before a client is built.
 */
#include "harness.hpp"

namespace kestu::remote::testing {

Client::Client(std::uint16_t port, int max_version, const std::string& from)
    : context_(ssl::context::tls_client), stream_(io_, context_) {
    context_.set_verify_mode(ssl::verify_none);
    if (max_version) {
        // Low enough that the client really offers old versions; the server must refuse.
        SSL_set_security_level(stream_.native_handle(), 0);
        // With TLS1_1_VERSION as the maximum, for example, the client offers 1.0 and 1.1 and
        // nothing newer.
        SSL_set_min_proto_version(stream_.native_handle(), TLS1_VERSION);
        SSL_set_max_proto_version(stream_.native_handle(), max_version);
    }
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    if (!from.empty()) {
        // bind needs an open socket, and connect keeps the binding of one that is already open.
        // Port 0 leaves the source port to the kernel.
        stream_.next_layer().open(tcp::v4());
        stream_.next_layer().bind({asio::ip::make_address(from), 0});
    }
    stream_.next_layer().connect(endpoint);
}

boost::system::error_code Client::handshake() {
    boost::system::error_code error;
    stream_.handshake(ssl::stream_base::client, error);
    return error;
}

Response Client::request(boost::beast::http::verb method, std::string target,
                         std::vector<std::pair<std::string, std::string>> headers,
                         std::optional<std::string> body) {
    if (!shaken_) {
        auto error = handshake();
        EXPECT_FALSE(error) << error.message();
        shaken_ = true;
    }
    namespace http = boost::beast::http;
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "localhost");
    for (auto& [name, value] : headers)
        req.insert(name, value);
    if (body) {
        req.body() = *body;
        req.prepare_payload();
    }
    http::write(stream_, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // A HEAD answer may announce a length but carries no body; without this the parser would wait
    // for bytes that do not come.
    parser.skip(method == http::verb::head);
    // buffer_ is a member because a read may take in bytes past this answer, which the next read
    // needs.
    http::read(stream_, buffer_, parser);
    Response out;
    out.status = parser.get().result_int();
    out.body = parser.get().body();
    for (const auto& field : parser.get())
        out.headers.insert(field.name_string(), field.value());
    return out;
}

Response Client::raw(const std::string& bytes) {
    if (!shaken_) {
        EXPECT_FALSE(handshake());
        shaken_ = true;
    }
    asio::write(stream_, asio::buffer(bytes));
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    http::read(stream_, buffer_, parser);
    Response out;
    out.status = parser.get().result_int();
    out.body = parser.get().body();
    return out;
}

bool Client::closed_by_server() {
    timeval limit{10, 0};
    setsockopt(stream_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
               sizeof limit);
    boost::system::error_code error;
    char bytes[512];
    // Reads the TCP socket beneath TLS, so a close_notify is just bytes to drop before the end of
    // stream.
    while (!error)
        stream_.next_layer().read_some(asio::buffer(bytes), error);
    return error != asio::error::would_block && error != asio::error::try_again;
}

ServerRig::ServerRig(ServerOptions options, std::optional<std::string> pin_hash,
                     base::Runtime* runtime, std::optional<library::Database> library_db,
                     std::shared_ptr<library::SearchIndex> search_index,
                     std::optional<engine::EngineHandle> real_engine)
    : runtime_(runtime ? runtime : &base::Runtime::shared()) {
    ServerConfig config;
    config.bind_address = "127.0.0.1";
    config.port = 0;
    config.pin = std::move(pin_hash);
    config.mdns_enabled = false;
    if (!library_db)
        library_db.emplace(std::move(*library::Database::open_in_memory()));
    state = RemoteState::create(real_engine ? *real_engine : *engine.handle,
                                std::move(*library_db), config, std::move(search_index),
                                runtime_);
    if (options.tls.folder.empty())
        options.tls.folder = shared_tls_folder();
    // Shared, since the callback may still run after this constructor has given up waiting.
    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    options.on_listening = [listening](const tcp::endpoint& endpoint) {
        listening->set_value(endpoint.port());
    };
    auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
    finished = done->get_future();
    auto run = [state = state, options = std::move(options), done]() -> asio::awaitable<void> {
        auto result = co_await run_remote_server(state, options);
        done->set_value(std::move(result));
    };
    runtime_->spawn(std::move(run));
    // If the server does not get to listen, port stays 0 and result() can tell why.
    auto port_future = listening->get_future();
    if (port_future.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
        port = port_future.get();
}

ServerRig::~ServerRig() {
    stop();
    // result() may have taken the future already, and waiting on an empty one is undefined.
    if (finished.valid())
        finished.wait_for(std::chrono::seconds(10));
}

std::optional<std::expected<void, std::string>> ServerRig::result(std::chrono::milliseconds limit) {
    // A timeout leaves the future in place for another call; get() empties it, so the answer can
    // be fetched once.
    if (finished.wait_for(limit) != std::future_status::ready)
        return std::nullopt;
    return finished.get();
}

}  // namespace kestu::remote::testing
