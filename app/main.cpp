#include <cstdio>
#include <cstdlib>

#include "app/lib.hpp"
#include "base/log.hpp"

// Process entry: structured logging is set up before anything else runs.
int main() {
    auto subscriber = kestu::log::default_subscriber();
    if (auto installed = kestu::log::install(subscriber); !installed) {
        std::fprintf(stderr, "%s\n", installed.error().c_str());
        return 101;
    }
    auto [sender, receiver] =
        kestu::base::make_channel<std::string>(kestu::app::kCaptureChannelLines);
    return kestu::app::run(std::move(sender), std::move(receiver));
}
