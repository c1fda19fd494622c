// kestu-gui-fixture: the kestu program with a page of checks in place of the front end, the
// commands the checks need beside the program's own, and a set-up that waits for the page (and,
// with KESTU_GUI_SETUP_HOLD, for the test).
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/commands/dispatcher.hpp"
#include "app/events.hpp"
#include "app/startup.hpp"
#include "base/embedded.hpp"

namespace kestu::app::testing {
extern const base::EmbeddedTable gui_page;
}

namespace {

// The set-up waits until the page says so: its first commands come while there is no state.
struct SetupGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};

SetupGate& setup_gate() {
    static auto* gate = new SetupGate;
    return *gate;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestu::app;
    static auto* registry = new commands::Registry;
    commands::register_all_commands(*registry);
    registry->stateless("test_release_setup", [](const commands::Args&) -> commands::Result {
        std::lock_guard lock(setup_gate().mutex);
        setup_gate().open = true;
        setup_gate().opened.notify_all();
        return kestu::json::OrderedJson(true);
    });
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
    PageSetup page{&testing::gui_page, registry};
    page.before_setup = [] {
        std::unique_lock lock(setup_gate().mutex);
        setup_gate().opened.wait(lock, [] { return setup_gate().open; });
        lock.unlock();
        // A test that acts while the set-up runs holds it until it has made this file.
        if (const char* hold = std::getenv("KESTU_GUI_SETUP_HOLD"); hold != nullptr) {
            while (!std::filesystem::exists(hold))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    return process_main(argc, argv, std::move(page));
}
