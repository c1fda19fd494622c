#include "remote/supervisor.hpp"

#include <boost/asio/post.hpp>

#include "base/log.hpp"

namespace kestu::remote {

namespace asio = boost::asio;

namespace {
// Outside the coroutine: g++ 12 cannot default-construct a record with text member defaults in
// a coroutine frame.
ServerConfig attempt_config(const SupervisorRequest& request) {
    ServerConfig config;
    config.port = request.port;
    if (!request.bind_address.empty())
        config.bind_address = request.bind_address;
    config.pin = request.pin_hash;
    return config;
}
}  // namespace

asio::awaitable<void> restart_remote_server_task(SupervisorRequest request, SupervisorHooks hooks,
                                                 std::shared_ptr<base::Notify> abort) {
    const std::string target = request.log_target;
    base::Runtime& runtime = request.runtime ? *request.runtime : base::Runtime::shared();
    const std::uint32_t attempts = request.timings.attempts;
    for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
        if (abort->is_set())
            co_return;
        auto db = hooks.open_database();
        if (!db) {
            KLOG_ERROR(target, "Failed to open database for remote server: {}", db.error().text());
            hooks.set_status(false, fmt::format("Database error: {}", db.error().text()));
            co_return;
        }
        ServerConfig config = attempt_config(request);
        auto state = RemoteState::create(request.engine, std::move(*db), config,
                                         request.search_index, &runtime);
        hooks.attach(state);

        ServerOptions options = request.server;
        options.cancel = abort;
        auto done = std::make_shared<base::Notify>();
        auto outcome = std::make_shared<std::expected<void, std::string>>();
        auto run = [state, options, done, outcome]() -> asio::awaitable<void> {
            *outcome = co_await run_remote_server(state, options);
            done->set();
        };
        // Posted, not spawned from here: a spawn runs the start inline up to its first wait, so
        // a slow start (a first certificate) would finish before the one-second race began, and
        // a late failure would count as an early one and be retried.
        asio::post(runtime.executor(), [&runtime, run = std::move(run)]() mutable {
            runtime.spawn(std::move(run));
        });

        // Named first: g++ 12 cannot keep an initializer list's array across a co_await.
        std::vector<std::shared_ptr<base::Notify>> ends;
        ends.push_back(done);
        ends.push_back(abort);
        const int first = co_await base::wait_first(ends, request.timings.started_after);
        if (first == 1)
            co_return;
        if (first == -1) {
            KLOG_INFO(target, "Remote server started successfully on port {}", request.port);
            hooks.set_status(true, std::nullopt);
            const int end = co_await base::wait_first(ends, std::nullopt);
            if (end == 0 && !*outcome) {
                KLOG_ERROR(target, "Remote control server error: {}", outcome->error());
                hooks.set_status(false, outcome->error());
            }
            co_return;
        }
        if (*outcome)
            co_return;  // stopped within its first second
        const std::string error = outcome->error();
        if (attempt < attempts) {
            const auto wait = std::chrono::duration_cast<std::chrono::seconds>(
                request.timings.retry_wait);
            KLOG_WARN(target, "Remote server failed on attempt {}/{}: {}. Retrying in {}s...",
                      attempt, attempts, error, wait.count());
            std::vector<std::shared_ptr<base::Notify>> aborted;
            aborted.push_back(abort);
            if (co_await base::wait_first(aborted, request.timings.retry_wait) == 0)
                co_return;
            continue;
        }
        KLOG_ERROR(target, "Remote server failed after {} attempts: {}", attempts, error);
        hooks.set_status(false, error);
    }
}

}  // namespace kestu::remote
