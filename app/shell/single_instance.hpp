#pragma once

// One running Kestu per data folder (so one per user in normal use), kept through a name on the
// session bus. A later start hands its arguments and working folder to the running one and ends;
// without a session bus every start runs alone.

#include <gio/gio.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestu::app::shell {

// What a later start hands over.
struct SecondStart {
    std::vector<std::string> args;
    std::string cwd;
};
using SecondStartHandler = std::function<void(SecondStart)>;

// The bus name of the instance that uses `data_dir`: a fixed prefix and a digest of the folder.
std::string instance_bus_name(const std::string& data_dir);

inline constexpr std::string_view kInstanceLogTarget = "kestu_app_lib";

class SingleInstance {
  public:
    enum class Role {
        First,       // this start owns the name; later starts reach the handler
        HandedOver,  // another instance runs and took this start: exit 0
        Alone,       // no session bus: no guard (logged)
    };

    // Tries to become the instance named `bus_name` on `connection` (the session bus when
    // null). `on_second` runs on the main context of the calling thread, for starts of the same
    // user only. Fails when the name is held but its holder does not take the hand-over.
    static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(
        std::string bus_name, const SecondStart& this_start, SecondStartHandler on_second,
        GDBusConnection* connection = nullptr);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Role role() const { return role_; }
    // Gives the name up at once, so that a restarted process can take it.
    void release();

  private:
    SingleInstance(std::string bus_name, GDBusConnection* connection,
                   SecondStartHandler on_second);
    std::expected<bool, std::string> try_own();
    std::expected<bool, std::string> hand_over(const SecondStart& start);

    static void method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                            const gchar*, GVariant* parameters, GDBusMethodInvocation* invocation,
                            gpointer self);

    std::string bus_name_;
    std::string object_path_;
    GDBusConnection* connection_ = nullptr;
    SecondStartHandler on_second_;
    guint registration_ = 0;
    bool owned_ = false;
    Role role_ = Role::Alone;
};

}  // namespace kestu::app::shell
