// The single-instance guard on a private session bus: a later start hands its arguments and
// working folder to the first and is told to end; a released name can be taken again; without a
// session bus every start runs alone.
#include "app/shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "app/tests/session_bus_rig.hpp"
#include "base/log_testing.hpp"

namespace kestu::app::shell {
namespace {

using testing::spin_until;

const auto* const bus_environment =
    ::testing::AddGlobalTestEnvironment(new testing::PrivateSessionBus);

struct Connection {
    Connection() : bus(testing::connect_private_bus()) {}
    ~Connection() { g_object_unref(bus); }
    GDBusConnection* bus;
};

// A later start, on a thread of its own as it would be in a process of its own: its hand-over
// waits for the first instance, which answers on this thread's main context.
std::optional<SingleInstance::Role> start_on_thread(const std::string& name,
                                                    const SecondStart& start) {
    std::optional<SingleInstance::Role> role;
    std::atomic<bool> finished{false};
    std::thread later([&] {
        Connection connection;
        auto instance = SingleInstance::acquire(name, start, nullptr, connection.bus);
        EXPECT_TRUE(instance) << (instance ? "" : instance.error());
        if (instance)
            role = (*instance)->role();
        finished = true;
    });
    EXPECT_TRUE(spin_until([&] { return finished.load(); }, std::chrono::seconds(20)));
    later.join();
    return role;
}

TEST(SingleInstanceTest, ALaterStartHandsOverToTheFirst) {
    const std::string name = instance_bus_name("/data/one");
    Connection first_bus;
    std::vector<SecondStart> received;
    auto first = SingleInstance::acquire(
        name, {{"kestu"}, "/"}, [&](SecondStart start) { received.push_back(std::move(start)); },
        first_bus.bus);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)->role(), SingleInstance::Role::First);

    const SecondStart later{{"kestu", "--flag", "a b", "ü"}, "/home/someone/music"};
    EXPECT_EQ(start_on_thread(name, later), SingleInstance::Role::HandedOver);
    ASSERT_TRUE(spin_until([&] { return received.size() == 1; }));
    EXPECT_EQ(received[0].args, later.args);
    EXPECT_EQ(received[0].cwd, later.cwd);

    // Another data folder is another instance.
    const std::string other = instance_bus_name("/data/two");
    EXPECT_NE(other, name);
    EXPECT_EQ(instance_bus_name("/data/two"), other);
    EXPECT_TRUE(g_dbus_is_name(other.c_str()));
    Connection other_bus;
    auto third = SingleInstance::acquire(other, {{"kestu"}, "/"}, nullptr, other_bus.bus);
    ASSERT_TRUE(third);
    EXPECT_EQ((*third)->role(), SingleInstance::Role::First);

    // Released (as before a restart): the next start is the first again.
    (*first)->release();
    EXPECT_EQ(start_on_thread(name, later), SingleInstance::Role::First);
    EXPECT_EQ(received.size(), 1u);
}

TEST(SingleInstanceTest, WithoutASessionBusEachStartRunsAlone) {
    log::testing::Capture capture;
    const char* saved_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string address = saved_address != nullptr ? saved_address : "";
    const char* saved_display = std::getenv("DISPLAY");
    const std::string display = saved_display != nullptr ? saved_display : "";
    const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string runtime = saved_runtime != nullptr ? saved_runtime : "";
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DISPLAY");
    setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);

    auto instance = SingleInstance::acquire(instance_bus_name("/data/alone"), {{"kestu"}, "/"},
                                            nullptr);

    if (saved_address != nullptr)
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    if (saved_display != nullptr)
        setenv("DISPLAY", display.c_str(), 1);
    if (saved_runtime != nullptr)
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");

    ASSERT_TRUE(instance);
    EXPECT_EQ((*instance)->role(), SingleInstance::Role::Alone);
    EXPECT_TRUE(capture.contains("this start runs without the single-instance guard"));
}

}  // namespace
}  // namespace kestu::app::shell
