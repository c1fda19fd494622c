// The real front end in the real window, driven over WebDriver: the stopped view first, then a
// generated FLAC opened through the page's own bridge plays on virtual audio devices, its title,
// format and running position show in the window, and a click on Pause pauses the engine.
// Screenshots come from the X server (WebKitWebDriver's own hangs) into the build tree's
// gui/screenshots/.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/json.hpp"
#include "gui_session.hpp"

namespace kestu::gui_testing {
namespace {

namespace http = boost::beast::http;
using Json = json::Json;

// A port nobody listens on now.
unsigned short free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// WebKitWebDriver on a loopback port, and the one session the test opens through it.
class WebDriver {
public:
    WebDriver(unsigned short port, const std::vector<std::string>& env)
        : port_(port),
          driver_({"WebKitWebDriver", "--port=" + std::to_string(port), "--host=local"}, env) {}
    ~WebDriver() {
        if (!session_.empty())
            request(http::verb::delete_, "/session/" + session_);
    }

    Output& output() { return driver_.output(); }

    // True once the driver answers; false when it ended first (its port was taken) or never did.
    bool ready() {
        return eventually([&] {
            if (driver_.output().ended())
                return false;
            auto status = request(http::verb::get, "/status");
            return status && status->value("value", Json::object()).value("ready", false);
        });
    }

