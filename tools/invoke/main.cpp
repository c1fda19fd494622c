// kestu-invoke [--data-dir DIR] COMMAND [JSON-ARGS]: runs the start-up against a data folder,
// invokes one desktop command, waits for it (also for a task command), prints the JSON answer or
// the error on one line, and exits with status 1 on error.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.hpp"
#include "app/setup.hpp"
#include "base/log.hpp"

namespace {

int usage() {
    std::fprintf(stderr, "usage: kestu-invoke [--data-dir DIR] COMMAND [JSON-ARGS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestu;
    std::optional<std::filesystem::path> data_dir;
    int i = 1;
    if (i < argc && std::string_view(argv[i]) == "--data-dir") {
        if (i + 1 >= argc)
            return usage();
        data_dir = argv[i + 1];
        i += 2;
    }
    if (i >= argc || argc - i > 2)
        return usage();
    const std::string command = argv[i];
    json::Json args = json::Json::object();
    if (i + 1 < argc) {
        auto parsed = json::parse(argv[i + 1]);
        if (!parsed) {
            std::fprintf(stderr, "invalid JSON arguments: %s\n", parsed.error().text().c_str());
            return 2;
        }
        args = parsed->json();
    }

    // Logs go to standard error so the answer is alone on standard output.
    auto subscriber = std::make_shared<log::Subscriber>(
        log::Filter::from_env(std::getenv("KESTU_LOG")),
        log::ConsoleOptions{log::color_from_env(std::getenv("NO_COLOR")), stderr});
    if (auto installed = log::install(subscriber); !installed) {
        std::fprintf(stderr, "%s\n", installed.error().c_str());
        return 1;
    }
    auto [sender, receiver] = base::make_channel<std::string>(app::kCaptureChannelLines);
    app::SetupOptions options;
    options.data_dir = data_dir;
    auto state = app::setup_app(std::move(options), std::move(sender), std::move(receiver));
    if (!state) {
        std::fprintf(stderr, "%s\n", state.error().c_str());
        std::fflush(nullptr);
        std::_Exit(1);
    }
    const app::commands::Answer answer =
        app::commands::invoke_and_wait(app::commands::program_commands(), app::managed_state(),
                                       base::Runtime::shared(), command, std::move(args));
    std::printf("%s\n", answer.text().c_str());
    std::fflush(nullptr);
    app::close_databases(**state);
    // The start-up scan and the engine may still run: leave without tearing anything down.
    std::_Exit(answer.ok ? 0 : 1);
}
