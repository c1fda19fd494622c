#pragma once

// The artwork commands: the artwork settings (API keys sealed at rest), the background artwork
// job's start, status and stop, and images read as base64.

#include <filesystem>
#include <functional>
#include <optional>

#include "app/commands/dispatcher.hpp"
#include "library/artwork/fetcher.hpp"
#include "platform/secret.hpp"

namespace kestu::app::commands {

// What the commands use of the outside world; tests replace each part.
struct ArtworkCommandOptions {
    // The application data folder; none when it cannot be found.
    std::function<std::optional<std::filesystem::path>()> data_folder;
    // The keeper of the two API keys.
    std::function<platform::SecretProtector()> secrets;
    // The web services the job talks to.
    std::function<library::ArtworkServices()> services;

    static ArtworkCommandOptions defaults();
};

// The four settings; a setting that cannot be read takes its default, and a sealed key that does
// not open reads as no key.
library::ArtworkFetchSettings load_artwork_fetch_settings(AppState& state,
                                                          const platform::SecretProtector& secrets);

void register_artwork_commands(Registry& registry, ArtworkCommandOptions options);

}  // namespace kestu::app::commands
