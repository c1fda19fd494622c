#pragma once

// The equaliser and crossfeed commands: each sends one setting to the engine and answers null.

#include "app/commands/dispatcher.hpp"

namespace kestu::app::commands {

void register_equalizer_commands(Registry& registry);

}  // namespace kestu::app::commands
