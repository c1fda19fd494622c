#pragma once

// The one asynchronous runtime of the process: worker threads running Asio coroutines, single-
// threaded loops beside them, a separate pool for blocking work, and the parking of suspended
// coroutines used by channels.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace kestu::base {

namespace asio = boost::asio;

// Worker threads running one io_context, single-threaded loops, plus a pool for blocking work.
//
// The shared pool suits tasks that want any free thread. A task whose every step should stay on
// one thread (a server connection, whose reads, writes and timers follow each other closely) runs
// on a loop instead: one io_context run by one thread, so nothing it does hops between threads
// and it needs no strand. The loops sit beside the pool rather than replacing it, so what uses
// executor() keeps the pool's behaviour.
//
// Tasks are Asio coroutines (`asio::awaitable`). A task never blocks a worker: blocking calls go
// through run_blocking, waits on channels through their async_ operations.
//
// Compiler note (g++ 12): a lambda or aggregate prvalue passed as an argument inside a co_await
// expression is destroyed once more than it is constructed (a bitwise copy of it is destroyed
// too), which breaks captured shared_ptrs, strings and the like. Name such arguments first:
//     auto job = [path = std::move(path)] { return scan(path); };
//     auto result = co_await runtime.run_blocking(std::move(job));
// Lambdas capturing only references or plain values are unaffected.
class Runtime {
  public:
    // The process-wide runtime, created on first use. Never destroyed: its threads keep running
    // until the process exits, so nothing they use is torn down under them.
    static Runtime& shared();

    // Both counts must be at least 1 (std::invalid_argument otherwise).
    Runtime(std::size_t workers, std::size_t blocking_workers);
    // Stops both pools and joins their threads. Tasks that have not finished are destroyed
    // without running further; blocking jobs already running are waited for.
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The shared pool.
    asio::any_io_executor executor();

    // The next loop's executor, round-robin over the loops; safe from any thread. A runtime of
    // one worker has no loops of its own: its worker is its loop, and this is executor().
    asio::any_io_executor next_loop();
    // Loop `index` (modulo loop_count()), for work spread over only some of the loops.
    asio::any_io_executor loop(std::size_t index);
    std::size_t loop_count() const;

    // Starts a task and does not wait for it. `task` is an `asio::awaitable<void>` or a callable
    // returning one (its captures then live as long as the task). An exception escaping the task
    // is caught and written to standard error as "task failed: <what>".
    template <class F>
    void spawn(F&& task);

    // Runs `job` on the blocking pool and resumes the awaiting coroutine on its own executor with
    // the job's result. An exception thrown by `job` is rethrown in the awaiting coroutine.
    template <class F>
    asio::awaitable<std::invoke_result_t<F&>> run_blocking(F job);

    // Runs `task` on this runtime and waits for its result; an exception from the task is rethrown
    // here. For threads that are not workers or loops of this runtime (main, tests, blocking
    // jobs): on one of those it would wait for itself, so it fails with std::system_error
    // (resource_deadlock_would_occur) instead.
    template <class T>
    T block_on(asio::awaitable<T> task);

  private:
    // An io_context whose unfinished work can be destroyed apart from its services.
    class Context : public asio::io_context {
      public:
        using asio::execution_context::shutdown;
        using asio::io_context::io_context;
    };

    // One io_context and the threads that run it.
    struct Pool {
        explicit Pool(int concurrency_hint) : io(concurrency_hint) {}
        Context io;
        asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
        std::mutex mutex;  // guards `threads` and `stopped` of a pool that grows while it runs
        std::vector<std::thread> threads;
        bool stopped = false;
        std::once_flag started;  // a loop's thread starts at its first use
    };

    static void report_task_failure(std::exception_ptr error) noexcept;
    void start(Pool& pool, std::size_t threads, bool workers);
    // A loop's thread, unless the runtime is stopping. Takes the loop's mutex.
    void start_loop(Pool& loop);
    static void stop(Pool& pool);
    bool on_worker_thread() const;
    // A blocking job is about to be posted: a thread more is started when every started one is
    // busy and the pool is below its size.
    void claim_blocking_worker();
    void release_blocking_worker() noexcept;

    // The unfinished work of each context can hold objects of the others (a pending accept on
    // the pool holds a socket of a loop; a loop's task, a timer of the pool; a blocking job, a
    // handler of either), so the destructor destroys all unfinished work before any context's
    // services go.
    Pool workers_;
    std::vector<std::unique_ptr<Pool>> loops_;
    std::atomic<std::size_t> next_loop_{0};
    Pool blocking_;
    std::size_t blocking_size_ = 0;
    std::atomic<std::size_t> blocking_busy_{0};
    std::atomic<std::size_t> blocking_started_{0};
};

// Suspends the calling coroutine for `duration` on its own executor.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

