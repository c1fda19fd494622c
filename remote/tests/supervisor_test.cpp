// The supervisor on short injected timings: retries of a start that fails at once, the database
// that cannot be opened, a stop inside the first second, a failure after it, and a clean end.
// Every call it makes to the application is recorded in order.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <fmt/ranges.h>

#include <mutex>

#include "base/log_testing.hpp"
#include "harness.hpp"
#include "remote/supervisor.hpp"

namespace kestu::remote {
namespace {

using namespace std::chrono_literals;
namespace tcp = boost::asio::ip;

// The runs are given this as their log target, and lines() keeps only records that carry it, so
// the exact log comparisons ignore whatever other code logs meanwhile.
constexpr std::string_view kTarget = "kestu_app_lib::commands";
using testing::eventually;

// A gate a hook waits at until the test opens it.
class Gate {
  public:
    // The flag is set under the mutex, so a waiter cannot check it, miss the change and then sleep
    // for good. It stays set, so a later pass() returns at once.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// A test adjusts request_ and open_database_, calls start(), waits with ended() and compares
// calls() with the exact sequence it expects. start() copies the request, so changes must come
// before it.
class SupervisorTest : public ::testing::Test {
  protected:
    SupervisorTest() { request_.server.tls.folder = testing::shared_tls_folder(); }
    // The hooks capture this, and mutex_, calls_ and states_ are destroyed before runtime_, so a
    // run still going must be stopped and waited for here. A test that never called start() has an
    // invalid future, which must not be waited on.
    ~SupervisorTest() override {
        abort_->set();
        if (done_.valid())
            done_.wait_for(20s);
    }

    SupervisorHooks hooks() {
        SupervisorHooks hooks;
        hooks.open_database = [this] { return open_database_(); };
        hooks.attach = [this](std::shared_ptr<RemoteState> state) {
            std::lock_guard lock(mutex_);
            calls_.push_back("attach");
            states_.push_back(std::move(state));
        };
        // A missing error is written as "-", so a successful start reads "status true -".
        hooks.set_status = [this](bool running, std::optional<std::string> error) {
            std::lock_guard lock(mutex_);
            calls_.push_back(fmt::format("status {} {}", running, error.value_or("-")));
        };
        return hooks;
    }
    void start() {
        // Each start() makes a new promise, so one test can run the supervisor several times.
        auto finished = std::make_shared<std::promise<void>>();
        done_ = finished->get_future().share();
        // The run holds its own reference to the abort signal, so a test may later put a new one
        // in abort_ without affecting it.
        auto task = [request = request_, hooks = hooks(), abort = abort_,
                     finished]() mutable -> boost::asio::awaitable<void> {
            co_await restart_remote_server_task(std::move(request), std::move(hooks), abort);
            finished->set_value();
        };
        runtime_.spawn(std::move(task));
    }
    // The wait is bounded, so a run that hangs fails the test. The future is shared because the
    // destructor waits on it again.
    bool ended() { return done_.wait_for(20s) == std::future_status::ready; }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Null until the first attach.
    std::shared_ptr<RemoteState> last_state() {
        std::lock_guard lock(mutex_);
        return states_.empty() ? nullptr : states_.back();
    }
    // The messages at `level` that the supervisor logged, in order.
    static std::vector<std::string> lines(const log::testing::Capture& capture, log::Level level) {
        std::vector<std::string> out;
        for (const auto& record : capture.records())
            if (record.target == kTarget && record.level == level)
                out.push_back(record.message);
        return out;
    }

