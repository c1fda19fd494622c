/*
 * Filters log records and delivers them to the console and to layers. A call site first compares
 * its level with the atomic max_enabled_level; subscriber_enabled then asks the current
 * subscriber's filter, and submit formats the message and dispatches it. install, push_subscriber
 * and remove_subscriber change the global slots under one mutex and finish with publish, which
 * derives the subscriber in effect and the atomic level from them. Dispatch walks the layers
 * without a lock, so they must all be added before a subscriber is installed or pushed.
 */
#include "base/log.hpp"

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/log_testing.hpp"
#include "base/text.hpp"

namespace kestu::log {
namespace {

// Indexed by the number of a Level, and parse_level turns an index back into a Level, so the order
// must follow the enum.
constexpr std::array<std::string_view, 5> kLevelNames = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};

// The console's level colours. The sink is given the same codes, and closes the coloured range
// with kColorReset, so format_console_line shows exactly what the console writes.
constexpr std::array<std::string_view, 5> kLevelColors = {
    "\033[35m",  // trace: magenta
    "\033[34m",  // debug: blue
    "\033[32m",  // info: green
    "\033[33m",  // warn: yellow
    "\033[31m",  // error: red
};
constexpr std::string_view kColorReset = "\033[m";

// "YYYY-MM-DDTHH:MM:SS.ffffffZ", then a space, then the level right-aligned in five columns.
constexpr std::size_t kTimeWidth = 27;
constexpr std::size_t kLevelWidth = 5;
// 27 + 1 + 5 = 33, the offset just past the level. ConsoleLineFormatter finds the level by this
// offset alone, so it has to change together with the layout in format_console_line.
constexpr std::size_t kLevelEnd = kTimeWidth + 1 + kLevelWidth;

constexpr spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
    }
    return spdlog::level::err;
}

// The default folds spdlog's remaining levels, err among them, into Error.
constexpr Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return Level::Trace;
        case spdlog::level::debug:
            return Level::Debug;
        case spdlog::level::info:
            return Level::Info;
        case spdlog::level::warn:
            return Level::Warn;
        default:
            return Level::Error;
    }
}

// A level name, or "off" (stored as nullopt). False when `text` is neither.
bool parse_level(std::string_view text, std::optional<Level>& level) {
    // Tested apart from the names because "off" has no Level of its own. When nothing matches,
    // `level` is left untouched.
    if (base::equals_ignoring_ascii_case(text, "off")) {
        level = std::nullopt;
        return true;
    }
    for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
        if (base::equals_ignoring_ascii_case(text, kLevelNames[i])) {
            level = static_cast<Level>(i);
            return true;
        }
    }
    return false;
}

bool is_valid_target(std::string_view target) {
    // all_of is true for an empty range, hence the separate test for empty. Commas, blanks and '='
    // are excluded, as they delimit directives.
    return !target.empty() && std::ranges::all_of(target, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == ':' || c == '-' || c == '.';
    });
}

void append_utc_time(std::string& out, std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor rounds towards the past, also before 1970: one nanosecond before the epoch becomes
    // 23:59:59.999999 of the previous day, where truncation would give the epoch itself.
    const auto micros = floor<microseconds>(time);
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss clock{micros - day};
    // The zero padding gives 27 characters for years 0 to 9999, the width that kTimeWidth counts
    // on.
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                   static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                   static_cast<unsigned>(date.day()), clock.hours().count(),
                   clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

// The console's payload is the finished line; this formatter only marks the level for colouring.
class ConsoleLineFormatter final : public spdlog::formatter {
  public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        dest.append(msg.payload.begin(), msg.payload.end());
        if (msg.payload.size() >= kLevelEnd) {
            msg.color_range_end = kLevelEnd;
            // For INFO the range is 33 - 4 = 29 up to 33, so the padding before a short name stays
            // uncoloured. A payload shorter than 33 bytes gets no range.
            msg.color_range_start = kLevelEnd - level_name(from_spdlog(msg.level)).size();
        }
        dest.push_back('\n');
    }

    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<ConsoleLineFormatter>();
    }
};

