/*
 * Passes named events and their payload text to one replaceable process-wide sink, and drops them
 * while none is set.
 */
#include "app/events.hpp"

#include <utility>

namespace kestu::app {

namespace {

EventSink& event_sink() {
    static EventSink* sink = new EventSink;
    return *sink;
}

}  // namespace

void emit_event(std::string_view event, std::string payload) {
    if (event_sink())
        event_sink()(event, std::move(payload));
}

void set_event_sink(EventSink sink) { event_sink() = std::move(sink); }

}  // namespace kestu::app
