// kestu-ui-host --data-dir DIR [--port N] [--remote-port N [--remote-pin PIN]]: the front ends'
// test host.
//
// Runs the application start-up on a data folder with virtual audio devices, serves the built
// front end (compiled in, as the shell has it) on http://127.0.0.1:PORT/ and carries the page's bridge over HTTP:
//   POST /__ipc/<command>    the command's JSON argument object in, the envelope
//                            {"ok":true,"value":...} or {"ok":false,"error":...} out; own
//                            commands go to the real dispatcher, feature commands ("plugin:...")
//                            get scripted answers behind the window's permission list
//   GET  /__events           pushed events as server-sent events, each {"event","payload"}
//   GET  /__asset/<path>     a local image file (the asset protocol's stand-in)
// and test controls:
//   POST /__test/emit        {"event","payload"}: pushes an event (drag-and-drop, scan, ...)
//   POST /__test/dialog      {"answers":[...]}: answers of the next file dialogs (else null)
//   POST /__test/script      {"command","answers":[{"value"}|{"error"},...]}: scripted answers
//                            of an own command, in order, the last one kept for every later
//                            call; an answer with "hold":true waits for /__test/release
//   POST /__test/release     {"command"}: lets one held call of the command answer
//   GET  /__test/features    every feature command received, with its arguments
//   POST /__test/updater     {"check": answer} or {"checkError": text}: the next update checks'
//                            answer; {"finish": true, "error"?: text} ends the download and
//                            install that is waiting (each waits until the test ends it)
//   POST /__test/build       {"supportAddress": text, "updates": bool}: what the build is said to
//                            have (no support address and an updater that checks, at first)
//   GET  /__test/output      what the virtual output devices received
//   GET  /__test/anchor      a bare page, the benchmarks' reference
//   POST /__test/remote-stop stops the remote server (its clients get ServerShutdown)
//   POST /__test/library     {"tracks":[{path,title,artist,album,disc_number,...}]} and/or
//                            {"generate":{"tracks":N,"albums":M,"artists":K,"root":DIR}}: writes
//                            track rows (no audio files) through the database, then rebuilds
//                            the caches and the search index as a scan would
// With --remote-port the remote server is enabled on that port (HTTPS, the web client and its
// WebSocket), with --remote-pin behind that PIN; its certificate comes from XDG_CONFIG_HOME.
// It binds loopback only and is never part of the product. On start it prints
// "listening http://127.0.0.1:PORT" on standard output.
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/commands/dispatcher.hpp"
#include "app/commands/library.hpp"
#include "app/remote.hpp"
#include "app/setup.hpp"
#include "base/embedded.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "library/database/database.hpp"
#include "library/search/search_index.hpp"
#include "remote/webui.hpp"
#include "remote/websocket/websocket.hpp"
#include "tools/stderr_log.hpp"
#include "tools/ui-host/paced_audio.hpp"

namespace kestu::ui_host {
extern const base::EmbeddedTable page_files;  // the built front end (kestu_embed)
}

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = kestu::json::Json;

// ---- Events ----

// Every open event stream gets every event, in order.
class EventHub {
  public:
    struct Subscriber {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::string> messages;
        bool closed = false;
    };

    std::shared_ptr<Subscriber> subscribe() {
        auto sub = std::make_shared<Subscriber>();
        std::lock_guard lock(mutex_);
        subscribers_.insert(sub);
        return sub;
    }

    void unsubscribe(const std::shared_ptr<Subscriber>& sub) {
        std::lock_guard lock(mutex_);
        subscribers_.erase(sub);
    }

    void emit(std::string_view event, std::string_view payload_json) {
        Json payload = Json::parse(payload_json.empty() ? "null" : payload_json, nullptr, false);
        if (payload.is_discarded())
            payload = std::string(payload_json);
        const std::string message = Json{{"event", event}, {"payload", payload}}.dump();
        std::lock_guard lock(mutex_);
        for (const auto& sub : subscribers_) {
            std::lock_guard sub_lock(sub->mutex);
            sub->messages.push_back(message);
            sub->ready.notify_one();
        }
    }

