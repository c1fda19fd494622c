/*
 * Keeps what the process logs in memory while a Capture lives. The constructor pushes a subscriber
 * without a console, whose one layer stores the records, and the destructor takes it off again.
 * Because that subscriber is process-wide, records from other threads are captured too.
 */
#include "base/log_testing.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace kestu::log::testing {

class Capture::MemoryLayer final : public Layer {
  public:
    void on_record(const Record& record) override {
        // Copied before the lock is taken, so threads that log at once wait only for the append.
        CapturedRecord copy{.time = record.time,
                            .level = record.level,
                            .target = std::string(record.target),
                            .file = std::string(record.file),
                            .line = record.line,
                            .message = record.message,
                            .fields = record.fields};
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(copy));
    }

    std::vector<CapturedRecord> records() const {
        std::lock_guard lock(mutex_);
        // A copy, since other threads may append as soon as the lock is released.
        return records_;
    }

    bool contains(std::string_view message_substring) const {
        std::lock_guard lock(mutex_);
        return std::ranges::any_of(records_, [&](const CapturedRecord& record) {
            return record.message.find(message_substring) != std::string::npos;
        });
    }

  private:
    mutable std::mutex mutex_;
    std::vector<CapturedRecord> records_;
};

namespace {

Filter parse_or_throw(std::string_view directives) {
    auto filter = Filter::parse(directives);
    if (!filter) {
        throw std::invalid_argument(filter.error());
    }
    return std::move(*filter);
}

}  // namespace

Capture::Capture(std::string_view directives) : Capture(parse_or_throw(directives)) {}

Capture::Capture(Filter filter)
    : layer_(std::make_shared<MemoryLayer>()),
      subscriber_(std::make_shared<Subscriber>(std::move(filter),
                                               ConsoleOptions{.color = false, .out = nullptr})) {
    // The layer goes in before the push, after which other threads may already be walking the
    // layers.
    subscriber_->add_layer(layer_);
    detail::push_subscriber(subscriber_);
}

Capture::~Capture() {
    // A thread still delivering a record holds its own reference, so the subscriber and its layer
    // outlive this call if needed.
    detail::remove_subscriber(subscriber_.get());
}

std::vector<CapturedRecord> Capture::records() const {
    return layer_->records();
}

bool Capture::contains(std::string_view message_substring) const {
    return layer_->contains(message_substring);
}

}  // namespace kestu::log::testing
