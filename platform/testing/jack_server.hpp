#pragma once

// A private JACK server for tests: jackd on the dummy driver, under a name of its own, found
// through JACK_DEFAULT_SERVER by every client of the test process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/spawn.hpp"
#include "platform/audio/host.hpp"
#include "platform/testing/jack_listener.hpp"

namespace kestu::platform::testing {

inline std::string find_jackd() {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::filesystem::path candidate =
            std::filesystem::path(folders.substr(start, end - start)) / "jackd";
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        start = end + 1;
    }
    return {};
}

inline bool jack_host_reachable() {
    const auto hosts = audio::available_hosts();
    return std::find(hosts.begin(), hosts.end(), audio::HostId::Jack) != hosts.end();
}

// Set in the environment of a test program run against a JACK server that already runs.
inline constexpr const char* kJackServerGiven = "KESTU_TEST_JACK_SERVER_GIVEN";

// A test fixture holding a jackd of its own at `kRate` Hz with periods of `kPeriod` frames.
class JackServer : public ::testing::Test {
  protected:
    static constexpr std::uint32_t kRate = 48000;
    static constexpr std::uint32_t kPeriod = 1024;

    void SetUp() override {
        // A run inside a server someone else started (PipeWire's JACK server) only waits for it.
        if (std::getenv(kJackServerGiven) != nullptr) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!jack_host_reachable()) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no JACK server";
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return;
        }
        const std::string jackd = find_jackd();
        if (jackd.empty()) {
            GTEST_SKIP() << "jackd is not installed";
        }
        // Two dummy servers starting at once on one machine can fail each other's start-up
        // (CTest runs tests in parallel), so one test at a time holds one.
        lock_fd_ = ::open("/tmp/kestu-jack-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock_fd_, 0) << "could not open the test lock";
        ASSERT_EQ(::flock(lock_fd_, LOCK_EX), 0) << "could not take the test lock";
        name_ = "kestu-test-" + std::to_string(::getpid());
        ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        ::setenv("JACK_NO_START_SERVER", "1", 1);
        std::vector<std::string> args = {jackd, "-n",
                                         name_, "--no-realtime",
                                         "-d",  "dummy",
                                         "-r",  std::to_string(kRate),
                                         "-p",  std::to_string(kPeriod)};
        pid_ = base::testing::spawn(std::move(args), base::testing::Output::Discarded);
        ASSERT_GT(pid_, 0) << "could not start jackd";

        // The server is another process: poll for it, with a deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!jack_host_reachable()) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid_, &status, WNOHANG), 0) << "jackd ended early";
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "jackd did not come up";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    void TearDown() override {
        stop_server();
        if (lock_fd_ >= 0) {
            ::close(lock_fd_);
        }
    }

    void stop_server() {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::string name_;
    pid_t pid_ = -1;
    int lock_fd_ = -1;
};

}  // namespace kestu::platform::testing
