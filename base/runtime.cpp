#include "base/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <stdexcept>

namespace kestu::base {

namespace {

// The runtime whose worker pool or loops the current thread belongs to, if any.
thread_local const Runtime* current_worker_runtime = nullptr;

// Blocking jobs are few and long (scans, file and database work); a pool of up to this size keeps
// several of them running beside each other.
constexpr std::size_t kSharedBlockingWorkers = 16;

// Blocking threads started with the runtime; the others start as jobs come that find every
// started one busy. A thread started while another thread opens a library waits for the end of
// that load: these few take the first jobs of a start-up without waiting for one.
constexpr std::size_t kFirstBlockingWorkers = 4;

// The CPUs this process may run on: a process held to a few CPUs (taskset, a cgroup's cpuset)
// gains nothing from more threads than that, only switches between them.
unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        if (const int count = CPU_COUNT(&set); count > 0)
            return static_cast<unsigned>(count);
    }
    return std::thread::hardware_concurrency();
}

}  // namespace

Runtime& Runtime::shared() {
    static Runtime* runtime = new Runtime(std::max(2u, usable_cpus()), kSharedBlockingWorkers);
    return *runtime;
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_workers)
    // One thread: Asio then skips the locking and wake-ups that several threads need.
    : workers_(workers == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT),
      blocking_(BOOST_ASIO_CONCURRENCY_HINT_DEFAULT) {
    if (workers == 0 || blocking_workers == 0) {
        throw std::invalid_argument("a runtime needs at least one worker and one blocking worker");
    }
    start(workers_, workers, true);
    // Each loop's thread starts when the loop is first handed out (next_loop).
    if (workers > 1) {
        loops_.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i) {
            loops_.push_back(std::make_unique<Pool>(1));
        }
    }
    blocking_size_ = blocking_workers;
    const std::size_t first = std::min(blocking_workers, kFirstBlockingWorkers);
    start(blocking_, first, false);
    blocking_started_.store(first);
}

Runtime::~Runtime() {
    stop(workers_);
    for (auto& loop : loops_)
        stop(*loop);
    stop(blocking_);
    // Every context's unfinished work is destroyed while all their services still stand.
    workers_.io.shutdown();
    for (auto& loop : loops_)
        loop->io.shutdown();
    blocking_.io.shutdown();
}

asio::any_io_executor Runtime::executor() {
    return workers_.io.get_executor();
}

asio::any_io_executor Runtime::next_loop() {
    return loop(next_loop_.fetch_add(1, std::memory_order_relaxed));
}

asio::any_io_executor Runtime::loop(std::size_t index) {
    if (loops_.empty())
        return executor();
    Pool& loop = *loops_[index % loops_.size()];
    std::call_once(loop.started, [&] { start_loop(loop); });
    return loop.io.get_executor();
}

void Runtime::claim_blocking_worker() {
    const std::size_t busy = blocking_busy_.fetch_add(1) + 1;
    if (busy <= blocking_started_.load()) {
        return;
    }
    const std::lock_guard lock(blocking_.mutex);
    // The count is read again under the lock: a job that claimed after this one may have taken
    // the lock first and started a thread for its own count only, and the thread this job needs
    // must not be lost between the two (jobs that wait for each other would never finish).
    const std::size_t wanted = std::min(blocking_busy_.load(), blocking_size_);
    for (std::size_t started = blocking_.threads.size(); !blocking_.stopped && started < wanted;
         ++started) {
        try {
            start(blocking_, 1, false);
        } catch (const std::system_error&) {
            return;  // no thread to be had: the job waits for a busy one
        }
        blocking_started_.store(started + 1);
    }
}

void Runtime::start_loop(Pool& loop) {
    const std::lock_guard lock(loop.mutex);
    if (!loop.stopped)
        start(loop, 1, true);
}

void Runtime::release_blocking_worker() noexcept {
    blocking_busy_.fetch_sub(1);
}

std::size_t Runtime::loop_count() const {
    return loops_.empty() ? 1 : loops_.size();
}

void Runtime::start(Pool& pool, std::size_t threads, bool workers) {
    pool.threads.reserve(pool.threads.size() + threads);
    for (std::size_t i = 0; i < threads; ++i) {
        pool.threads.emplace_back([this, &pool, workers] {
            if (workers)
                current_worker_runtime = this;
            // A handler that throws leaves run() with the exception; report it and carry on, so
            // the thread neither dies nor takes the process with it.
            for (;;) {
                try {
                    pool.io.run();
                    return;
                } catch (...) {
                    report_task_failure(std::current_exception());
                }
            }
        });
    }
}

void Runtime::stop(Pool& pool) {
    pool.keep_running.reset();
    pool.io.stop();
    // Joined unlocked: a job that ends meanwhile may still post another, and would wait here.
    std::vector<std::thread> threads;
    {
        const std::lock_guard lock(pool.mutex);
        pool.stopped = true;
        threads.swap(pool.threads);
    }
    for (auto& thread : threads)
        thread.join();
}

bool Runtime::on_worker_thread() const {
    return current_worker_runtime == this;
}

void Runtime::report_task_failure(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "task failed: %s\n", e.what());
    } catch (...) {
        std::fputs("task failed: unknown exception\n", stderr);
    }
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

ParkedWaits::ParkedWaits(asio::execution_context& context)
    : asio::execution_context::service(context) {}

ParkedWaits& ParkedWaits::of(const asio::any_io_executor& executor) {
    return asio::use_service<ParkedWaits>(asio::query(executor, asio::execution::context));
}

bool ParkedWaits::add(std::shared_ptr<ParkedWait> wait) {
    std::lock_guard lock(mutex_);
    if (shut_down_)
        return false;
    const ParkedWait* key = wait.get();
    waits_.emplace(key, std::move(wait));
    return true;
}

void ParkedWaits::remove(const ParkedWait* wait) {
    std::shared_ptr<ParkedWait> removed;
    {
        std::lock_guard lock(mutex_);
        auto found = waits_.find(wait);
        if (found == waits_.end())
            return;
        removed = std::move(found->second);
        waits_.erase(found);
    }
}

void ParkedWaits::shutdown() {
    std::unordered_map<const ParkedWait*, std::shared_ptr<ParkedWait>> parked;
    {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
        parked.swap(waits_);
    }
    for (auto& [key, wait] : parked)
        wait->abandon();
}

}  // namespace detail

}  // namespace kestu::base
