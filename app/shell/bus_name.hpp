#pragma once

// Taking and giving up a well-known name on a message bus, the way the tray and the
// single-instance guard both need it: at once, without queueing behind another owner.

#include <gio/gio.h>

#include <expected>
#include <string>

namespace kestu::app::shell {

// True when the name is now ours, false when another connection holds it; the bus's error text
// when the request fails.
std::expected<bool, std::string> request_bus_name(GDBusConnection* connection,
                                                  const std::string& name);

// Gives the name up; a failure is of no use to anyone and is dropped.
void release_bus_name(GDBusConnection* connection, const std::string& name);

}  // namespace kestu::app::shell