  private:
    std::mutex mutex_;
    std::set<std::shared_ptr<Subscriber>> subscribers_;
};

// ---- Feature commands ----

// The feature commands the page may call in the window "main"; anything else is refused.
const std::set<std::string, std::less<>> kGranted = {
    "plugin:app|version",     "plugin:dialog|open",     "plugin:dialog|save",
    "plugin:event|listen",    "plugin:event|unlisten",  "plugin:process|restart",
    "plugin:shell|open",      "plugin:updater|check",   "plugin:updater|download_and_install",
    "plugin:app|support_address", "plugin:updater|enabled",
};

// Links that the page may hand to the system's opener.
const std::regex kOpenPattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");

struct Features {
    std::mutex mutex;
    std::deque<Json> dialog_answers;
    Json update_check = nullptr;  // the check's answer: null (no update) or an update
    std::optional<std::string> update_check_error;
    std::string support_address;
    bool updates = true;
    std::condition_variable install_finished;
    std::deque<std::optional<std::string>> install_outcomes;  // error text or success
    Json calls = Json::array();
    std::int64_t next_listener = 1;

    // {ok, value | error} for one feature command.
    Json answer(const std::string& key, const Json& args) {
        std::unique_lock lock(mutex);
        calls.push_back({{"command", key}, {"args", args}});
        if (key == "plugin:updater|check")
            return update_check_error ? failure(*update_check_error) : success(update_check);
        if (key == "plugin:updater|download_and_install") {
            // Progress goes through /__test/emit meanwhile.
            install_finished.wait(lock, [this] { return !install_outcomes.empty(); });
            auto outcome = std::move(install_outcomes.front());
            install_outcomes.pop_front();
            return outcome ? failure(*outcome) : success(nullptr);
        }
        if (!kGranted.contains(key))
            return failure(key + " not allowed. Command not found");
        if (key == "plugin:app|version")
            return success("0.12.0");
        if (key == "plugin:app|support_address")
            return success(support_address);
        if (key == "plugin:updater|enabled")
            return success(updates);
        if (key == "plugin:dialog|open" || key == "plugin:dialog|save") {
            if (dialog_answers.empty())
                return success(nullptr);
            Json next = std::move(dialog_answers.front());
            dialog_answers.pop_front();
            return success(std::move(next));
        }
        if (key == "plugin:event|listen")
            return success(next_listener++);
        if (key == "plugin:event|unlisten" || key == "plugin:process|restart")
            return success(nullptr);
        if (key == "plugin:shell|open") {
            const std::string path = args.value("path", "");
            if (!std::regex_search(path, kOpenPattern))
                return failure("Not allowed to open path " + path);
            return success(nullptr);
        }
        return failure("not supported");
    }

    static Json success(Json value) { return {{"ok", true}, {"value", std::move(value)}}; }
    static Json failure(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }
};

// ---- Generated library rows ----

