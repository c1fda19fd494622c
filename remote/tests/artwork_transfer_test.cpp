// The artwork route's transfers over HTTP/1.1 and HTTP/2: a file is read only as fast as the
// client takes it, only so many are open at once, and one whose client is gone is closed. What
// the server holds is read from this process's own open descriptors and their offsets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "h2_client.hpp"
#include "harness.hpp"

namespace kestu::remote {
namespace {

using namespace std::chrono_literals;
using testing::H2Client;
using testing::ServerRig;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// The offsets of the descriptors of this process that are open on `file`.
std::vector<std::uint64_t> offsets_open_on(const fs::path& file) {
    std::vector<std::uint64_t> offsets;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) != file || error)
            continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string key;
        std::uint64_t position = 0;
        while (info >> key)
            if (key == "pos:" && info >> position)
                break;
        offsets.push_back(position);
    }
    return offsets;
}

// A library whose one root holds a large (sparse) picture and a small one of random bytes.
struct ArtworkRig {
    static constexpr std::uint64_t kBig = 60ull << 20;

    ArtworkRig() : rig({}, std::nullopt, nullptr, make_database()) {
        fs::create_directories(root());
    }
    fs::path root() const { return fs::canonical(dir.path()) / "music"; }
    library::Database make_database() {
        fs::create_directories(dir.path() / "music");
        big = fs::canonical(dir.path()) / "music" / "big.jpg";
        std::ofstream(big).close();
        fs::resize_file(big, kBig);
        small = fs::canonical(dir.path()) / "music" / "small.png";
        std::mt19937 random(7);
        small_bytes.resize((1 << 20) + 123);
        for (char& c : small_bytes)
            c = static_cast<char>(random());
        std::ofstream(small, std::ios::binary) << small_bytes;
        auto db = library::Database::open_in_memory();
        EXPECT_TRUE(
            db->execute("UPDATE libraries SET paths = ? WHERE id = 1",
                        fmt::format("[\"{}\"]", (fs::canonical(dir.path()) / "music").native())));
        return std::move(*db);
    }
    static std::string target(const fs::path& file) { return "/api/artwork?path=" + file.native(); }

    testing::TempFolder dir;
    fs::path big;
    fs::path small;
    std::string small_bytes;
    ServerRig rig;
};

TEST(ArtworkTransfer, Http11ReadsTheFileOnlyAsTheClientTakesIt) {
    ArtworkRig art;
    // The whole answer, as it is on disk.
    {
        testing::Client client(art.rig.port);
        const auto answer = client.get(ArtworkRig::target(art.small));
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.header("Content-Type"), "image/png");
        EXPECT_EQ(answer.body, art.small_bytes);
        const auto head = client.request(boost::beast::http::verb::head, ArtworkRig::target(art.small));
        EXPECT_EQ(head.header("Content-Length"), std::to_string(art.small_bytes.size()));
    }
    // A client that reads nothing: the file stays open where the socket buffers stopped it,
    // far from its end, and is closed once the client goes.
    {
        asio::io_context io;
        asio::ssl::context context(asio::ssl::context::tls_client);
        asio::ssl::stream<testing::tcp::socket> stream(io, context);
        stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), art.rig.port});
        stream.handshake(asio::ssl::stream_base::client);
        const std::string request =
            "GET " + ArtworkRig::target(art.big) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        asio::write(stream, asio::buffer(request));
        ASSERT_TRUE(testing::eventually([&] { return offsets_open_on(art.big).size() == 1; }));
        const auto offsets = offsets_open_on(art.big);
        ASSERT_EQ(offsets.size(), 1u);
        EXPECT_LT(offsets[0], ArtworkRig::kBig / 2);
        stream.next_layer().close();
    }
    EXPECT_TRUE(testing::eventually([&] { return offsets_open_on(art.big).empty(); }));
}

TEST(ArtworkTransfer, Http2StreamsShareTheFileSlotsAndResetStreamsStop) {
    ArtworkRig art;
    art.rig.state->file_sends = std::make_shared<base::Slots>(4);
    {
        H2Client client(art.rig.port);
        const auto id = client.submit("GET", ArtworkRig::target(art.small));
        ASSERT_TRUE(client.pump_until([&] { return client.replies[id].closed; }));
        EXPECT_EQ(client.replies[id].status, 200);
        EXPECT_EQ(client.replies[id].body, art.small_bytes);
    }
    // Forty requests for the large picture that are never read past the first window.
    H2Client client(art.rig.port, /*auto_window=*/false);
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 40; ++i)
        ids.push_back(client.submit("GET", ArtworkRig::target(art.big)));
    std::size_t most_open = 0;
    const auto watch = [&] {
        const auto offsets = offsets_open_on(art.big);
        most_open = std::max(most_open, offsets.size());
        for (std::uint64_t offset : offsets)
            EXPECT_LE(offset, 65535u + 4096u);  // what the window lets out, and one piece
        return offsets.size() == 4;
    };
    ASSERT_TRUE(client.pump_until(watch));
    client.pump_until([&] { return watch() && false; }, 300ms);
    EXPECT_EQ(most_open, 4u);
    for (auto id : ids)
        EXPECT_FALSE(client.replies[id].closed);

    // Reset, each stops: its file is closed and the waiting ones give up their turn.
    for (auto id : ids)
        client.reset(id);
    client.grant_connection(client.data_bytes);
    ASSERT_TRUE(client.pump_until([&] { return offsets_open_on(art.big).empty(); }));
    // The connection serves on.
    const auto next = client.submit("GET", "/api/player");
    ASSERT_TRUE(client.pump_until([&] { return client.replies[next].closed; }));
    EXPECT_EQ(client.replies[next].status, 200);
}

}  // namespace
}  // namespace kestu::remote