namespace detail {

// A suspended coroutine waiting for a value that another thread will hand it.
class ParkedWait {
  public:
    virtual ~ParkedWait() = default;
    // Destroys the waiting handler without running it.
    virtual void abandon() noexcept = 0;
};

// The waits parked on one execution context. When the context is destroyed it destroys the waits
// still parked (and with them the coroutine frames they own), so a channel that outlives the
// context never completes a wait on a dead executor and no frame is left in a reference cycle.
class ParkedWaits final : public asio::execution_context::service {
  public:
    static inline asio::execution_context::id id;

    explicit ParkedWaits(asio::execution_context& context);
    static ParkedWaits& of(const asio::any_io_executor& executor);

    // False once the context has shut down: the wait can never run then.
    bool add(std::shared_ptr<ParkedWait> wait);
    void remove(const ParkedWait* wait);

  private:
    void shutdown() override;

    std::mutex mutex_;
    bool shut_down_ = false;
    std::unordered_map<const ParkedWait*, std::shared_ptr<ParkedWait>> waits_;
};

// A coroutine suspended until it receives one V. complete() may be called from any thread; the
// coroutine resumes on its own executor.
template <class V>
class Parked final : public ParkedWait {
  public:
    template <class Handler>
    static std::shared_ptr<Parked> make(Handler&& handler) {
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        auto parked = std::make_shared<Parked>(ParkedWaits::of(executor), executor,
                                               std::forward<Handler>(handler));
        if (!parked->waits_.add(parked))
            parked->abandon();
        return parked;
    }

    // Use make().
    template <class Handler>
    Parked(ParkedWaits& waits, const asio::any_io_executor& executor, Handler&& handler)
        : waits_(waits),
          // Tracked, so a context running out of other work does not stop while we wait.
          work_(asio::prefer(executor, asio::execution::outstanding_work.tracked)),
          handler_(std::forward<Handler>(handler)) {}

    // Resumes the coroutine with make_value(). Returns false, without calling make_value, when
    // the wait was already completed or abandoned. The caller must hold a reference to *this.
    template <class Make>
    bool complete(Make&& make_value) {
        // Posting under the lock orders this against abandon(): a context shutting down either
        // finds the handler still here or already queued on its executor, never in between.
        std::lock_guard lock(mutex_);
        if (!handler_)
            return false;
        waits_.remove(this);
        asio::post(work_, [handler = std::move(handler_), value = V(make_value())]() mutable {
            std::move(handler)(std::move(value));
        });
        work_ = {};
        return true;
    }

    void abandon() noexcept override {
        asio::any_io_executor work;
        asio::any_completion_handler<void(V)> handler;
        {
            std::lock_guard lock(mutex_);
            work = std::move(work_);
            // Not move assignment: Boost 1.81's any_completion_handler would wrap itself.
            handler.swap(handler_);
        }
        // Destroyed here, unlocked: the handler owns the coroutine frame, whose destructors may
        // reach this wait again (a Receiver in the frame completing its waiter).
    }

  private:
    std::mutex mutex_;
    ParkedWaits& waits_;
    asio::any_io_executor work_;
    asio::any_completion_handler<void(V)> handler_;
};

// Suspends the calling coroutine and hands its wait to `arm`, which completes it at once or keeps
// it for whoever produces the value.
template <class V, class Arm>
asio::awaitable<V> park(Arm arm) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(V)>(
        [arm = std::move(arm)](auto handler) mutable { arm(Parked<V>::make(std::move(handler))); },
        asio::use_awaitable);
}

}  // namespace detail

template <class F>
void Runtime::spawn(F&& task) {
    asio::co_spawn(executor(), std::forward<F>(task), [](std::exception_ptr error, auto&&...) {
        if (error)
            report_task_failure(error);
    });
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> Runtime::run_blocking(F job) {
    using Result = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<Result>, "run_blocking returns values, not references");
    using Stored = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;

    auto initiate = [this, job = std::move(job)](auto handler) mutable {
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        claim_blocking_worker();
        asio::post(blocking_.io, [this, job = std::move(job), handler = std::move(handler),
                                  work = std::move(work)]() mutable {
            std::exception_ptr error;
            std::optional<Stored> result;
            try {
                if constexpr (std::is_void_v<Result>) {
                    job();
                    result.emplace();
                } else {
                    result.emplace(job());
                }
            } catch (...) {
                error = std::current_exception();
            }
            release_blocking_worker();
            asio::post(work,
                       [handler = std::move(handler), error, result = std::move(result)]() mutable {
                           std::move(handler)(error, std::move(result));
                       });
        });
    };
    // The exception_ptr argument makes use_awaitable rethrow it in this coroutine.
    std::optional<Stored> result =
        co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                      void(std::exception_ptr, std::optional<Stored>)>(
            std::move(initiate), asio::use_awaitable);
    if constexpr (!std::is_void_v<Result>)
        co_return std::move(*result);
}

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
    if (on_worker_thread()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "block_on called on a worker thread of the same runtime");
    }
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(executor(), std::move(task), asio::use_future).get();
    } else {
        // co_spawn needs a default-constructible result; an optional lets any T through.
        auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
            co_return co_await std::move(inner);
        };
        return std::move(
            *asio::co_spawn(executor(), wrapped(std::move(task)), asio::use_future).get());
    }
}

}  // namespace kestu::base
