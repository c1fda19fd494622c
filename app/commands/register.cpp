/*
 * Fills one Registry by passing it to each command area's registration function in turn; these are
 * declared here without their headers, so a signature that matches no definition fails only at
 * link time.
 */
#include "app/commands/dispatcher.hpp"

namespace kestu::app::commands {

// Each command file's registration function; one line per file.
void register_scan_commands(Registry& registry);
void register_system_commands(Registry& registry);
void register_player_commands(Registry& registry);
void register_library_commands(Registry& registry);
void register_artwork_commands(Registry& registry);
// The overload that supplies RemoteCommandOptions::defaults(); remote.hpp declares only the one
// taking options.
void register_remote_commands(Registry& registry);

void register_all_commands(Registry& registry) {
    register_scan_commands(registry);
    register_system_commands(registry);
    register_player_commands(registry);
    register_library_commands(registry);
    register_artwork_commands(registry);
    register_remote_commands(registry);
}

}  // namespace kestu::app::commands
