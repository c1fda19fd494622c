#pragma once

// Test helper for every module: captures what the code under test logs.
//
//     kestu::log::testing::Capture capture;             // filter "trace"
//     run_the_code();
//     EXPECT_TRUE(capture.contains("Scan finished"));

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace kestu::log {
namespace detail {

// Stack a subscriber over the installed one, and take it off again. Only Capture uses these.
void push_subscriber(std::shared_ptr<Subscriber> subscriber);
void remove_subscriber(const Subscriber* subscriber);

}  // namespace detail

namespace testing {

// A record with its own copies of the target and the file.
struct CapturedRecord {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string target;
    std::string file;
    std::uint32_t line;
    std::string message;
    Fields fields;
};

// While alive, the process-wide subscriber is one with the given filter, no console, and a layer
// that keeps every record in memory. The previous subscriber is back once it is destroyed.
class Capture {
  public:
    // Throws std::invalid_argument for directives that do not parse (a fault in the test itself).
    explicit Capture(std::string_view directives = "trace");
    explicit Capture(Filter filter);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<CapturedRecord> records() const;

    // Whether any record's message holds `message_substring`.
    bool contains(std::string_view message_substring) const;

  private:
    class MemoryLayer;

    std::shared_ptr<MemoryLayer> layer_;
    std::shared_ptr<Subscriber> subscriber_;
};

}  // namespace testing
}  // namespace kestu::log