// The subscriber in effect, read by every thread that logs. A lock of its own, held only to copy
// the pointer, rather than std::atomic<std::shared_ptr>: libstdc++ 12's load releases its internal
// lock with a relaxed store, which leaves a later store on another thread unordered with it.
class CurrentSubscriber {
  public:
    // Returns a copy of the pointer, so the subscriber stays alive while the caller uses it, even
    // if another thread replaces it meanwhile.
    std::shared_ptr<Subscriber> load() const {
        std::lock_guard lock(mutex_);
        return subscriber_;
    }

    void store(std::shared_ptr<Subscriber> next) {
        std::shared_ptr<Subscriber> previous;
        {
            std::lock_guard lock(mutex_);
            previous = std::exchange(subscriber_, std::move(next));
        }
        // A subscriber that was the last reference goes (and flushes its console) unlocked.
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<Subscriber> subscriber_;
};

// The installed subscriber, the test captures stacked over it, and the one in effect.
// Leaked on purpose: threads that are never joined may still log while the process exits.
struct GlobalSlots {
    // Guards `installed` and `overrides`. publish takes the lock inside `current` while this one
    // is held, so the order is this one first; logging threads take only the inner one.
    std::mutex mutex;
    std::shared_ptr<Subscriber> installed;
    std::vector<std::shared_ptr<Subscriber>> overrides;  // newest last
    CurrentSubscriber current;
};

GlobalSlots& slots() {
    // Built on first use, so code that logs during static initialisation finds it ready.
    static auto* const global = new GlobalSlots;
    return *global;
}

// With the slots' mutex held.
void publish(GlobalSlots& global) {
    // The newest capture wins over the installed subscriber; with neither, `next` is null and
    // logging is off.
    auto next = global.overrides.empty() ? global.installed : global.overrides.back();
    // The call site rejects levels numbered below this value. At 5 every level fails; with a most
    // verbose level of Info (2), Debug (1) is rejected there and Warn (3) goes on to the filter.
    std::uint8_t max_level = detail::kNothingEnabled;
    if (next) {
        if (const auto level = next->max_level()) {
            max_level = static_cast<std::uint8_t>(*level);
        }
    }
    global.current.store(std::move(next));
    // Only a shortcut: a thread that reads an old value may skip a record or make a needless
    // check, but the subscriber's own filter still has the last word, so relaxed order is enough.
    detail::max_enabled_level.store(max_level, std::memory_order_relaxed);
}

}  // namespace

std::string_view level_name(Level level) {
    const auto index = static_cast<std::size_t>(level);
    return index < kLevelNames.size() ? kLevelNames[index] : "?";
}

Field str(std::string_view name, std::string_view text) {
    return Field{std::string(name), std::string(text), true};
}

// Cuts the text at commas and feeds each item to set; the first bad item fails the whole text.
// "info, foo=debug,,bar" yields Info for the empty target, Debug for foo and Trace for bar.
std::expected<Filter, std::string> Filter::parse(std::string_view comma_separated) {
    Filter filter;
    std::size_t start = 0;
    // With `<=`, empty text or a trailing comma yields one last empty item, which is skipped;
    // `start` then becomes size + 1 and ends the loop.
    while (start <= comma_separated.size()) {
        auto end = comma_separated.find(',', start);
        if (end == std::string_view::npos) {
            end = comma_separated.size();
        }
        const auto item = base::trim_blanks(comma_separated.substr(start, end - start));
        start = end + 1;
        if (item.empty()) {
            continue;
        }
        auto fail = [&](std::string_view why) {
            return std::unexpected(fmt::format("invalid log directive \"{}\": {}", item, why));
        };
        // Only the first '=' separates, so "a=b=info" fails with the unknown level "b=info".
        const auto equals = item.find('=');
        if (equals == std::string_view::npos) {
            // Level names are tried before targets: a bare "warn" is a level, while "warn=trace"
            // names a target.
            if (std::optional<Level> level; parse_level(item, level)) {
                filter.set("", level);
            } else if (is_valid_target(item)) {
                filter.set(item, Level::Trace);
            } else {
                return fail("not a level or a target");
            }
            continue;
        }
        const auto target = base::trim_blanks(item.substr(0, equals));
        const auto level_text = base::trim_blanks(item.substr(equals + 1));
        if (!is_valid_target(target)) {
            return fail("not a target");
        }
        std::optional<Level> level;
        if (!parse_level(level_text, level)) {
            return fail(fmt::format("unknown level \"{}\"", level_text));
        }
        filter.set(target, level);
    }
    return filter;
}

