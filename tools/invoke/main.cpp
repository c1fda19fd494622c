// kestu-invoke [--data-dir DIR] [--time] COMMAND [JSON-ARGS] [COMMAND [JSON-ARGS]]...
// kestu-invoke [--data-dir DIR] [--time] -        (one "COMMAND [JSON-ARGS]" per line on stdin)
//
// Runs the start-up against a data folder once (without the remote server, the start-up rescan
// of the libraries and the album, artist and folder caches; the folder watcher runs only for
// commands read from standard input, which may come for as long as it stays open), then invokes
// the desktop commands one after another in the same process, each waited for (also a task
// command), and prints each JSON answer or error on a line of its own. With --time, each command's own duration (from its
// invocation to its answer, the start-up not included) goes to standard error as
// "time COMMAND SECONDS". FFmpeg is loaded (and a folder found for it saved) only when a command
// needs it. Exits with status 1 when any command failed, 2 on bad usage.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/setup.hpp"
#include "base/log.hpp"
#include "decoder/ffmpeg/loader.hpp"
#include "tools/stderr_log.hpp"

namespace {

using namespace kestu;

// To standard error with status 2 after a mistake; asked for (--help), to standard output with 0.
int usage(std::FILE* to = stderr) {
    std::fprintf(to,
                 "usage: kestu-invoke [--data-dir DIR] [--time] COMMAND [JSON-ARGS] "
                 "[COMMAND [JSON-ARGS]]...\n"
                 "       kestu-invoke [--data-dir DIR] [--time] -   (one COMMAND [JSON-ARGS] "
                 "per line on standard input)\n");
    return to == stderr ? 2 : 0;
}

struct Invocation {
    std::string command;
    app::commands::Payload args;  // the parsed text, duplicate keys remembered
};

// A JSON argument is an object or an array; anything else on the command line is a command.
bool looks_like_json(std::string_view text) {
    const auto start = text.find_first_not_of(" \t\r\n");
    return start != std::string_view::npos && (text[start] == '{' || text[start] == '[');
}

std::optional<app::commands::Payload> parse_args(std::string_view text) {
    auto parsed = app::commands::Payload::parse(text);
    if (!parsed) {
        std::fprintf(stderr, "invalid JSON arguments: %s\n", parsed.error().text().c_str());
        return std::nullopt;
    }
    return std::move(*parsed);
}

// "COMMAND" or "COMMAND JSON" (split at the first blank); none for a blank line.
std::optional<std::string_view> split_line(std::string_view line, std::string_view& rest) {
    const auto start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    line.remove_prefix(start);
    const auto end = line.find_first_of(" \t\r");
    rest = end == std::string_view::npos ? std::string_view() : line.substr(end);
    return line.substr(0, end);
}

bool run_one(const Invocation& invocation, bool timed) {
    const auto started = std::chrono::steady_clock::now();
    const app::commands::Answer answer = app::commands::invoke_and_wait(
        app::commands::program_commands(), app::managed_state(), base::Runtime::shared(),
        invocation.command, invocation.args);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::printf("%s\n", answer.text().c_str());
    std::fflush(stdout);
    if (timed) {
        std::fprintf(stderr, "time %s %.6f\n", invocation.command.c_str(), took.count());
        std::fflush(stderr);
    }
    return answer.ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::filesystem::path> data_dir;
    bool timed = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--data-dir") {
            if (i + 1 >= argc)
                return usage();
            data_dir = argv[++i];
        } else if (arg == "--time") {
            timed = true;
        } else if (arg == "--help" || arg == "-h") {
            return usage(stdout);
        } else if (arg.starts_with('-') && arg != "-") {
            // No command begins with "-": an option we do not know must not start anything.
            return usage();
        } else {
            break;
        }
    }
    if (i >= argc)
        return usage();
    const bool from_stdin = std::string_view(argv[i]) == "-";
    if (from_stdin && i + 1 != argc)
        return usage();

    // Every argument is checked before anything starts.
    std::vector<Invocation> invocations;
    for (; !from_stdin && i < argc; ++i) {
        if (looks_like_json(argv[i])) {
            return usage();  // arguments without a command before them
        }
        Invocation invocation{argv[i]};
        if (i + 1 < argc && looks_like_json(argv[i + 1])) {
            auto args = parse_args(argv[++i]);
            if (!args)
                return 2;
            invocation.args = std::move(*args);
        }
        invocations.push_back(std::move(invocation));
    }

    if (!kestu::tools::install_stderr_log())
        return 1;
    // FFmpeg loads in the background only when a command needs it: loading its libraries
    // beside a scan slowed the scan by a quarter.
    decoder::ffmpeg::BackgroundLoadHold ffmpeg_held;
    auto [sender, receiver] = base::make_channel<std::string>(app::kCaptureChannelLines);
    app::SetupOptions options;
    options.data_dir = data_dir;
    options.start_remote_server = false;
    options.start_library_scan = false;
    options.start_folder_watcher = from_stdin;
    options.load_library_caches = false;
    auto state = app::setup_app(std::move(options), std::move(sender), std::move(receiver));
    if (!state) {
        std::fprintf(stderr, "%s\n", state.error().c_str());
        std::fflush(nullptr);
        std::_Exit(1);
    }

    bool all_ok = true;
    if (from_stdin) {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::string_view rest;
            const auto command = split_line(line, rest);
            if (!command)
                continue;
            Invocation invocation{std::string(*command)};
            if (rest.find_first_not_of(" \t\r") != std::string_view::npos) {
                auto args = parse_args(rest);
                if (!args) {
                    all_ok = false;
                    continue;
                }
                invocation.args = std::move(*args);
            }
            all_ok = run_one(invocation, timed) && all_ok;
        }
    } else {
        for (const Invocation& invocation : invocations)
            all_ok = run_one(invocation, timed) && all_ok;
    }
    std::fflush(nullptr);
    // No command needed FFmpeg: loading it now would only delay the exit.
    ffmpeg_held.call_off();
    app::close_databases(**state);
    // A watcher rescan and the engine may still run: leave without tearing anything down.
    std::_Exit(all_ok ? 0 : 1);
}