    // Starts `binary` as the session's browser: its main window is the browsing context.
    bool open_session(const std::string& binary) {
        Json capabilities = {
            {"capabilities",
             {{"alwaysMatch",
               {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", Json::array()}}}}}}}};
        auto answer = request(http::verb::post, "/session", capabilities);
        if (!answer || !(*answer)["value"].contains("sessionId"))
            return false;
        session_ = (*answer)["value"]["sessionId"];
        return true;
    }

    // The value of a script run in the page (null when the call failed).
    Json script(const std::string& body, bool async = false) {
        auto answer = request(http::verb::post,
                              "/session/" + session_ + (async ? "/execute/async" : "/execute/sync"),
                              {{"script", body}, {"args", Json::array()}});
        return answer ? (*answer)["value"] : Json();
    }

    // Clicks the element `css` finds, as the user would; false when there is none.
    bool click(const std::string& css) {
        auto found = request(http::verb::post, "/session/" + session_ + "/element",
                             {{"using", "css selector"}, {"value", css}});
        if (!found || !(*found)["value"].is_object() || (*found)["value"].empty())
            return false;
        const std::string element = (*found)["value"].begin().value();
        auto clicked = request(http::verb::post,
                               "/session/" + session_ + "/element/" + element + "/click",
                               Json::object());
        return clicked && (*clicked)["value"].is_null();
    }

    // Ends the session: the driver closes the window, which ends the program.
    bool close() {
        auto answer = request(http::verb::delete_, "/session/" + session_);
        session_.clear();
        return answer.has_value();
    }

private:
    std::optional<Json> request(http::verb verb, const std::string& target,
                                const Json& body = Json()) {
        try {
            boost::asio::io_context io;
            boost::beast::tcp_stream stream(io);
            stream.expires_after(std::chrono::seconds(60));
            stream.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
            http::request<http::string_body> req(verb, target, 11);
            req.set(http::field::host, "127.0.0.1");
            if (!body.is_null()) {
                req.set(http::field::content_type, "application/json");
                req.body() = body.dump();
            }
            req.prepare_payload();
            http::write(stream, req);
            boost::beast::flat_buffer buffer;
            http::response<http::string_body> res;
            http::read(stream, buffer, res);
            auto parsed = Json::parse(res.body(), nullptr, false);
            if (parsed.is_discarded())
                return std::nullopt;
            return parsed;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    unsigned short port_;
    Program driver_;
    std::string session_;
};

// A screenshot of the whole virtual screen; false when none could be taken or it is blank.
bool screenshot(const VirtualDisplay& display, const std::string& name) {
    const auto dir = std::filesystem::path(binary("gui/screenshots"));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / (name + ".png")).string();
    if (!capture({"import", "-window", "root", path}, display.env()))
        return false;
    auto colours = capture({"identify", "-format", "%k", path}, {});
    return colours && std::stoi(*colours) > 16;
}

std::string text_of(WebDriver& driver, const std::string& test_id) {
    const Json text = driver.script("const e = document.querySelector('[data-testid=\"" + test_id +
                                    "\"]'); return e ? e.textContent.trim() : null;");
    return text.is_string() ? text.get<std::string>() : std::string();
}

// A command through the page's own bridge: {"ok": true, "value": ...} or {"ok": false, "error": ...}.
Json invoke(WebDriver& driver, const std::string& command, const Json& args) {
    return driver.script("const done = arguments[arguments.length - 1];"
                         "window.__KESTU__.invoke(" + Json(command).dump() + ", " + args.dump() +
                             ").then((value) => done({ok: true, value}),"
                             " (error) => done({ok: false, error}));",
                         true);
}

Json player_status(WebDriver& driver) {
    return invoke(driver, "player_get_status", Json::object()).value("value", Json::object());
}

TEST(FrontEnd, StoppedViewThenAGeneratedFlacPlaysInTheWindow) {
    VirtualDisplay display;
    ASSERT_TRUE(display.ok());
    TempDir data;
    const auto flac = data.path / "music" / "01 - Window Light.flac";
    std::filesystem::create_directories(flac.parent_path());
    ASSERT_TRUE(capture({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", flac.string(), "synth",
                         "30", "sine", "440", "vol", "0.5"},
                        {}));
    ASSERT_TRUE(capture({"metaflac", "--set-tag=TITLE=Window Light",
                         "--set-tag=ARTIST=Test Artist", "--set-tag=ALBUM=Test Album",
                         flac.string()},
                        {}));

    auto env = display.env();
    env.insert(env.end(), {"KESTU_DATA_DIR=" + data.path.string(), "NO_COLOR=1", "KESTU_LOG=info"});
    // The port was free a moment ago; another program may have taken it since.
    std::unique_ptr<WebDriver> started;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        started = std::make_unique<WebDriver>(free_port(), env);
        if (!started->ready())
            started.reset();
    }
    ASSERT_TRUE(started) << "WebKitWebDriver did not start";
    WebDriver& driver = *started;
    ASSERT_TRUE(driver.open_session(binary("bin/kestu-gui-player"))) << driver.output().text();
    ASSERT_TRUE(driver.output().wait_for("Automation session started")) << driver.output().text();

    // The stopped view, as the page shows it before anything plays.
    ASSERT_TRUE(eventually([&] { return text_of(driver, "np-title") == "No track loaded"; }))
        << driver.output().text();
    EXPECT_EQ(text_of(driver, "np-position"), "0:00");
    EXPECT_TRUE(screenshot(display, "no-track-loaded"));

    // Scanned into the library and opened through the page's bridge, as the library view does.
    const Json scanned =
        invoke(driver, "library_scan_folder", {{"path", flac.parent_path().string()}});
    ASSERT_EQ(scanned.value("ok", false), true) << scanned.dump();
    const Json played = invoke(
        driver, "player_play_file",
        {{"args", {{"path", flac.string()}, {"cue_start_ms", nullptr}, {"cue_end_ms", nullptr}}}});
    ASSERT_EQ(played.value("ok", false), true) << played.dump() << "\n" << driver.output().text();

    EXPECT_TRUE(eventually([&] { return text_of(driver, "np-title") == "Window Light"; }))
        << text_of(driver, "np-title");
    EXPECT_EQ(driver.script("return document.querySelector('.artist')?.textContent.trim();"),
              "Test Artist");
    EXPECT_EQ(driver.script("return document.querySelector('.format-badge')?.textContent.trim();"),
              "FLAC");
    EXPECT_EQ(driver.script("return document.querySelector('.format-detail')?.textContent.trim();"),
              "44.1 kHz / 16-bit");
    EXPECT_EQ(text_of(driver, "np-duration"), "0:30");
    // The virtual device takes the samples at the file's pace, and the window follows.
    EXPECT_TRUE(eventually([&] {
        const std::string position = text_of(driver, "np-position");
        return !position.empty() && position != "0:00";
    })) << text_of(driver, "np-position");
    const Json status = player_status(driver);
    EXPECT_EQ(status.value("state", ""), "playing") << status.dump();
    EXPECT_GT(status.value("position_ms", 0), 0) << status.dump();
    EXPECT_TRUE(screenshot(display, "playing"));

    // A real click on the transport's Pause reaches the engine.
    ASSERT_TRUE(driver.click(".transport-btn[title=\"Pause\"]"));
    EXPECT_TRUE(eventually([&] { return player_status(driver).value("state", "") == "paused"; }))
        << player_status(driver).dump();
    EXPECT_TRUE(eventually([&] {
        return driver.script("return !!document.querySelector('.transport-btn[title=\"Play\"]');") ==
               true;
    }));

    EXPECT_TRUE(driver.close());
    EXPECT_TRUE(driver.output().wait_for("Automation session closed the window")) << driver.output().text();
}

}  // namespace
}  // namespace kestu::gui_testing
