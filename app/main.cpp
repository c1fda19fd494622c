#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/diagnostic.hpp"
#include "app/lib.hpp"
#include "base/log.hpp"

// Process entry: structured logging, with the diagnostic capture layer, is set up before anything
// else runs.
int main() {
    auto [sender, receiver] =
        kestu::base::make_channel<std::string>(kestu::app::kCaptureChannelLines);
    auto subscriber = kestu::log::default_subscriber();
    subscriber->add_layer(std::make_shared<kestu::app::DiagnosticLayer>(sender));
    if (auto installed = kestu::log::install(subscriber); !installed) {
        std::fprintf(stderr, "%s\n", installed.error().c_str());
        return 101;
    }
    return kestu::app::run(std::move(sender), std::move(receiver));
}
