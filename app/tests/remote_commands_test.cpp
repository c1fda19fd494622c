// The remote-server commands through the dispatcher: stored settings read back, the PIN kept only
// as its hash, what saving does to the server, and the access addresses.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <thread>

#include "app/commands/dispatcher.hpp"
#include "app/commands/remote.hpp"
#include "app/remote.hpp"
#include "app/state.hpp"
#include "command_calls.hpp"
#include "loopback_port.hpp"
#include "state_without_engine.hpp"
#include "remote/auth.hpp"
#include "remote/state.hpp"
#include "remote/tests/harness.hpp"

namespace kestu::app::commands {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

using app::testing::free_port;
using app::testing::port_is_free;
using remote::testing::eventually;
using remote::testing::TempFolder;

struct StartCall {
    fs::path db_path;
    std::uint16_t port = 0;
    std::optional<std::string> pin_hash;
};

class RemoteCommandsTest : public testing::CommandCallsTest {
  protected:
    RemoteCommandsTest() : CommandCallsTest(own_runtime_) {
        state_ = app::testing::app_state_without_engine(dir_.path() / "library.db");
        managed_.manage(state_);
        RemoteCommandOptions options;
        options.data_folder = [this]() -> std::optional<fs::path> { return data_folder_; };
        options.host = [this] { return host_; };
        options.start = [this](std::shared_ptr<AppState> state, fs::path db_path,
                               std::uint16_t port, std::optional<std::string> pin_hash) {
            if (real_start_) {
                real_start_(std::move(state), db_path, port, pin_hash);
                return;
            }
            starts_.push_back({std::move(db_path), port, std::move(pin_hash)});
        };
        register_remote_commands(registry_, std::move(options));
    }
    ~RemoteCommandsTest() override {
        stop_remote_server(*state_);
    }

    Json save(bool enabled, std::uint16_t port, Json pin) {
        return ok("remote_set_config",
                  {{"config", {{"enabled", enabled}, {"port", port}, {"pin", pin}}}});
    }
    std::string stored(std::string_view key) {
        return state_->db.lock()->get_setting(key).value().value_or("<none>");
    }
    void store(std::string_view key, std::string_view value) {
        ASSERT_TRUE(state_->db.lock()->set_setting(key, value).has_value());
    }
    // A state as a running server on `port` would have it: attached, its supervisor recorded,
    // marked running.
    std::shared_ptr<remote::RemoteState> attach_running_state(std::optional<std::string> pin,
                                                              std::uint16_t port) {
        auto db = library::Database::open_in_memory();
        EXPECT_TRUE(db.has_value());
        remote::ServerConfig config;
        config.pin = std::move(pin);
        config.port = port;
        auto remote_state = remote::RemoteState::create(state_->engine, std::move(*db), config,
                                                        nullptr, &runtime_);
        attach_remote_state(*state_, remote_state);
        state_->remote_task.replace(RemoteTask{std::make_shared<base::Notify>(), port});
        set_remote_status(*state_, true, std::nullopt);
        return remote_state;
    }

