// kestu-gui-fixture: the kestu program with a page of checks in place of the front end, and two
// commands the checks need beside the program's own.
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "app/commands/dispatcher.hpp"
#include "app/startup.hpp"
#include "app/setup.hpp"
#include "base/embedded.hpp"

namespace kestu::app::testing {
extern const base::EmbeddedTable gui_page;
}

int main(int argc, char** argv) {
    using namespace kestu::app;
    static auto* registry = new commands::Registry;
    commands::register_all_commands(*registry);
    // 100 events sent from a worker thread of the runtime, in order.
    registry->task("test_emit_sequence", [](std::shared_ptr<AppState>, commands::Args)
                                             -> kestu::base::asio::awaitable<commands::Result> {
        for (int n = 0; n < 100; ++n)
            emit_event("test-sequence", fmt::format(R"({{"n":{}}})", n));
        co_return kestu::json::OrderedJson(100);
    });
    // An image file the test made, for the asset scheme.
    registry->stateless("test_image_path", [](const commands::Args&) -> commands::Result {
        const char* path = std::getenv("KESTU_GUI_IMAGE");
        return kestu::json::OrderedJson(std::string(path != nullptr ? path : ""));
    });
    return process_main(argc, argv, PageSetup{&testing::gui_page, registry});
}