Filter Filter::from_env(const char* value) {
    if (value != nullptr && base::is_valid_utf8(value)) {
        // Text such as "" or "," parses without error but holds no directive, and such a filter
        // would reject every record.
        if (auto parsed = parse(value); parsed && !parsed->directives_.empty()) {
            return std::move(*parsed);
        }
    }
    Filter info;
    info.set("", Level::Info);
    return info;
}

void Filter::set(std::string_view target, std::optional<Level> level) {
    const auto same = std::ranges::find(directives_, target, &Directive::target);
    if (same != directives_.end()) {
        same->level = level;
        return;
    }
    // Inserting before the first shorter target keeps the list longest first. The order among
    // equal lengths does not matter, since two different targets of one length cannot both be
    // prefixes of the same text.
    const auto position = std::ranges::find_if(
        directives_, [&](const Directive& d) { return d.target.size() < target.size(); });
    directives_.insert(position, Directive{std::string(target), level});
}

// The first match decides, even when it says no. With "info,net=error", a Warn record for
// "net::http" is rejected by net, although the bare level would pass it. The match is purely
// textual, so net also covers "network".
bool Filter::enabled(Level level, std::string_view target) const {
    for (const auto& directive : directives_) {
        if (target.starts_with(directive.target)) {
            return directive.level && level >= *directive.level;
        }
    }
    return false;
}

// The lowest level number over all directives, whatever their target: "info,net=trace" gives
// Trace, so Trace calls for other targets also reach the full filter.
std::optional<Level> Filter::max_level() const {
    std::optional<Level> most_verbose;
    for (const auto& directive : directives_) {
        if (directive.level && (!most_verbose || *directive.level < *most_verbose)) {
            most_verbose = directive.level;
        }
    }
    return most_verbose;
}

bool color_from_env(const char* no_color) {
    return no_color == nullptr || *no_color == '\0';
}

Subscriber::Subscriber(Filter filter, ConsoleOptions console) : filter_(std::move(filter)) {
    // Without a stream console_ stays null, which dispatch tests; the layers still receive
    // records.
    if (console.out == nullptr) {
        return;
    }
    using Sink = spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;
    auto sink = std::make_shared<Sink>(
        console.out, console.color ? spdlog::color_mode::always : spdlog::color_mode::never);
    sink->set_formatter(std::make_unique<ConsoleLineFormatter>());
    for (std::size_t i = 0; i < kLevelColors.size(); ++i) {
        sink->set_color(to_spdlog(static_cast<Level>(i)), kLevelColors[i]);
    }
    console_ = std::make_shared<spdlog::logger>("kestu", std::move(sink));
    // A new spdlog logger starts at info and would drop Trace and Debug records.
    console_->set_level(spdlog::level::trace);  // the filter has already decided
}

Subscriber::~Subscriber() = default;

void Subscriber::add_layer(std::shared_ptr<Layer> layer) {
    // Null layers are dropped here, so dispatch can call each one without a test.
    if (layer) {
        layers_.push_back(std::move(layer));
    }
}

bool Subscriber::enabled(Level level, std::string_view target) const {
    return filter_.enabled(level, target);
}

std::optional<Level> Subscriber::max_level() const {
    return filter_.max_level();
}

void Subscriber::dispatch(const Record& record) {
    // Needed for records handed straight to log::dispatch, which have passed no check yet.
    if (!filter_.enabled(record.level, record.target)) {
        return;
    }
    // A log call must never throw into its caller, which may be a C callback or a thread's top.
    if (console_) {
        try {
            // Plain text, because the sink adds the colour codes itself from the range that
            // ConsoleLineFormatter marks; codes in the line would shift that range.
            const auto line = format_console_line(record, false);
            console_->log(record.time, spdlog::source_loc{}, to_spdlog(record.level),
                          spdlog::string_view_t(line.data(), line.size()));
        } catch (...) {
        }
    }
    for (const auto& layer : layers_) {
        // One try per layer, so a layer that throws does not keep the record from the next ones.
        try {
            layer->on_record(record);
        } catch (...) {
        }
    }
}

