/*
 * Tests logging from the filter text to the finished line: a Filter decides by level and target, a
 * Subscriber hands what passes to a console stream and to its layers, and the KLOG macros go to
 * whichever subscriber is current. Records for the formatting tests are built by hand with a fixed
 * time, so whole lines can be compared. Captures become the current subscriber for a scope.
 * Because the current subscriber is shared by the whole process, and some tests expect to find
 * none, a test here must not leave one installed.
 */
#include "base/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log_testing.hpp"

namespace kestu::log {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// 2025-01-02T12:00:00.5Z
constexpr auto kNoonSecondDay = std::chrono::system_clock::time_point{
    std::chrono::sys_days{std::chrono::year{2025} / std::chrono::January / 2} + 12h + 500ms};

// The fixed time shows up as 12:00:00.500000Z in the expected lines. The file and line can stay
// blank because the console layout prints neither.
Record make_record(Level level, std::string_view target, std::string message, Fields fields = {}) {
    return Record{.time = kNoonSecondDay,
                  .level = level,
                  .target = target,
                  .file = "",
                  .line = 0,
                  .message = std::move(message),
                  .fields = std::move(fields)};
}

// A FILE* that writes to memory, for the console.
class MemoryFile {
  public:
    // open_memstream keeps the addresses of buffer_ and size_ and updates both later, so the
    // object must stay where it was built. file_ is declared last so that the two are initialized
    // before the stream gets their addresses.
    MemoryFile() : file_(open_memstream(&buffer_, &size_)) {}
    ~MemoryFile() {
        // Closing comes first because it may still flush into the buffer and update buffer_; after
        // that the memory is the caller's to free.
        std::fclose(file_);
        std::free(buffer_);
    }
    std::FILE* get() const { return file_; }
    std::string text() {
        // buffer_ and size_ are current only after a flush, and the next write may move the
        // buffer, so the text is returned as a copy.
        std::fflush(file_);
        return std::string(buffer_, size_);
    }

