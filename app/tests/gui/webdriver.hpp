#pragma once

// WebKitWebDriver on a loopback port driving the real window, and the page calls the window
// tests share (texts by test id, commands through the page's own bridge).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/tests/loopback_port.hpp"
#include "base/json.hpp"
#include "gui_session.hpp"

namespace kestu::gui_testing {

namespace http = boost::beast::http;
using Json = json::Json;
using app::testing::free_port;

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
        return script(body, Json::array(), async);
    }

    // The same with `args` as the script's `arguments`.
    Json script(const std::string& body, const Json& args, bool async = false) {
        auto answer = request(http::verb::post,
                              "/session/" + session_ + (async ? "/execute/async" : "/execute/sync"),
                              {{"script", body}, {"args", args}});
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

    // Sets the window's outer size (on a display without a window manager, also its page's),
    // at the screen's corner, so that a window as large as the screen lies wholly on it.
    bool resize(int width, int height) {
        auto answer = request(http::verb::post, "/session/" + session_ + "/window/rect",
                              {{"x", 0}, {"y", 0}, {"width", width}, {"height", height}});
        return answer && (*answer)["value"].is_object() && (*answer)["value"].contains("width");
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

// The driver on a free port; null when it would not start (the port was free a moment ago, and
// another program may have taken it since, so a few ports are tried).
inline std::unique_ptr<WebDriver> start_webdriver(const std::vector<std::string>& env) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto driver = std::make_unique<WebDriver>(free_port(), env);
        if (driver->ready())
            return driver;
    }
    return nullptr;
}

inline std::string text_of(WebDriver& driver, const std::string& test_id) {
    const Json text = driver.script("const e = document.querySelector('[data-testid=\"" + test_id +
                                    "\"]'); return e ? e.textContent.trim() : null;");
    return text.is_string() ? text.get<std::string>() : std::string();
}

// A command through the page's own bridge: {"ok": true, "value": ...} or {"ok": false, "error": ...}.
inline Json invoke(WebDriver& driver, const std::string& command, const Json& args) {
    return driver.script("const done = arguments[arguments.length - 1];"
                         "window.__KESTU__.invoke(" + Json(command).dump() + ", " + args.dump() +
                             ").then((value) => done({ok: true, value}),"
                             " (error) => done({ok: false, error}));",
                         true);
}

inline Json player_status(WebDriver& driver) {
    return invoke(driver, "player_get_status", Json::object()).value("value", Json::object());
}

}  // namespace kestu::gui_testing
