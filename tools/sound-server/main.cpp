// kestu-sound-server pipewire|pulseaudio [--rate R]
//
// Starts the private sound server of the audio tests (base/testing/sound_server.hpp): its own
// runtime folder and session bus and a null sink as the default output. Prints what a client
// needs to play into it, one KEY=VALUE line each, then "ready" (and the sink's name as
// SINK=...). SIGUSR1 kills the server's processes without warning, as a crash would. Stops the
// server when standard input closes or on SIGTERM/SIGINT. For the benchmarks in bench/, which run
// the servers' own players beside Kestu on it.
// Exit status: 0 stopped, 1 the server did not start, 2 bad arguments.

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/testing/sound_server.hpp"

namespace {

volatile std::sig_atomic_t stopping = 0;
volatile std::sig_atomic_t killing = 0;

void on_signal(int) {
    stopping = 1;
}

void on_kill(int) {
    killing = 1;
}

}  // namespace

int main(int argc, char** argv) {
    using kestu::base::testing::SoundServer;
    if (argc < 2) {
        std::fprintf(stderr, "usage: kestu-sound-server pipewire|pulseaudio [--rate R]\n");
        return 2;
    }
    const std::string_view kind = argv[1];
    if (kind != "pipewire" && kind != "pulseaudio") {
        std::fprintf(stderr, "kestu-sound-server: unknown server '%s'\n", argv[1]);
        return 2;
    }
    SoundServer::Options options;
    if (argc == 4 && std::string_view(argv[2]) == "--rate") {
        options.rate = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    } else if (argc != 2) {
        std::fprintf(stderr, "usage: kestu-sound-server pipewire|pulseaudio [--rate R]\n");
        return 2;
    }
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGUSR1, on_kill);

    auto server = SoundServer::start(
        kind == "pipewire" ? SoundServer::Kind::PipeWire : SoundServer::Kind::PulseAudio, options);
    if (!server) {
        std::fprintf(stderr, "kestu-sound-server: %s\n", server.error().c_str());
        return 1;
    }
    for (const auto& [key, value] : (*server)->client_environment()) {
        std::printf("%s=%s\n", key.c_str(), value.c_str());
    }
    std::printf("SINK=%s\nJACK_LIBRARY_DIR=%s\nready\n", (*server)->sink().c_str(),
                SoundServer::pipewire_jack_library_dir().c_str());
    std::fflush(stdout);

    pollfd in{STDIN_FILENO, POLLIN, 0};
    char scratch[256];
    while (!stopping) {
        if (killing) {
            killing = 0;
            (*server)->kill_server();
            std::printf("killed\n");
            std::fflush(stdout);
        }
        if (::poll(&in, 1, 20) > 0) {
            if (::read(STDIN_FILENO, scratch, sizeof scratch) <= 0) {
                break;
            }
        }
    }
    return 0;
}