std::shared_ptr<Subscriber> default_subscriber() {
    auto filter = Filter::from_env(std::getenv("KESTU_LOG"));
    // Set after parsing, so it replaces a KESTU_LOG directive for exactly this target. A longer
    // target given there still wins, and errors from this one pass even under "off".
    filter.set(kTagReaderMpegTarget, Level::Error);
    return std::make_shared<Subscriber>(
        std::move(filter),
        ConsoleOptions{.color = color_from_env(std::getenv("NO_COLOR")), .out = stdout});
}

std::expected<void, std::string> install(std::shared_ptr<Subscriber> subscriber) {
    auto& global = slots();
    std::lock_guard lock(global.mutex);
    // A null subscriber gets the same error as a second install.
    if (!subscriber || global.installed) {
        return std::unexpected(std::string("failed to set global default subscriber"));
    }
    global.installed = std::move(subscriber);
    // If a capture is active it stays in effect, and the installed subscriber takes over once the
    // captures are gone.
    publish(global);
    return {};
}

void dispatch(Record&& record) {
    if (const auto subscriber = slots().current.load()) {
        subscriber->dispatch(record);
    }
}

std::string format_console_line(const Record& record, bool color) {
    std::string line;
    line.reserve(kLevelEnd + record.target.size() + record.message.size() + 32);
    append_utc_time(line, record.time);
    line += ' ';
    const auto name = level_name(record.level);
    // The padding comes before the colour code. INFO gets one blank, and min keeps the unsigned
    // subtraction from wrapping should a name exceed five characters.
    line.append(kLevelWidth - std::min(name.size(), kLevelWidth), ' ');
    if (color) {
        line += kLevelColors[static_cast<std::size_t>(record.level) % kLevelColors.size()];
    }
    line += name;
    if (color) {
        line += kColorReset;
    }
    line += ' ';
    line += record.target;
    line += ": ";
    line += record.message;
    for (const auto& field : record.fields) {
        line += ' ';
        line += field.name;
        line += '=';
        if (field.quoted) {
            line += '"';
        }
        line += field.value;
        if (field.quoted) {
            line += '"';
        }
    }
    return line;
}

namespace detail {

bool subscriber_enabled(Level level, std::string_view target) {
    const auto subscriber = slots().current.load();
    return subscriber && subscriber->enabled(level, target);
}

void submit(std::chrono::system_clock::time_point time, Level level, std::string_view target,
            std::string_view file, std::uint32_t line, fmt::string_view format,
            fmt::format_args args, Fields fields) {
    // Loaded once, so a record is filtered and delivered by one and the same subscriber.
    const auto subscriber = slots().current.load();
    // Checked again because the subscriber may have changed since the call site's test, and before
    // formatting, so a rejected record costs no vformat.
    if (!subscriber || !subscriber->enabled(level, target)) {
        return;
    }
    try {
        subscriber->dispatch(Record{.time = time,
                                    .level = level,
                                    .target = target,
                                    .file = file,
                                    .line = line,
                                    .message = fmt::vformat(format, args),
                                    .fields = std::move(fields)});
    } catch (...) {
        // Formatting ran out of memory or a value's formatter threw: the record is dropped.
    }
}

void push_subscriber(std::shared_ptr<Subscriber> subscriber) {
    auto& global = slots();
    std::lock_guard lock(global.mutex);
    global.overrides.push_back(std::move(subscriber));
    publish(global);
}

void remove_subscriber(const Subscriber* subscriber) {
    auto& global = slots();
    std::lock_guard lock(global.mutex);
    // Removed by address rather than popped, so captures may end in any order; if the newest one
    // remains, publish keeps it in effect.
    std::erase_if(global.overrides, [&](const auto& s) { return s.get() == subscriber; });
    publish(global);
}

}  // namespace detail
}  // namespace kestu::log
