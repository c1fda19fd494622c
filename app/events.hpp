#pragma once

// The front end's events as the back end sends them: through the one sink set-up installs.

#include <functional>
#include <string>
#include <string_view>

namespace kestu::app {

// The log target of the application's own steps (set-up, caches, folder watching).
inline constexpr std::string_view kAppLogTarget = "kestu_app_lib";

// Sends a front-end event with its JSON payload. Until the desktop shell exists nobody listens.
using EventSink = std::function<void(std::string_view event, std::string payload)>;

// Sends through the sink set-up was given (nothing before set-up or without one).
void emit_event(std::string_view event, std::string payload);

// The sink emit_event sends through from now on; set-up installs the one it is given.
void set_event_sink(EventSink sink);

}  // namespace kestu::app