    TempFolder dir_;
    std::shared_ptr<AppState> state_;
    std::optional<fs::path> data_folder_ = dir_.path();
    remote::HostInfo host_;
    std::vector<StartCall> starts_;
    std::function<void(std::shared_ptr<AppState>, fs::path, std::uint16_t,
                       std::optional<std::string>)>
        real_start_;
    base::Runtime own_runtime_{2, 2};  // last: see CommandCallsTest
};

TEST_F(RemoteCommandsTest, StoredSettingsReadBackByTheirRules) {
    // Nothing stored: on, the default port, no PIN; members in the record's order.
    EXPECT_EQ(call("remote_get_config").text(), R"({"enabled":true,"port":8080,"pin":null})");
    EXPECT_EQ(call("remote_get_status").text(), R"({"running":false,"error":null,"starting":false})");

    const std::pair<std::string_view, std::uint16_t> ports[] = {
        {"+8443", 8443}, {"08443", 8443}, {"0000008443", 8443}, {"0", 0},
        {" 8443", 8080}, {"-1", 8080},    {"65536", 8080},      {"84a3", 8080},
        {"", 8080},      {"+", 8080}};
    for (const auto& [text, port] : ports) {
        store("remote_port", text);
        EXPECT_EQ(ok("remote_get_config")["port"], port) << "'" << text << "'";
    }
    for (const auto& [text, enabled] :
         {std::pair{"true", true}, std::pair{"TRUE", false}, std::pair{"false", false},
          std::pair{"", false}}) {
        store("remote_enabled", text);
        EXPECT_EQ(ok("remote_get_config")["enabled"], enabled) << text;
    }
    store("remote_pin", "");
    EXPECT_TRUE(ok("remote_get_config")["pin"].is_null());
}

TEST_F(RemoteCommandsTest, APlainStoredPinIsReplacedByItsHash) {
    store("remote_pin", "1234");
    const Json answer = ok("remote_get_config");
    const std::string hash = answer["pin"].get<std::string>();
    EXPECT_TRUE(remote::is_bcrypt_hash(hash)) << hash;
    EXPECT_TRUE(hash.starts_with("$2b$10$"));
    EXPECT_TRUE(remote::verify_pin("1234", hash));
    EXPECT_EQ(stored("remote_pin"), hash);
    // Read again: the same hash, not a new one.
    EXPECT_EQ(ok("remote_get_config")["pin"], hash);
}

TEST_F(RemoteCommandsTest, SavingKeepsOnlyTheHashAndKeepsAnUnchangedPin) {
    const Json saved = save(false, 9000, "2468");
    const std::string hash = saved["pin"].get<std::string>();
    EXPECT_TRUE(remote::verify_pin("2468", hash));
    EXPECT_EQ(stored("remote_enabled"), "false");
    EXPECT_EQ(stored("remote_port"), "9000");
    EXPECT_EQ(stored("remote_pin"), hash);
    EXPECT_EQ(Json::parse(call("remote_get_config").text()), saved);

    // The answered hash sent back is the same PIN: no new hash.
    EXPECT_EQ(save(false, 9000, hash)["pin"], hash);
    EXPECT_EQ(stored("remote_pin"), hash);

    // A hash that is not the stored one is a new PIN like any other text.
    const std::string other = remote::hash_pin("1111").value();
    const std::string rehashed = save(false, 9000, other)["pin"].get<std::string>();
    EXPECT_NE(rehashed, other);
    EXPECT_TRUE(remote::verify_pin(other, rehashed));

    for (const Json& none : {Json(nullptr), Json("")}) {
        store("remote_pin", hash);
        EXPECT_TRUE(save(false, 9000, none)["pin"].is_null());
        EXPECT_EQ(stored("remote_pin"), "");
    }
    // Without a `pin` member the stored PIN stays: a stored hash as it is, none as none.
    store("remote_pin", hash);
    EXPECT_EQ(ok("remote_set_config", {{"config", {{"enabled", false}, {"port", 9001}}}})["pin"],
              hash);
    EXPECT_EQ(stored("remote_pin"), hash);
    store("remote_pin", "");
    EXPECT_TRUE(ok("remote_set_config", {{"config", {{"enabled", false}, {"port", 9001}}}})["pin"]
                    .is_null());
    // The array form always names the PIN.
    EXPECT_EQ(ok("remote_set_config", {{"config", Json::array({false, 9002, nullptr})}}),
              Json({{"enabled", false}, {"port", 9002}, {"pin", nullptr}}));
    EXPECT_TRUE(starts_.empty());
}

TEST_F(RemoteCommandsTest, BadArgumentsAreRefusedBeforeAnythingIsWritten) {
    const std::pair<Json, std::string> cases[] = {
        {Json::object(), "invalid args `config` for command `remote_set_config`: command "
                         "remote_set_config missing required key config"},
        {{{"config", {{"enabled", true}}}}, "missing field `port`"},
        {{{"config", {{"enabled", true}, {"port", 65536}}}}, "expected u16"},
        {{{"config", {{"enabled", "yes"}, {"port", 80}}}}, "expected a boolean"},
        {{{"config", Json::array({true, 80})}}, "struct RemoteConfig with 3 elements"},
        {{{"config", 7}}, "expected struct RemoteConfig"},
    };
    for (const auto& [args, text] : cases)
        EXPECT_NE(error("remote_set_config", args).find(text), std::string::npos)
            << args.dump() << " -> " << error("remote_set_config", args);

    // Port 0 would listen where no phone can be told: refused, nothing stored.
    EXPECT_EQ(error("remote_set_config",
                    {{"config", {{"enabled", true}, {"port", 0}, {"pin", "1"}}}}),
              "Port 0 cannot be used: choose a port from 1 to 65535");
    // A PIN the hash cannot take (a NUL would cut it short) is refused as well.
    EXPECT_TRUE(error("remote_set_config",
                      {{"config", {{"enabled", true}, {"port", 80}, {"pin", std::string("1\0 2", 3)}}}})
                    .starts_with("Failed to hash PIN"));
    EXPECT_EQ(stored("remote_enabled"), "<none>");
    EXPECT_EQ(stored("remote_pin"), "<none>");
    EXPECT_TRUE(starts_.empty());
}

TEST_F(RemoteCommandsTest, AFailedWriteStopsTheLaterWritesAndActsOnNothing) {
    ASSERT_TRUE(state_->db.lock()
                    ->execute_sql("CREATE TRIGGER refuse BEFORE INSERT ON settings "
                                  "WHEN NEW.key = 'remote_port' BEGIN SELECT RAISE(ABORT, "
                                  "'port refused'); END")
                    .has_value());
    EXPECT_NE(error("remote_set_config",
                    {{"config", {{"enabled", true}, {"port", 9000}, {"pin", "12"}}}})
                  .find("port refused"),
              std::string::npos);
    EXPECT_EQ(stored("remote_enabled"), "true");
    EXPECT_EQ(stored("remote_pin"), "<none>");
    EXPECT_TRUE(starts_.empty());
}

TEST_F(RemoteCommandsTest, SavingStartsStopsOrReKeysTheServer) {
    // On and not running: a supervisor on the data folder's library.db, with the hash.
    const Json saved = save(true, 9443, "1357");
    ASSERT_EQ(starts_.size(), 1u);
    EXPECT_EQ(starts_[0].db_path, dir_.path() / "library.db");
    EXPECT_EQ(starts_[0].port, 9443);
    EXPECT_EQ(starts_[0].pin_hash, saved["pin"].get<std::string>());

    // On and running on that port: the new PIN reaches the running server and every token goes.
    auto running = attach_running_state(starts_[0].pin_hash, 9443);
    running->add_session("old-token");
    const Json rekeyed = save(true, 9443, nullptr);
    EXPECT_EQ(starts_.size(), 1u);
    EXPECT_EQ(running->pin_hash(), std::nullopt);
    EXPECT_EQ(running->session_count(), 0u);
    EXPECT_FALSE(running->shutdown_rx.borrow());

    // On and running on another port: that server stops and a new one starts on the new port.
    const std::string hash = save(true, 9555, "8642")["pin"].get<std::string>();
    ASSERT_EQ(starts_.size(), 2u);
    EXPECT_EQ(starts_[1].port, 9555);
    EXPECT_EQ(starts_[1].pin_hash, hash);
    EXPECT_TRUE(running->shutdown_rx.borrow());
    EXPECT_EQ(*state_->remote_state.lock(), nullptr);
    EXPECT_EQ(ok("remote_get_access_info")["mdns_name"], "https://unknown.local:9555");
    running = attach_running_state(hash, 9555);
    EXPECT_EQ(save(true, 9555, hash)["pin"], hash);
    EXPECT_EQ(starts_.size(), 2u);
    EXPECT_EQ(running->pin_hash(), hash);

    // Off while running: stopped, the shutdown signal raised, the state let go.
    save(false, 9555, hash);
    EXPECT_TRUE(running->shutdown_rx.borrow());
    EXPECT_EQ(*state_->remote_state.lock(), nullptr);
    EXPECT_EQ(call("remote_get_status").text(), R"({"running":false,"error":null,"starting":false})");

    // Off while a start is still being tried (not running yet): the attempt is ended too.
    auto abort = std::make_shared<base::Notify>();
    state_->remote_task.replace(RemoteTask{abort});
    save(false, 9555, hash);
    EXPECT_TRUE(abort->is_set());
    EXPECT_FALSE(state_->remote_task.lock()->has_value());

    // Off and nothing running: nothing happens.
    set_remote_status(*state_, false, "earlier failure");
    save(false, 9555, hash);
    EXPECT_EQ(call("remote_get_status").text(), R"({"running":false,"error":"earlier failure","starting":false})");
    EXPECT_EQ(starts_.size(), 2u);
}

// A one-shot tool serves no remote server: saving stores the configuration and acts on nothing.
TEST_F(RemoteCommandsTest, AProcessWithoutARemoteServerOnlyStoresTheConfiguration) {
    state_->serves_remote = false;
    const Json saved = save(true, 9443, "1357");
    EXPECT_TRUE(remote::verify_pin("1357", saved["pin"].get<std::string>()));
    EXPECT_EQ(stored("remote_enabled"), "true");
    EXPECT_EQ(stored("remote_port"), "9443");
    EXPECT_EQ(stored("remote_pin"), saved["pin"].get<std::string>());
    EXPECT_TRUE(starts_.empty());
    EXPECT_FALSE(state_->remote_task.lock()->has_value());
    save(false, 9443, nullptr);
    EXPECT_EQ(stored("remote_enabled"), "false");
    EXPECT_TRUE(starts_.empty());
}

TEST_F(RemoteCommandsTest, StartingWithoutADataFolderFailsAfterTheSettingsAreWritten) {
    data_folder_.reset();
    EXPECT_EQ(error("remote_set_config", {{"config", {{"enabled", true}, {"port", 9000}}}}),
              "Failed to get app data dir: unknown path");
    EXPECT_EQ(stored("remote_port"), "9000");
    EXPECT_TRUE(starts_.empty());
}

TEST_F(RemoteCommandsTest, AccessInfoListsUsableIpv4AddressesInTheSystemsOrder) {
    store("remote_port", "9443");
    host_.host_name = "studio";
    host_.addresses = {"127.0.0.1", "fe80::1", "192.168.1.5", "169.254.7.7", "::1",
                       "10.0.0.2", "192.168.1.5", "169.253.0.1"};
    EXPECT_EQ(call("remote_get_access_info").text(),
              R"({"hostname":"studio","addresses":["192.168.1.5","10.0.0.2","192.168.1.5",)"
              R"("169.253.0.1"],"urls":["https://192.168.1.5:9443","https://10.0.0.2:9443",)"
              R"("https://192.168.1.5:9443","https://169.253.0.1:9443"],)"
              R"("https_url":"https://192.168.1.5:9443","mdns_name":"https://studio.local:9443"})");

    // No network and no readable host name.
    host_ = remote::HostInfo{std::nullopt, {"127.0.0.1", "169.254.0.9", "fe80::2"}};
    EXPECT_EQ(call("remote_get_access_info").text(),
              R"({"hostname":"unknown","addresses":[],"urls":[],"https_url":null,)"
              R"("mdns_name":"https://unknown.local:9443"})");
}

TEST_F(RemoteCommandsTest, EnablingStartsARealServerAndDisablingStopsIt) {
    ::setenv("KESTU_REMOTE_BIND_ADDRESS", "127.0.0.1", 1);
    TempFolder tls;
    std::atomic<int> listening{0};
    real_start_ = [&](std::shared_ptr<AppState> state, fs::path db_path, std::uint16_t port,
                      std::optional<std::string> pin_hash) {
        RemoteStartOptions options;
        options.server.tls.folder = tls.path();
        options.server.on_listening = [&](const boost::asio::ip::tcp::endpoint&) { ++listening; };
        options.timings.started_after = 20ms;
        options.log_target = std::string(kLogTarget);
        start_remote_server(std::move(state), runtime_, std::move(db_path), port,
                            std::move(pin_hash), std::move(options));
    };
    const std::uint16_t port = free_port();
    save(true, port, "4321");
    // The answer does not wait for the server; the status shows it once it is up.
    // Counted as started after its first 20 ms, which may come before the listener is up.
    ASSERT_TRUE(eventually([&] {
        return ok("remote_get_status")["running"] == true && listening.load() == 1;
    }));
    auto attached = *state_->remote_state.lock();
    ASSERT_NE(attached, nullptr);
    EXPECT_EQ(attached->config().port, port);
    EXPECT_TRUE(remote::verify_pin("4321", attached->pin_hash().value()));

    // A new port while it runs: the server moves there (the Remote tab shows that address).
    const std::uint16_t moved = free_port();
    save(true, moved, "4321");
    ASSERT_TRUE(eventually([&] {
        return ok("remote_get_status")["running"] == true && listening.load() == 2;
    }));
    EXPECT_TRUE(eventually([&] { return port_is_free(port); }));
    EXPECT_FALSE(port_is_free(moved));
    attached = *state_->remote_state.lock();
    ASSERT_NE(attached, nullptr);
    EXPECT_EQ(attached->config().port, moved);

    save(false, moved, nullptr);
    EXPECT_EQ(ok("remote_get_status")["running"], false);
    EXPECT_EQ(*state_->remote_state.lock(), nullptr);
    // The listener closes: the port can be bound again.
    EXPECT_TRUE(eventually([&] { return port_is_free(moved); }));
}

}  // namespace
}  // namespace kestu::app::commands