    // Must stay above request_, whose initializer dereferences engine_.handle: members are built
    // in declaration order.
    testing::FakeEngine engine_;
    base::Runtime runtime_{2, 1};
    // Long enough that a start is never counted unless a test shortens it.
    SupervisorRequest request_{.port = 0,
                               .pin_hash = std::nullopt,
                               .bind_address = "127.0.0.1",
                               .engine = *engine_.handle,
                               .search_index = nullptr,
                               .server = {},
                               .timings = {.started_after = 30s, .retry_wait = 10ms, .attempts = 3},
                               .log_target = std::string(kTarget),
                               .runtime = &runtime_};
    std::function<library::DbResult<library::Database>()> open_database_ = [] {
        return library::Database::open_in_memory();
    };
    std::shared_ptr<base::Notify> abort_ = std::make_shared<base::Notify>();
    std::shared_future<void> done_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::shared_ptr<RemoteState>> states_;
};

// Listens on a port the system picked and holds it for the object's lifetime, so another bind to
// it fails. Nothing here is asynchronous, so io never has to run.
struct TakenPort {
    boost::asio::io_context io;
    tcp::tcp::acceptor acceptor{io, {tcp::make_address("127.0.0.1"), 0}};
    std::uint16_t port() { return acceptor.local_endpoint().port(); }
};

TEST_F(SupervisorTest, APortInUseIsTriedThreeTimesAndOnlyTheLastFailureIsRecorded) {
    TakenPort taken;
    request_.port = taken.port();
    log::testing::Capture capture("info");
    start();
    ASSERT_TRUE(ended());
    const std::string error =
        fmt::format("Port {} is already in use: choose another port", taken.port());
    // Each attempt builds its own state; the status is written once, at the end.
    EXPECT_EQ(calls(), (std::vector<std::string>{"attach", "attach", "attach",
                                                 "status false " + error}));
    // Three attempts give two warnings, since the last failure goes to the error line instead. The
    // 10ms wait shows as 0 in whole seconds.
    EXPECT_EQ(lines(capture, log::Level::Warn),
              (std::vector<std::string>{
                  "Remote server failed on attempt 1/3: " + error + ". Retrying in 0s...",
                  "Remote server failed on attempt 2/3: " + error + ". Retrying in 0s..."}));
    EXPECT_EQ(lines(capture, log::Level::Error),
              (std::vector<std::string>{"Remote server failed after 3 attempts: " + error}));
    EXPECT_TRUE(lines(capture, log::Level::Info).empty());
    // The last attempt's state stays with the application.
    EXPECT_NE(last_state(), nullptr);
}

TEST_F(SupervisorTest, ADatabaseThatCannotBeOpenedEndsWithoutAnAttempt) {
    testing::TempFolder dir;
    const std::string path = (dir.path() / "library.db").string();
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // file is opened below.
    std::ofstream(path) << "not a database, but long enough to be read as one";
    open_database_ = [path] { return library::Database::open(path); };
    // Opening it here first proves that the file is refused and yields the library's own wording
    // to compare with.
    const auto expected = library::Database::open(path);
    ASSERT_FALSE(expected);
    const std::string text = expected.error().text();
    log::testing::Capture capture("info");
    start();
    ASSERT_TRUE(ended());
    // No "attach" appears: the database is opened before any state is handed over.
    EXPECT_EQ(calls(), (std::vector<std::string>{"status false Database error: " + text}));
    EXPECT_EQ(lines(capture, log::Level::Error),
              (std::vector<std::string>{"Failed to open database for remote server: " + text}));
    EXPECT_FALSE(capture.contains("Remote server: https://"));
}

TEST_F(SupervisorTest, AStopWithinTheFirstSecondLeavesTheStatusAlone) {
    // By the supervisor's cancel, and by the state's own shutdown signal.
    for (const bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "shutdown signal" : "cancel");
        // The first pass sets the old signal; a fresh one makes sure the second pass can end only
        // through the shutdown signal.
        abort_ = std::make_shared<base::Notify>();
        calls_.clear();
        states_.clear();
        // Relies on attach having run before the server listens, or last_state() would be null
        // here.
        request_.server.on_listening = [this, by_signal](const tcp::tcp::endpoint&) {
            if (by_signal)
                last_state()->shutdown_tx.send(true);
            else
                abort_->set();
        };
        log::testing::Capture capture("info");
        start();
        ASSERT_TRUE(ended());
        EXPECT_EQ(calls(), std::vector<std::string>{"attach"});
        EXPECT_FALSE(capture.contains("Remote server started successfully"));
        EXPECT_TRUE(lines(capture, log::Level::Warn).empty());
    }
}

TEST_F(SupervisorTest, AFailureAfterTheFirstSecondIsRecordedAndNotRetried) {
    // The run is held before it binds until the start has been counted, then finds its port taken.
    TakenPort taken;
    request_.port = taken.port();
    request_.timings.started_after = 20ms;
    auto gate = std::make_shared<Gate>();
    request_.server.register_mdns = [gate](const ServerConfig&)
        -> std::expected<MdnsRegistration, std::string> {
        // Blocks the calling thread until the test opens the gate, while the supervisor must still
        // be able to count the start.
        gate->pass();
        // A dummy registration that owns an int. The deleter receives a void pointer and has to
        // cast it back before deleting.
        return MdnsRegistration(new int(0), [](void* p) { delete static_cast<int*>(p); });
    };
    log::testing::Capture capture("info");
    start();
    const bool counted = eventually([&] { return calls().size() == 2; });
    // Taken while the gate is shut, since the failure that follows adds a third entry.
    const auto seen = calls();
    // Opened before the assertion: returning early with the gate shut would leave the run stuck in
    // pass() and the destructor waiting its full 20 seconds.
    gate->open();
    ASSERT_TRUE(counted) << fmt::format("{}", fmt::join(seen, ", "));
    EXPECT_EQ(seen, (std::vector<std::string>{"attach", "status true -"}));
    ASSERT_TRUE(ended());
    const std::string error =
        fmt::format("Port {} is already in use: choose another port", taken.port());
    // A single "attach" shows that there was no second attempt.
    EXPECT_EQ(calls(), (std::vector<std::string>{"attach", "status true -",
                                                 "status false " + error}));
    EXPECT_EQ(lines(capture, log::Level::Info),
              (std::vector<std::string>{
                  fmt::format("Remote server started successfully on port {}", taken.port())}));
    EXPECT_EQ(lines(capture, log::Level::Error),
              (std::vector<std::string>{"Remote control server error: " + error}));
    EXPECT_TRUE(lines(capture, log::Level::Warn).empty());
}

TEST_F(SupervisorTest, ACleanEndAfterTheFirstSecondChangesNothing) {
    request_.timings.started_after = 20ms;
    // Written from the server's callback and read by the polling test thread, hence atomic.
    std::atomic<std::uint16_t> port{0};
    request_.server.on_listening = [&port](const tcp::tcp::endpoint& bound) {
        port = bound.port();
    };
    start();
    // Waits for both the counted start and the bound port, without assuming which comes first. The
    // request asks for port 0, so the real number is known only from the callback.
    ASSERT_TRUE(eventually([&] { return calls().size() == 2 && port != 0; }));
    {
        testing::Client client(port);
        EXPECT_EQ(client.get("/api/player").status, 200u);
    }
    last_state()->shutdown_tx.send(true);
    ASSERT_TRUE(ended());
    // A clean end adds no "status false" entry.
    EXPECT_EQ(calls(), (std::vector<std::string>{"attach", "status true -"}));
}

}  // namespace
}  // namespace kestu::remote
