#include "app/startup.hpp"

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string_view>

#include "app/diagnostic.hpp"
#include "app/remote.hpp"
#include "app/setup.hpp"
#include "app/shell/config.hpp"
#include "app/shell/fatal.hpp"
#include "app/shell/shell.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

namespace kestu::app {

namespace {
constexpr std::string_view kTarget = "kestu_app_lib";

constexpr std::string_view kUsage =
    "usage: kestu [--headless] [--help] [--version]\n"
    "\n"
    "Opens Kestu's window, or with --headless runs the library and the remote server without one\n"
    "until SIGINT or SIGTERM.\n"
    "\n"
    "  --headless  run without a window\n"
    "  --help      show this help and exit\n"
    "  --version   show the version and exit\n";
}  // namespace

int run(CaptureSender capture_sender, CaptureReceiver capture_receiver,
        const output::AudioSystem* audio) {
    auto& runtime = base::Runtime::shared();
    // Installed before set-up so a signal during start-up is kept until we wait for it.
    boost::asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);

    // The product's remote server: the embedded web client, its WebSocket and the mDNS
    // advertisement (tests start it without them).
    SetupOptions options;
    options.remote_server = product_remote_server_options();
    if (audio)
        options.engine.audio = *audio;
    auto state = setup_app(std::move(options), std::move(capture_sender), std::move(capture_receiver));
    if (!state) {
        KLOG_ERROR(kTarget, "Failed to setup app: {}", state.error());
        std::fprintf(stderr, "Kestu - Startup Error\n%s\n", state.error().c_str());
        std::fflush(nullptr);
        return 101;
    }

    // Until the desktop shell exists nothing is served: wait for SIGINT or SIGTERM.
    int received = runtime.block_on([&]() -> boost::asio::awaitable<int> {
        co_return co_await signals.async_wait(boost::asio::use_awaitable);
    }());
    KLOG_INFO(kTarget, kestu::log::Fields{kestu::log::val("signal", received)}, "Shutting down");
    stop_remote_server_at_exit(**state);
    close_databases(**state);
    std::fflush(nullptr);
    // Threads still running (engine, watcher, scans, the runtime) use what static destructors
    // would tear down: leave without running them.
    std::_Exit(0);
}

std::expected<void, std::string> install_process_hooks(const CaptureSender& capture_sender) {
    auto subscriber = log::default_subscriber();
    subscriber->add_layer(std::make_shared<DiagnosticLayer>(capture_sender));
    KESTU_TRY(log::install(subscriber));
    // Before either way of running: the headless run has no shell to install it.
    shell::install_fatal_hook();
    return {};
}

int process_main(int argc, char** argv, PageSetup page) {
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--headless") {
            headless = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("%.*s %.*s\n", static_cast<int>(shell::kProductName.size()),
                        shell::kProductName.data(), static_cast<int>(shell::kVersion.size()),
                        shell::kVersion.data());
            return 0;
        } else {
            std::fprintf(stderr,
                         "kestu: unknown argument %s\n%.*s"
                         "Try 'kestu --help' for more information.\n",
                         argv[i], static_cast<int>(kUsage.find('\n') + 1), kUsage.data());
            return 2;
        }
    }
    auto [sender, receiver] = base::make_channel<std::string>(kCaptureChannelLines);
    if (auto installed = install_process_hooks(sender); !installed) {
        std::fprintf(stderr, "%s\n", installed.error().c_str());
        return 101;
    }
    if (headless)
        return run(std::move(sender), std::move(receiver), page.audio);
    shell::ShellOptions options;
    options.page = page.page;
    options.commands = page.commands;
    options.audio = page.audio;
    options.allow_automation = page.allow_automation;
    options.before_setup = std::move(page.before_setup);
    options.argv.assign(argv, argv + argc);
    shell::run_desktop(std::move(sender), std::move(receiver), std::move(options));
}

}  // namespace kestu::app
