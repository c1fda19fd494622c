#include "app/lib.hpp"

#include <boost/asio/signal_set.hpp>
#include <csignal>

#include "base/log.hpp"
#include "base/runtime.hpp"

namespace kestu::app {

namespace {
constexpr std::string_view kTarget = "kestu_app_lib";
}

int run(CaptureSender capture_sender, CaptureReceiver capture_receiver) {
    // The set-up step will take both channel ends once diagnostic capture exists; until then
    // they are released at the end of start-up, so queued lines are dropped.
    {
        [[maybe_unused]] auto sender = std::move(capture_sender);
        [[maybe_unused]] auto receiver = std::move(capture_receiver);
    }

    auto& runtime = base::Runtime::shared();
    boost::asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
    KLOG_INFO(kTarget, "Kestu desktop app initialized");

    int received = runtime.block_on([&]() -> boost::asio::awaitable<int> {
        co_return co_await signals.async_wait(boost::asio::use_awaitable);
    }());
    KLOG_INFO(kTarget, kestu::log::Fields{kestu::log::val("signal", received)}, "Shutting down");
    return 0;
}

}  // namespace kestu::app
