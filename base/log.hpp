#pragma once

// Structured logging for the whole process.
//
// Call sites use the KLOG_* macros with a target (the module path of the logging code, for example
// "kestu_engine::engine"), an optional list of fields and a compile-time checked format string.
// One process-wide subscriber decides what is kept: its filter first, then the console, then any
// extra layers (the diagnostic capture, for instance), all seeing exactly the same records.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace kestu::log {

// From the most to the least verbose; the numbers order the levels.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view level_name(Level level);

struct Field {
    std::string name;
    std::string value;
    bool quoted;  // text fields are shown as name="value", everything else as name=value

    bool operator==(const Field&) const = default;
};
using Fields = std::vector<Field>;

// A text field; the text is kept as it is (no escaping).
Field str(std::string_view name, std::string_view text);

// A field holding the display form of `value` ("{}" through fmt).
template <class T>
Field val(std::string_view name, const T& value) {
    return Field{std::string(name), fmt::format("{}", value), false};
}

// One log record. The views point into the caller's data: a layer that keeps a record must copy
// them.
struct Record {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string_view target;
    std::string_view file;  // "" when unknown
    std::uint32_t line;     // 0 when unknown
    std::string message;
    Fields fields;
};

// Level directives, comma separated:
//   level          every target at that level ("trace" ... "error", or "off"; any case)
//   target=level   targets starting with `target` at that level
//   target         targets starting with `target`, at trace
// For a record the directive with the longest matching target decides (a bare level has the empty
// target); a record that no directive matches is rejected. A later directive for the same target
// replaces an earlier one.
class Filter {
  public:
    static std::expected<Filter, std::string> parse(std::string_view comma_separated);

    // The value of the filter variable. Unset, empty, not valid UTF-8 or holding any directive that
    // does not parse: the whole value is discarded and the filter is exactly "info", silently.
    static Filter from_env(const char* value);

    // Adds a directive, or replaces the one for the same target. nullopt switches the target off.
    void set(std::string_view target, std::optional<Level> level);

    bool enabled(Level level, std::string_view target) const;

    // The most verbose level any directive lets through; nullopt when everything is off.
    std::optional<Level> max_level() const;

  private:
    struct Directive {
        std::string target;
        std::optional<Level> level;  // nullopt: off
    };

    Filter() = default;

    // Longest target first, so the first directive that matches is the most specific one.
    std::vector<Directive> directives_;
};

// The audio tag reader's MPEG stream-properties messages are too chatty below errors.
inline constexpr std::string_view kTagReaderMpegTarget = "taglib::mpeg::properties";

// Receives every record that passed the subscriber's filter, from any thread at once.
class Layer {
  public:
    virtual ~Layer() = default;
    virtual void on_record(const Record& record) = 0;
};

struct ConsoleOptions {
    bool color = true;        // ANSI colour on the level, decided once when the subscriber is built
    std::FILE* out = stdout;  // not owned; nullptr leaves the console out
};

// The colour decision from the NO_COLOR variable: off when it is set to a non-empty value.
bool color_from_env(const char* no_color);

class Subscriber {
  public:
    Subscriber(Filter filter, ConsoleOptions console);
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // Set-up only: add every layer before the subscriber is installed or shared with other threads.
    void add_layer(std::shared_ptr<Layer> layer);

    bool enabled(Level level, std::string_view target) const;
    std::optional<Level> max_level() const;

    // Applies the filter, then hands the record to the console and to each layer in order.
    void dispatch(const Record& record);

  private:
    Filter filter_;
    std::shared_ptr<spdlog::logger> console_;
    std::vector<std::shared_ptr<Layer>> layers_;
};

// The process's subscriber: the filter from KESTU_LOG plus the tag-reader directive, the console
// on standard output, coloured unless NO_COLOR says otherwise.
std::shared_ptr<Subscriber> default_subscriber();

// Makes `subscriber` the process-wide one. Only once per process: a second call fails with
// "failed to set global default subscriber".
std::expected<void, std::string> install(std::shared_ptr<Subscriber> subscriber);

namespace detail {

// Level::Error + 1: nothing passes (no subscriber, or every directive off).
inline constexpr std::uint8_t kNothingEnabled = 5;

// The most verbose level the current subscriber can let through.
inline constinit std::atomic<std::uint8_t> max_enabled_level{kNothingEnabled};

bool subscriber_enabled(Level level, std::string_view target);

void submit(std::chrono::system_clock::time_point time, Level level, std::string_view target,
            std::string_view file, std::uint32_t line, fmt::string_view format,
            fmt::format_args args, Fields fields);

}  // namespace detail

// The call-site check: a record below every directive's level costs one atomic load.
inline bool enabled(Level level, std::string_view target) {
    if (static_cast<std::uint8_t>(level) <
        detail::max_enabled_level.load(std::memory_order_relaxed)) {
        return false;
    }
    return detail::subscriber_enabled(level, target);
}

// Hands a finished record to the current subscriber (which filters it); nothing without one.
void dispatch(Record&& record);

// The console line without its line feed: UTC time to the microsecond, the level right-aligned in
// five columns (coloured when `color`), the target, ": ", the message and the fields.
std::string format_console_line(const Record& record, bool color);

namespace detail {

template <class... Args>
void emit(Level level, std::string_view target, const char* file, std::uint32_t line, Fields fields,
          fmt::format_string<Args...> format, Args&&... args) {
    const auto time = std::chrono::system_clock::now();
    submit(time, level, target, file, line, fmt::string_view(format),
           fmt::make_format_args(args...), std::move(fields));
}

template <class... Args>
void emit(Level level, std::string_view target, const char* file, std::uint32_t line,
          fmt::format_string<Args...> format, Args&&... args) {
    const auto time = std::chrono::system_clock::now();
    submit(time, level, target, file, line, fmt::string_view(format),
           fmt::make_format_args(args...), Fields{});
}

}  // namespace detail
}  // namespace kestu::log

// The arguments are evaluated and formatted only when the record passes the filter.
#define KLOG_AT_(level, target, ...)                                                               \
    do {                                                                                           \
        const ::std::string_view kestu_log_target_ = (target);                                     \
        if (::kestu::log::enabled(level, kestu_log_target_)) {                                     \
            ::kestu::log::detail::emit(level, kestu_log_target_, __FILE__, __LINE__, __VA_ARGS__); \
        }                                                                                          \
    } while (0)

#define KLOG_TRACE(target, ...) KLOG_AT_(::kestu::log::Level::Trace, target, __VA_ARGS__)
#define KLOG_DEBUG(target, ...) KLOG_AT_(::kestu::log::Level::Debug, target, __VA_ARGS__)
#define KLOG_INFO(target, ...) KLOG_AT_(::kestu::log::Level::Info, target, __VA_ARGS__)
#define KLOG_WARN(target, ...) KLOG_AT_(::kestu::log::Level::Warn, target, __VA_ARGS__)
#define KLOG_ERROR(target, ...) KLOG_AT_(::kestu::log::Level::Error, target, __VA_ARGS__)