  private:
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

// Stores records as console lines without colour, which makes them directly comparable with the
// console's own output. The mutex is needed because several threads may dispatch to one layer at
// once.
class CollectingLayer final : public Layer {
  public:
    void on_record(const Record& record) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(format_console_line(record, false));
    }
    std::vector<std::string> lines() const {
        // The copy is made under the lock, so records that arrive later do not change what the
        // caller holds.
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Splits without an empty last entry: "a\nb\n" gives "a" and "b", since start then equals the size
// and the loop ends. If the last line has no newline, find returns npos and substr takes the rest.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

struct Probe {
    Level level;
    const char* target;
    bool enabled;
};

// A null value stands for an unset variable, and an empty max_level for a filter that lets nothing
// through.
struct EnvCase {
    const char* name;
    const char* value;
    std::optional<Level> max_level;
    std::vector<Probe> probes;
};

// from_env has no way to report an error: one bad item discards the whole value and the result is
// plain info. In "debug,kestu core=info" the debug part is valid, yet Debug stays off.
TEST(LogFilter, FromEnvironmentValue) {
    // For kestu_engine::engine::x the bare info, kestu_engine=trace and kestu_engine::engine=warn
    // all apply; the longest target decides, so Warn passes. The overlong case is split into two
    // literals because the d of "debug" is a hex digit and would be read as part of the escape
    // before it.
    const std::vector<EnvCase> cases = {
        {"unset",
         nullptr,
         Level::Info,
         {{Level::Info, "kestu_app_lib", true},
          {Level::Error, "anything", true},
          {Level::Debug, "kestu_app_lib", false}}},
        {"empty", "", Level::Info, {{Level::Info, "x", true}, {Level::Debug, "x", false}}},
        {"bare level",
         "debug",
         Level::Debug,
         {{Level::Debug, "kestu_engine", true}, {Level::Trace, "kestu_engine", false}}},
        {"level names in any case", "DeBuG", Level::Debug, {{Level::Debug, "x", true}}},
        {"target and default",
         "kestu_engine=debug,info",
         Level::Debug,
         {{Level::Debug, "kestu_engine::engine", true},
          {Level::Debug, "kestu_core", false},
          {Level::Info, "kestu_core", true}}},
        {"bad level after good items",
         "kestu_engine=debug,kestu_core=loud",
         Level::Info,
         {{Level::Debug, "kestu_engine", false}, {Level::Info, "kestu_engine", true}}},
        {"bad target", "debug,kestu core=info", Level::Info, {{Level::Debug, "x", false}}},
        {"empty level", "debug,kestu_core=", Level::Info, {{Level::Debug, "x", false}}},
        {"longest prefix wins",
         "info,kestu_engine=trace,kestu_engine::engine=warn",
         Level::Trace,
         {{Level::Trace, "kestu_engine::queue", true},
          {Level::Info, "kestu_engine::engine", false},
          {Level::Warn, "kestu_engine::engine::x", true},
          {Level::Debug, "kestu_core", false}}},
        {"off", "off", std::nullopt, {{Level::Error, "x", false}}},
        {"one target off",
         "warn,kestu_remote=off",
         Level::Warn,
         {{Level::Error, "kestu_remote::server", false}, {Level::Warn, "kestu_core", true}}},
        {"bare target is trace, nothing else matches",
         "kestu_library",
         Level::Trace,
         {{Level::Trace, "kestu_library::scanner", true}, {Level::Error, "kestu_core", false}}},
        {"later directive replaces", "trace,warn", Level::Warn, {{Level::Info, "x", false}}},
        {"spaces around items",
         " debug , kestu_core = error ,",
         Level::Debug,
         {{Level::Debug, "x", true}, {Level::Warn, "kestu_core", false}}},
        {"invalid byte", "debug\xff", Level::Info, {{Level::Debug, "x", false}}},
        {"truncated sequence", "debug,x=trace\xc3", Level::Info, {{Level::Debug, "x", false}}},
        {"overlong form",
         "\xc0\xaf"
         "debug",
         Level::Info,
         {{Level::Debug, "x", false}}},
        {"encoded surrogate", "debug\xed\xa0\x80", Level::Info, {{Level::Debug, "x", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto filter = Filter::from_env(c.value);
        // This is the most verbose level of the directives, not the default:
        // "kestu_engine=debug,info" gives Debug although other targets stop at Info.
        EXPECT_EQ(filter.max_level(), c.max_level);
        for (const auto& probe : c.probes) {
            EXPECT_EQ(filter.enabled(probe.level, probe.target), probe.enabled)
                << level_name(probe.level) << " " << probe.target;
        }
    }
}

TEST(LogFilter, ParseNamesTheBadDirective) {
    const auto filter = Filter::parse("info,kestu_core=loud");
    ASSERT_FALSE(filter);
    EXPECT_THAT(filter.error(), HasSubstr("\"kestu_core=loud\""));
    EXPECT_THAT(filter.error(), HasSubstr("unknown level \"loud\""));

    // Unlike from_env, which turns an empty value into info, parse accepts empty text as a valid
    // filter that enables nothing.
    const auto empty = Filter::parse("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->max_level(), std::nullopt);
    EXPECT_FALSE(empty->enabled(Level::Error, "x"));
}

// The variable asks for trace on the tag reader's target, and the later set must win. That
// max_level falls to Debug shows the trace directive was replaced, not merely outranked.
TEST(LogFilter, TagReaderDirectiveOverridesTheVariable) {
    auto filter = Filter::from_env("debug,taglib::mpeg::properties=trace");
    filter.set(kTagReaderMpegTarget, Level::Error);
    EXPECT_TRUE(filter.enabled(Level::Debug, "kestu_library::metadata"));
    EXPECT_FALSE(filter.enabled(Level::Warn, kTagReaderMpegTarget));
    EXPECT_TRUE(filter.enabled(Level::Error, kTagReaderMpegTarget));
    EXPECT_EQ(filter.max_level(), Level::Debug);
}

TEST(LogFilter, DefaultSubscriberReadsTheEnvironment) {
    const char* saved = std::getenv("KESTU_LOG");
    // Copied at once, because the pointer from getenv may not survive the setenv and unsetenv
    // calls below.
    const std::optional<std::string> previous =
        saved ? std::optional<std::string>(saved) : std::nullopt;

    ::unsetenv("KESTU_LOG");
    // The variable is read during this call, so a new subscriber has to be built after it changes.
    auto unset = default_subscriber();
    EXPECT_TRUE(unset->enabled(Level::Info, "kestu_app_lib"));
    EXPECT_FALSE(unset->enabled(Level::Debug, "kestu_app_lib"));
    EXPECT_FALSE(unset->enabled(Level::Warn, kTagReaderMpegTarget));
    EXPECT_TRUE(unset->enabled(Level::Error, kTagReaderMpegTarget));

    ::setenv("KESTU_LOG", "debug", 1);
    auto debug = default_subscriber();
    EXPECT_TRUE(debug->enabled(Level::Debug, "kestu_app_lib"));
    // A bare debug in the variable does not lift the Error limit on the tag reader's target.
    EXPECT_FALSE(debug->enabled(Level::Warn, kTagReaderMpegTarget));
    EXPECT_TRUE(debug->enabled(Level::Error, kTagReaderMpegTarget));

    // Puts back the exact earlier state, so that a variable that was unset does not end up set to
    // an empty value.
    if (previous) {
        ::setenv("KESTU_LOG", previous->c_str(), 1);
    } else {
        ::unsetenv("KESTU_LOG");
    }
}

// An empty value counts as unset. Any other text turns colour off whatever it says, so "0" does
// too.
TEST(LogConsole, ColorFromNoColor) {
    EXPECT_TRUE(color_from_env(nullptr));
    EXPECT_TRUE(color_from_env(""));
    EXPECT_FALSE(color_from_env("1"));
    EXPECT_FALSE(color_from_env("0"));
}

TEST(LogConsole, LineLayout) {
    // A str field is printed in quotes and a val field bare. Quotes inside the text are not
    // escaped, so a "b" appears as "a "b"".
    const auto record = make_record(Level::Info, "kestu_app_lib", "Loaded",
                                    {val("count", 3), str("name", "a \"b\""), val("ok", true)});
    EXPECT_EQ(format_console_line(record, false),
              "2025-01-02T12:00:00.500000Z  INFO kestu_app_lib: Loaded count=3 name=\"a \"b\"\" "
              "ok=true");
    // The colour codes wrap the level name but not the padding before it.
    EXPECT_EQ(format_console_line(record, true),
              "2025-01-02T12:00:00.500000Z  \033[32mINFO\033[m kestu_app_lib: Loaded count=3 "
              "name=\"a \"b\"\" ok=true");

    // Level names are right-aligned to five characters, so the targets line up.
    const std::vector<std::pair<Level, std::string_view>> columns = {
        {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
        {Level::Warn, " WARN"},  {Level::Error, "ERROR"},
    };
    for (const auto& [level, column] : columns) {
        EXPECT_EQ(format_console_line(make_record(level, "t", "m"), false),
                  fmt::format("2025-01-02T12:00:00.500000Z {} t: m", column));
    }

    // An empty message still keeps its separators, which leaves two spaces before the first field.
    EXPECT_EQ(format_console_line(make_record(Level::Warn, "t", "", {val("n", 1)}), false),
              "2025-01-02T12:00:00.500000Z  WARN t:  n=1");
}

TEST(LogConsole, WritesColourOnlyWhenAsked) {
    const auto record = make_record(Level::Error, "kestu_engine", "Device lost", {val("code", -5)});
    for (const bool color : {true, false}) {
        SCOPED_TRACE(color);
        MemoryFile out;
        {
            // Colour follows the option and not the kind of stream: with color set, the escape
            // codes are written even to memory. Dereferencing the parse result relies on the
            // directives being valid.
            Subscriber subscriber(*Filter::parse("info"),
                                  ConsoleOptions{.color = color, .out = out.get()});
            subscriber.dispatch(record);
        }
        const auto text = out.text();
        EXPECT_EQ(text, format_console_line(record, color) + "\n");
        if (color) {
            EXPECT_THAT(text, HasSubstr("\033[31mERROR\033[m"));
        } else {
            EXPECT_THAT(text, Not(HasSubstr("\033")));
        }
    }
}

TEST(LogSubscriber, ConsoleAndLayersSeeTheSameRecords) {
    // Declared before the subscriber so that it is destroyed after it, as the subscriber writes
    // through this stream's pointer.
    MemoryFile out;
    Subscriber subscriber(*Filter::parse("info,kestu_engine=debug,kestu_remote=off"),
                          ConsoleOptions{.color = false, .out = out.get()});
    auto first = std::make_shared<CollectingLayer>();
    auto second = std::make_shared<CollectingLayer>();
    subscriber.add_layer(first);
    subscriber.add_layer(second);

    const std::vector<Record> records = {
        make_record(Level::Debug, "kestu_engine::engine", "kept: engine debug"),
        make_record(Level::Debug, "kestu_core", "dropped: core debug"),
        make_record(Level::Info, "kestu_core", "kept: core info"),
        make_record(Level::Error, "kestu_remote::server", "dropped: remote off"),
        make_record(Level::Trace, "kestu_engine", "dropped: engine trace"),
        make_record(Level::Warn, "kestu_library", "kept: library warn", {str("path", "/a")}),
    };
    std::vector<std::string> expected;
    for (const auto& record : records) {
        subscriber.dispatch(record);
        // The start of the message says what the filter should do with the record, so a new entry
        // in the list needs no second table. Here three of the six are kept.
        if (record.message.starts_with("kept")) {
            expected.push_back(format_console_line(record, false));
        }
    }
    EXPECT_EQ(split_lines(out.text()), expected);
    EXPECT_EQ(first->lines(), expected);
    EXPECT_EQ(second->lines(), expected);
}

// The process-wide slot can be filled once; the checks run in a child process so that the
// installed subscriber does not outlive this test.
void check_install_once() {
    // _Exit ends the child at once without running destructors or exit handlers; the nonzero code
    // makes the parent's EXPECT_EXIT fail.
    auto fail = [](const char* what) {
        std::fprintf(stderr, "%s\n", what);
        std::_Exit(1);
    };
    // This has to come before the first install, while the slot is still empty.
    if (enabled(Level::Error, "kestu_app_lib")) {
        fail("enabled without a subscriber");
    }
    auto quiet = [](const char* directives) {
        return std::make_shared<Subscriber>(*Filter::parse(directives),
                                            ConsoleOptions{.color = false, .out = nullptr});
    };
    if (!install(quiet("warn"))) {
        fail("first install failed");
    }
    const auto second = install(quiet("trace"));
    if (second || second.error() != "failed to set global default subscriber") {
        fail("second install did not fail as expected");
    }
    // Info is off and Warn is on, so the first filter, "warn", is in effect and the refused
    // "trace" one changed nothing.
    if (enabled(Level::Info, "x") || !enabled(Level::Warn, "x")) {
        fail("installed filter not in effect");
    }
    {
        // The capture takes the place of the installed subscriber, whose "warn" filter would drop
        // this debug record. The inner scope ends it before the next check, which expects the
        // installed filter back.
        testing::Capture capture("debug");
        KLOG_DEBUG("x", "while capturing");
        if (!capture.contains("while capturing")) {
            fail("capture over the installed subscriber saw nothing");
        }
    }
    if (enabled(Level::Debug, "x") || !enabled(Level::Warn, "x")) {
        fail("installed filter not restored after the capture");
    }
    std::fprintf(stderr, "install checks passed\n");
    std::_Exit(0);
}

// GoogleTest runs suites whose names end in DeathTest before the others, which here means before
// the concurrency tests start their threads.
TEST(LogInstallDeathTest, SecondInstallFails) {
    EXPECT_EXIT(check_install_once(), ::testing::ExitedWithCode(0), "install checks passed");
}

TEST(LogMacros, ArgumentsAreEvaluatedOnlyWhenEnabled) {
    testing::Capture capture("info");
    int evaluations = 0;
    // Counts its own calls, so a disabled macro that still evaluated its fields or format
    // arguments would show up as a nonzero total.
    auto count = [&] { return ++evaluations; };

    KLOG_DEBUG("kestu_core", "hidden {}", count());
    KLOG_DEBUG("kestu_core", Fields{val("n", count())}, "hidden");
    EXPECT_EQ(evaluations, 0);
    EXPECT_TRUE(capture.records().empty());

    // A call over two lines: g++ names its first line, Clang its last.
    const int line = __LINE__ + 1;
    KLOG_WARN("kestu_core::buffer", Fields{val("n", count()), str("path", "/m")}, "shown {}",
              count());
    EXPECT_EQ(evaluations, 2);

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_EQ(records[0].target, "kestu_core::buffer");
    EXPECT_EQ(records[0].file, "base/tests/log_test.cpp");
    EXPECT_THAT(records[0].line, ::testing::AnyOf(static_cast<std::uint32_t>(line),
                                                  static_cast<std::uint32_t>(line + 1)));
    // The two count() calls may run in either order, so the message can carry 1 or 2; the total of
    // 2 above shows that both ran exactly once.
    EXPECT_THAT(records[0].message, ::testing::MatchesRegex("shown [12]"));
    EXPECT_EQ(records[0].fields.size(), 2u);
    EXPECT_EQ(records[0].fields[1], (Field{"path", "/m", true}));
    EXPECT_TRUE(capture.contains("shown"));
    EXPECT_FALSE(capture.contains("hidden"));
}

TEST(LogMacros, NothingWithoutASubscriberAndCaptureRestores) {
    {
        // Without a directive the capture takes records down to Trace.
        testing::Capture capture;
        EXPECT_TRUE(enabled(Level::Trace, "anything"));
    }
    // This test process installs nothing, so the slot is empty again.
    EXPECT_FALSE(enabled(Level::Error, "anything"));
    // There is nowhere to look for this record; the call just has to return.
    KLOG_ERROR("anything", "goes nowhere");
}

TEST(LogConcurrency, ManyThreadsLogThroughOneSubscriber) {
    constexpr int kThreads = 8;
    constexpr int kRecordsEach = 300;

    MemoryFile out;
    auto layer = std::make_shared<CollectingLayer>();
    {
        Subscriber subscriber(*Filter::parse("info"),
                              ConsoleOptions{.color = true, .out = out.get()});
        subscriber.add_layer(layer);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&subscriber, t] {
                for (int i = 0; i < kRecordsEach; ++i) {
                    // Odd i gives Info and even i gives Debug, which the filter drops. That leaves
                    // 150 records per thread, or 8 * 300 / 2 = 1200 lines.
                    subscriber.dispatch(make_record(i % 2 ? Level::Info : Level::Debug,
                                                    "kestu_engine",
                                                    fmt::format("direct {} {}", t, i)));
                }
            });
        }
        // The threads use the subscriber by reference, so they must finish before its scope
        // closes.
        for (auto& thread : threads) {
            thread.join();
        }
    }
    EXPECT_EQ(split_lines(out.text()).size(), kThreads * kRecordsEach / 2u);
    EXPECT_EQ(layer->lines().size(), kThreads * kRecordsEach / 2u);

    testing::Capture capture("info");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRecordsEach; ++i) {
                KLOG_INFO("kestu_engine", Fields{val("thread", t), val("seq", i)}, "through macro");
                KLOG_DEBUG("kestu_engine", "filtered out");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto records = capture.records();
    // The Debug calls are filtered out, leaving 8 * 300 = 2400 records. An assertion stops here
    // because the loop below relies on complete data.
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kRecordsEach));
    // Each thread's records arrive whole and in the order that thread logged them.
    std::map<std::string, int> next_seq;
    for (const auto& record : records) {
        ASSERT_EQ(record.fields.size(), 2u);
        // A thread seen for the first time gets 0 from the map, so its first record must carry seq
        // 0, the next 1, and so on. Records of different threads may be mixed freely.
        auto& expected = next_seq[record.fields[0].value];
        EXPECT_EQ(record.fields[1].value, std::to_string(expected));
        ++expected;
    }
    EXPECT_EQ(next_seq.size(), static_cast<std::size_t>(kThreads));
}

// Tests push and drop captures while the engine's threads log; the slot that holds the current
// subscriber must hand each record to a whole subscriber, and ThreadSanitizer must see the
// hand-over ordered.
TEST(LogConcurrency, CapturesComeAndGoWhileOtherThreadsLog) {
    constexpr int kLoggers = 4;
    constexpr int kCaptures = 200;

    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < kLoggers; ++t) {
        loggers.emplace_back([&stop] {
            // Relaxed order is enough, as the flag merely ends the loop and passes no other data.
            while (!stop.load(std::memory_order_relaxed)) {
                // The current subscriber may change between this check and the macro, which is the
                // overlap the test wants to provoke.
                if (enabled(Level::Info, "kestu_engine")) {
                    KLOG_INFO("kestu_engine", "while captures change");
                }
            }
        });
    }
    std::size_t seen = 0;
    for (int i = 0; i < kCaptures; ++i) {
        testing::Capture outer("info");
        {
            testing::Capture inner("warn");
            // The inner capture replaces the outer one instead of adding to it, so Info is off
            // even though the outer would accept it.
            EXPECT_FALSE(enabled(Level::Info, "kestu_engine"));
        }
        // With the inner capture gone the outer one is current again and must receive this record.
        KLOG_INFO("kestu_engine", "from the main thread");
        EXPECT_TRUE(outer.contains("from the main thread"));
        seen += outer.records().size();
    }
    stop = true;
    for (auto& logger : loggers) {
        logger.join();
    }
    // The outer captures may also hold records from the logger threads, so 200 passes give at
    // least 200 records and no exact number.
    EXPECT_GE(seen, static_cast<std::size_t>(kCaptures));
    EXPECT_FALSE(enabled(Level::Error, "kestu_engine"));
}

}  // namespace
}  // namespace kestu::log