kestu::library::Track track_row(const Json& row) {
    kestu::library::Track track;
    track.path = row.value("path", "");
    track.title = row.value("title", "");
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!row.contains(key) || row[key].is_null())
            return std::nullopt;
        return row[key].get<std::string>();
    };
    auto number = [&](const char* key) -> std::optional<std::uint32_t> {
        if (!row.contains(key) || row[key].is_null())
            return std::nullopt;
        return row[key].get<std::uint32_t>();
    };
    track.artist = text("artist");
    track.album = text("album");
    track.album_artist = track.artist;
    track.track_number = number("track_number");
    track.disc_number = number("disc_number");
    track.year = number("year");
    track.genre = text("genre");
    track.duration = kestu::core::Duration::from_millis(row.value("duration_ms", 180'000));
    track.sample_rate = row.value("sample_rate", 44'100u);
    track.bit_depth = static_cast<std::uint8_t>(row.value("bit_depth", 16));
    track.channels = 2;
    track.codec = row.value("codec", "FLAC");
    track.file_size = 1'000'000;
    track.library_id = 1;
    return track;
}

// Track i lies in album i % albums, album a belongs to artist a % artists.
std::vector<Json> generated_rows(const Json& spec) {
    const int tracks = spec.value("tracks", 0);
    const int albums = std::max(1, spec.value("albums", 1));
    const int artists = std::max(1, spec.value("artists", 1));
    const std::string root = spec.value("root", "/generated");
    std::vector<Json> rows;
    rows.reserve(static_cast<std::size_t>(std::max(0, tracks)));
    for (int i = 0; i < tracks; ++i) {
        const int album = i % albums;
        const int artist = album % artists;
        char artist_name[32], album_name[32], file[48];
        std::snprintf(artist_name, sizeof artist_name, "Artist %05d", artist);
        std::snprintf(album_name, sizeof album_name, "Album %05d", album);
        std::snprintf(file, sizeof file, "%06d Track.flac", i);
        rows.push_back({{"path", root + "/" + artist_name + "/" + album_name + "/" + file},
                        {"title", "Track " + std::to_string(i) + (i % 3 == 0 ? " night" : " day")},
                        {"artist", artist_name},
                        {"album", album_name},
                        {"track_number", i / albums + 1},
                        {"disc_number", 1},
                        {"year", 1970 + album % 50}});
    }
    return rows;
}

// Writes the rows in one transaction and refreshes what a scan refreshes: the folder tree,
// album and artist caches and the search index. Answers the number of rows written.
std::expected<std::size_t, std::string> write_library(kestu::app::AppState& state,
                                                      const Json& body) {
    using namespace kestu;
    std::vector<Json> rows;
    for (const auto& row : body.value("tracks", Json::array()))
        rows.push_back(row);
    if (body.contains("generate"))
        for (auto& row : generated_rows(body["generate"]))
            rows.push_back(std::move(row));
    std::vector<library::Track> tracks;
    std::vector<library::Album> albums;
    std::vector<library::Artist> artists;
    {
        auto db = state.db.lock();
        auto write = [&]() -> library::DbResult<void> {
            for (const auto& row : rows) {
                library::Track track = track_row(row);
                if (track.artist) {
                    auto artist = db->get_or_create_artist(*track.artist);
                    if (!artist)
                        return std::unexpected(artist.error());
                    track.artist_id = *artist;
                    if (track.album) {
                        auto album = db->get_or_create_album(*track.album, *artist);
                        if (!album)
                            return std::unexpected(album.error());
                        track.album_id = *album;
                    }
                }
                if (auto written = db->upsert_track(track); !written)
                    return std::unexpected(written.error());
            }
            return {};
        };
        if (auto done = db->transaction(write); !done)
            return std::unexpected(done.error().text());
        (void)db->set_setting("folder_tree_cache", "");
        app::commands::rebuild_album_artist_caches(*db, state);
        tracks = db->get_tracks(std::nullopt).value_or(std::vector<library::Track>{});
        albums = db->get_albums().value_or(std::vector<library::Album>{});
        artists = db->get_artists().value_or(std::vector<library::Artist>{});
    }
    state.folder_tree_cache.replace(std::nullopt);
    if (state.search_index)
        if (auto rebuilt = state.search_index->rebuild(tracks, albums, artists); !rebuilt)
            return std::unexpected(rebuilt.error().text());
    return rows.size();
}

// Scripted answers of own commands: for the commands that cannot run here (an installation
// from the network) or are not built yet, and to make a command fail on purpose.
struct Scripts {
    std::mutex mutex;
    std::condition_variable released;
    std::map<std::string, std::deque<Json>, std::less<>> answers;
    std::map<std::string, int, std::less<>> releases;

    void set(const std::string& command, Json list) {
        std::lock_guard lock(mutex);
        auto& queue = answers[command];
        queue.clear();
        for (auto& answer : list)
            queue.push_back(std::move(answer));
    }

    void release(const std::string& command) {
        std::lock_guard lock(mutex);
        ++releases[command];
        released.notify_all();
    }

    // The envelope of the command's next scripted answer, or nothing when it has none.
    std::optional<Json> next(const std::string& command) {
        std::unique_lock lock(mutex);
        auto it = answers.find(command);
        if (it == answers.end() || it->second.empty())
            return std::nullopt;
        Json answer = it->second.front();
        if (it->second.size() > 1)
            it->second.pop_front();
        if (answer.value("hold", false)) {
            int& count = releases[command];
            released.wait(lock, [&] { return count > 0; });
            --count;
        }
        if (answer.contains("error"))
            return Json{{"ok", false}, {"error", answer["error"]}};
        return Json{{"ok", true}, {"value", answer.value("value", Json())}};
    }
};

// ---- HTTP ----

struct Host {
    std::shared_ptr<kestu::app::AppState> state;
    EventHub events;
    Features features;
    Scripts scripts;
    kestu::testing::PacedAudio* devices = nullptr;
    std::mutex at_once;  // own commands run one at a time, as on the shell's main thread
};

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const auto hex = std::string(text.substr(i + 1, 2));
            char* end = nullptr;
            const long value = std::strtol(hex.c_str(), &end, 16);
            if (end == hex.c_str() + 2) {
                out.push_back(static_cast<char>(value));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string_view content_type(const fs::path& path) {
    const std::string ext = path.extension().string();
    if (ext == ".html") return "text/html";
    if (ext == ".js") return "text/javascript";
    if (ext == ".css") return "text/css";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".webp") return "image/webp";
    if (ext == ".gif") return "image/gif";
    return "application/octet-stream";
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The page's files with the shell's fallback: the path, the path with ".html", the path's
// "index.html", then the entry document.
std::optional<std::pair<std::string, std::string>> page_file(std::string_view target) {
    std::string path = percent_decode(target.substr(0, target.find('?')));
    if (!path.starts_with('/'))
        path.insert(0, "/");
    const std::string base = path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
    for (const std::string& candidate :
         {path, path + ".html", base + "/index.html", std::string("/index.html")}) {
        const kestu::base::EmbeddedFile* file = kestu::ui_host::page_files.find(candidate);
        if (!file)
            continue;
        auto bytes = kestu::base::unpack(*file);
        if (!bytes)
            return std::nullopt;
        return std::pair{candidate, std::move(*bytes)};
    }
    return std::nullopt;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response reply(const Request& request, http::status status, std::string_view type,
               std::string body) {
    Response response{status, request.version()};
    response.set(http::field::content_type, type);
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

Response json_reply(const Request& request, const Json& value) {
    return reply(request, http::status::ok, "application/json", value.dump());
}

Json envelope(const kestu::app::commands::Answer& answer) {
    Json value = Json::parse(answer.text());
    if (answer.ok)
        return {{"ok", true}, {"value", std::move(value)}};
    return {{"ok", false}, {"error", std::move(value)}};
}

Json invoke_own(Host& host, const std::string& name, Json args) {
    using namespace kestu::app::commands;
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = promise->get_future();
    bool handled = false;
    {
        std::lock_guard lock(host.at_once);
        handled = handle_invoke(program_commands(), kestu::app::managed_state(),
                                kestu::base::Runtime::shared(),
                                Invocation{name, Payload(std::move(args)), false,
                                           [promise](Answer answer) {
                                               promise->set_value(std::move(answer));
                                           }});
    }
    if (!handled)
        return envelope(command_not_found(name));
    return envelope(answered.get());
}

Response handle(Host& host, const Request& request) {
    const std::string_view target = request.target();
    const bool post = request.method() == http::verb::post;
    auto body_json = [&]() -> std::optional<Json> {
        if (request.body().empty())
            return Json::object();
        Json parsed = Json::parse(request.body(), nullptr, false);
        if (parsed.is_discarded())
            return std::nullopt;
        return parsed;
    };

    if (post && target.starts_with("/__ipc/")) {
        const std::string command = percent_decode(target.substr(7));
        auto args = body_json();
        if (!args)
            return reply(request, http::status::bad_request, "text/plain", "invalid JSON");
        if (command.starts_with("plugin:"))
            return json_reply(request, host.features.answer(command, *args));
        if (auto scripted = host.scripts.next(command))
            return json_reply(request, *scripted);
        return json_reply(request, invoke_own(host, command, std::move(*args)));
    }
    if (post && target == "/__test/emit") {
        auto body = body_json();
        if (!body || !body->contains("event"))
            return reply(request, http::status::bad_request, "text/plain", "need event");
        host.events.emit((*body)["event"].get<std::string>(),
                         body->value("payload", Json()).dump());
        return json_reply(request, nullptr);
    }
    // The endpoints that set what the feature commands answer: the body applied under their lock.
    auto set_features = [&](auto&& apply) {
        auto body = body_json();
        if (!body)
            return reply(request, http::status::bad_request, "text/plain", "invalid JSON");
        std::lock_guard lock(host.features.mutex);
        apply(*body);
        return json_reply(request, nullptr);
    };
    if (post && target == "/__test/dialog") {
        return set_features([&](const Json& body) {
            for (auto& answer : body.value("answers", Json::array()))
                host.features.dialog_answers.push_back(answer);
        });
    }
    if (post && target == "/__test/updater") {
        return set_features([&](const Json& body) {
            if (body.contains("check")) {
                host.features.update_check = body["check"];
                host.features.update_check_error.reset();
            }
            if (body.contains("checkError"))
                host.features.update_check_error = body["checkError"].get<std::string>();
            if (body.value("finish", false)) {
                host.features.install_outcomes.push_back(
                    body.contains("error") ? std::optional(body["error"].get<std::string>())
                                           : std::nullopt);
                host.features.install_finished.notify_all();
            }
        });
    }
    if (post && target == "/__test/build") {
        return set_features([&](const Json& body) {
            host.features.support_address =
                body.value("supportAddress", host.features.support_address);
            host.features.updates = body.value("updates", host.features.updates);
        });
    }
    if (post && target == "/__test/library") {
        auto body = body_json();
        if (!body)
            return reply(request, http::status::bad_request, "text/plain", "invalid JSON");
        auto written = write_library(*host.state, *body);
        if (!written)
            return reply(request, http::status::internal_server_error, "text/plain",
                         written.error());
        return json_reply(request, *written);
    }
    if (post && (target == "/__test/script" || target == "/__test/release")) {
        auto body = body_json();
        if (!body || !body->contains("command") || !(*body)["command"].is_string())
            return reply(request, http::status::bad_request, "text/plain", "need command");
        const std::string command = (*body)["command"].get<std::string>();
        if (target == "/__test/release")
            host.scripts.release(command);
        else
            host.scripts.set(command, body->value("answers", Json::array()));
        return json_reply(request, nullptr);
    }
    if (target == "/__test/features") {
        std::lock_guard lock(host.features.mutex);
        return json_reply(request, host.features.calls);
    }
    if (target == "/__test/anchor")  // the benchmarks' reference page
        return reply(request, http::status::ok, "text/html",
                     "<!doctype html><title>anchor</title><p id=\"anchor\">ready</p>");
    if (target == "/__test/output")
        return json_reply(request, host.devices->report());
    if (post && target == "/__test/remote-stop") {
        kestu::app::stop_remote_server(*host.state);
        return json_reply(request, nullptr);
    }
    if (target.starts_with("/__asset/")) {
        // The page's size wish (?size=N) is the real shell's to honour; the file is the same.
        const std::string_view encoded = std::string_view(target).substr(9);
        const fs::path path = percent_decode(std::string(encoded.substr(0, encoded.find('?'))));
        const std::string_view type = content_type(path);
        if (!type.starts_with("image/"))
            return reply(request, http::status::forbidden, "text/plain", "not an image");
        if (auto bytes = read_file(path))
            return reply(request, http::status::ok, type, std::move(*bytes));
        return reply(request, http::status::not_found, "text/plain", "not found");
    }
    if (auto file = page_file(target))
        return reply(request, http::status::ok, content_type(fs::path(file->first)),
                     std::move(file->second));
    return reply(request, http::status::not_found, "text/plain",
                 "asset not found: " + std::string(target));
}

void stream_events(Host& host, tcp::socket& socket) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Connection: close\r\n\r\n: open\n\n";
    beast::error_code error;
    asio::write(socket, asio::buffer(head), error);
    auto sub = host.events.subscribe();
    while (!error) {
        std::deque<std::string> batch;
        {
            std::unique_lock lock(sub->mutex);
            sub->ready.wait_for(lock, std::chrono::seconds(1),
                                [&] { return !sub->messages.empty(); });
            batch.swap(sub->messages);
        }
        std::string out;
        for (const auto& message : batch)
            out += "data: " + message + "\n\n";
        if (out.empty())
            out = ": keep-alive\n\n";
        asio::write(socket, asio::buffer(out), error);
    }
    host.events.unsubscribe(sub);
}

void serve(Host& host, tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
        Request request;
        beast::error_code error;
        http::read(socket, buffer, request, error);
        if (error)
            return;
        if (request.target() == "/__events") {
            stream_events(host, socket);
            return;
        }
        Response response = handle(host, request);
        http::write(socket, response, error);
        if (error || !request.keep_alive())
            return;
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: kestu-ui-host --data-dir DIR [--port N] [--remote-port N [--remote-pin PIN]]\n");
    return 2;
}

// The remote server's stored settings, written before the start-up reads them.
bool enable_remote(const fs::path& data_dir, const std::string& port, const std::string& pin) {
    std::error_code ignored;
    fs::create_directories(data_dir, ignored);
    auto db = kestu::library::Database::open(data_dir / "library.db");
    if (!db) {
        std::fprintf(stderr, "cannot open the database: %s\n", db.error().text().c_str());
        return false;
    }
    return db->set_setting("remote_enabled", "true") && db->set_setting("remote_port", port) &&
           (pin.empty() || db->set_setting("remote_pin", pin));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestu;
    std::optional<fs::path> data_dir;
    unsigned short port = 0;
    std::string remote_port;
    std::string remote_pin;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--data-dir")
            data_dir = argv[i + 1];
        else if (flag == "--port")
            port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
        else if (flag == "--remote-port")
            remote_port = argv[i + 1];
        else if (flag == "--remote-pin")
            remote_pin = argv[i + 1];
        else
            return usage();
    }
    if (!data_dir || argc % 2 == 0)
        return usage();

    if (!remote_port.empty() && !enable_remote(*data_dir, remote_port, remote_pin))
        return 1;

    if (!kestu::tools::install_stderr_log())
        return 1;

    // Leaked on purpose: the engine and the runtime's threads use them until the process ends.
    auto* host = new Host;
    auto* devices = new kestu::testing::PacedAudio;
    host->devices = devices;

    app::SetupOptions options;
    options.data_dir = data_dir;
    options.engine.audio = devices->audio_system();
    options.engine.shuffle_seed = 7;
    options.ffmpeg_search = decoder::ffmpeg::FfmpegSearchPlaces{};
    // The product's remote server: the web client and its WebSocket (no mDNS in tests).
    options.remote_server.web = remote::web_client_routes(remote::websocket_route());
    options.emit = [host](std::string_view event, std::string payload) {
        host->events.emit(event, payload);
    };
    auto [sender, receiver] = base::make_channel<std::string>(app::kCaptureChannelLines);
    auto state = app::setup_app(std::move(options), std::move(sender), std::move(receiver));
    if (!state) {
        std::fprintf(stderr, "%s\n", state.error().c_str());
        std::fflush(nullptr);
        std::_Exit(1);
    }
    host->state = *state;

    std::signal(SIGTERM, [](int) { std::_Exit(0); });
    std::signal(SIGINT, [](int) { std::_Exit(0); });

    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
    std::printf("listening http://127.0.0.1:%u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    for (;;) {
        tcp::socket socket(io);
        beast::error_code error;
        acceptor.accept(socket, error);
        if (error)
            continue;
        std::thread([host, s = std::move(socket)]() mutable { serve(*host, std::move(s)); })
            .detach();
    }
}
