// The advertisement seen from another machine: two network namespaces joined by a veth pair,
// a private system bus and avahi-daemon serving namespace A, Kestu's advertisement on that daemon,
// and a browser (python3-zeroconf) in namespace B. Needs root and `ip netns`; skips otherwise.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/spawn.hpp"
#include "remote/mdns.hpp"

namespace kestu::remote {
namespace {

namespace fs = std::filesystem;
using base::testing::Output;

constexpr const char* kPython = "/usr/bin/python3";  // Debian's, which has python3-zeroconf
// Nothing in this test listens on this port. The number travels through the advertisement and is
// compared with what the browser read back.
constexpr std::uint16_t kPort = 18443;

// Arguments: the output file, then one "type=instance" per wanted service. Browsing runs for all
// the types at once while the loop waits for the names in argument order, and the ten-second
// deadline is shared by all of them. A service that does not resolve still adds an entry holding
// just its name, so the result keeps the length and order of the arguments. Removals are ignored:
// a name once seen stays found.
constexpr std::string_view kBrowser = R"(
import json, sys, time
from zeroconf import Zeroconf, ServiceBrowser, ServiceListener
out, wanted = sys.argv[1], sys.argv[2:]
zc = Zeroconf()
found = {}
class Listener(ServiceListener):
    def add_service(self, zc, t, name): found.setdefault(t, set()).add(name)
    def update_service(self, zc, t, name): found.setdefault(t, set()).add(name)
    def remove_service(self, zc, t, name): pass
browsers = [ServiceBrowser(zc, t, Listener()) for t in sorted({w.split('=', 1)[0] for w in wanted})]
results = []
deadline = time.time() + 10
for w in wanted:
    t, instance = w.split('=', 1)
    name = instance + '.' + t
    while name not in found.get(t, set()) and time.time() < deadline:
        time.sleep(0.05)
    info = zc.get_service_info(t, name, timeout=3000)
    if info is None:
        results.append({"name": name}); continue
    results.append({"name": name, "server": info.server, "port": info.port,
        "addresses": info.parsed_addresses(),
        "txt": {k.decode(): (v.decode() if v is not None else None) for k, v in info.properties.items()}})
zc.close()
json.dump(results, open(out, 'w'))
)";

// Drops the command's output, since several calls are probes that may fail on an ordinary machine.
// The caller decides whether false means a skip or a failure.
bool quiet(std::vector<std::string> args) {
    return base::testing::run(std::move(args), Output::Discarded);
}

// The stream is a temporary, so it is flushed and closed when the statement ends; a process
// started right after reads the complete file.
void write_file(const fs::path& path, std::string_view text) {
    std::ofstream(path) << text;
}

// SetUp builds the network, the bus and the daemon in that order, and each later step needs the
// earlier ones. The fields record how far it got, because GoogleTest calls TearDown after a skip
// or a fatal failure in SetUp as well.
class MdnsNamespaces : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to create network namespaces";
        }
        for (const char* tool : {"/usr/sbin/avahi-daemon", "/usr/bin/dbus-daemon", kPython}) {
            if (!fs::exists(tool)) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        if (!quiet({kPython, "-c", "import zeroconf"})) {
            GTEST_SKIP() << "python3-zeroconf is not installed";
        }
        // The process id keeps names apart when two runs share a machine. Linux limits interface
        // names to 15 characters; "kmA" and a seven-digit id take 10.
        const auto id = std::to_string(getpid());
        ns_a_ = "kestu-mdns-a-" + id;
        ns_b_ = "kestu-mdns-b-" + id;
        veth_a_ = "kmA" + id;
        veth_b_ = "kmB" + id;
        // The remainder is 0 to 249, a valid third octet: process 12345 gives 10.213.95, with A at
        // .1 and B at .2.
        subnet_ = fmt::format("10.213.{}", getpid() % 250);
        // A failure here means the environment forbids namespaces, which is a reason to skip. Once
        // this has worked, a later step that fails is a test failure.
        if (!quiet({"ip", "netns", "add", ns_a_})) {
            GTEST_SKIP() << "cannot create network namespaces here";
        }
        made_a_ = true;
        made_b_ = quiet({"ip", "netns", "add", ns_b_});
        ASSERT_TRUE(made_b_);
        // Each end is moved before it gets an address and is brought up, because moving a link to
        // another namespace takes it down and drops its addresses. Multicast is switched on since
        // mDNS queries and answers travel that way.
        for (const auto& step : std::vector<std::vector<std::string>>{
                 {"ip", "link", "add", veth_a_, "type", "veth", "peer", "name", veth_b_},
                 {"ip", "link", "set", veth_a_, "netns", ns_a_},
                 {"ip", "link", "set", veth_b_, "netns", ns_b_},
                 {"ip", "-n", ns_a_, "addr", "add", subnet_ + ".1/24", "dev", veth_a_},
                 {"ip", "-n", ns_b_, "addr", "add", subnet_ + ".2/24", "dev", veth_b_},
                 {"ip", "-n", ns_a_, "link", "set", veth_a_, "up", "multicast", "on"},
                 {"ip", "-n", ns_b_, "link", "set", veth_b_, "up", "multicast", "on"},
             }) {
            ASSERT_TRUE(quiet(step)) << fmt::format("{}", fmt::join(step, " "));
        }

        dir_ = fs::temp_directory_path() / ("kestu-mdns-" + id);
        fs::create_directories(dir_);
        const fs::path bus = dir_ / "bus";
        write_file(dir_ / "bus.conf", fmt::format(R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
)",
                                                  bus.string()));
        // With IPv4 on a single interface, the address to expect is A's end of the pair. The fixed
        // host name must equal the label the test gives register_mdns.
        write_file(dir_ / "avahi.conf", fmt::format(R"([server]
host-name=kestu-mdns-a
use-ipv4=yes
use-ipv6=no
allow-interfaces={}
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
)",
                                                    veth_a_));
        // The advertisement and the daemon meet on this bus; a path socket is reachable from
        // every namespace.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus.string()).c_str(), 1);
        // Without forking, the process id kept here is the daemon's own, so the signal in TearDown
        // reaches it.
        dbus_ = base::testing::spawn({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(),
                                      "--nofork", "--nopidfile"},
                                     Output::Discarded);
        ASSERT_GT(dbus_, 0);
        // Its own /run/avahi-daemon (pid file and socket), so that no other daemon is disturbed.
        avahi_ = base::testing::spawn(
            {"ip", "netns", "exec", ns_a_, "unshare", "-m", "sh", "-c",
             fmt::format("mkdir -p /run/avahi-daemon && mount -t tmpfs none /run/avahi-daemon && "
                         "exec avahi-daemon -f {} --no-drop-root --no-chroot --no-rlimits",
                         (dir_ / "avahi.conf").string())},
            Output::Discarded);
        // ip, unshare and the shell each replace themselves by the next program, so this id ends
        // up being avahi-daemon's. A positive id shows that a process was started, not that the
        // daemon answers; wait_for_daemon covers that.
        ASSERT_GT(avahi_, 0);
    }

    void TearDown() override {
        // The daemon is stopped before the bus it is connected to. The exit result is ignored, as
        // ending by a signal is expected here.
        for (pid_t pid : {avahi_, dbus_}) {
            if (pid > 0) {
                kill(pid, SIGTERM);
                base::testing::exited_ok(pid);
            }
        }
        // The variable belongs to the whole process; left set, it would point later tests at a bus
        // that is gone.
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        // Deleting a namespace destroys the veth end inside it, and a veth end takes its peer
        // along, so the links need no removal of their own.
        if (made_a_) {
            quiet({"ip", "netns", "del", ns_a_});
        }
        if (made_b_) {
            quiet({"ip", "netns", "del", ns_b_});
        }
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }

    // The daemon answers on the bus once it has started.
    bool wait_for_daemon() {
        // Tries to create a responder every 20 ms for up to ten seconds and discards the one that
        // succeeds; the test registers through another.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (create_avahi_responder()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Runs the script in namespace B and returns its JSON array. Parsing is told not to throw: a
    // missing or broken file gives a discarded value, which the caller's is_array check turns into
    // a readable failure.
    nlohmann::json browse_from_b(const std::vector<std::string>& wanted) {
        write_file(dir_ / "browse.py", kBrowser);
        const fs::path out = dir_ / "found.json";
        std::vector<std::string> args = {"ip", "netns", "exec", ns_b_, kPython,
                                         (dir_ / "browse.py").string(), out.string()};
        args.insert(args.end(), wanted.begin(), wanted.end());
        EXPECT_TRUE(base::testing::run(args, Output::Discarded));
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        return nlohmann::json::parse(text.str(), nullptr, false);
    }

    std::string ns_a_, ns_b_, veth_a_, veth_b_, subnet_;
    bool made_a_ = false, made_b_ = false;
    fs::path dir_;
    // -1 means not started, and TearDown signals positive ids alone: kill with -1 would address
    // every process the user may signal.
    pid_t dbus_ = -1, avahi_ = -1;
};

TEST_F(MdnsNamespaces, BrowserOnAnotherHostResolvesBothServices) {
    ASSERT_TRUE(wait_for_daemon());
    MdnsEnvironment environment;
    // Just the label is replaced. It matches host-name in the daemon's configuration, so the
    // advertised host is the one whose address that daemon publishes.
    environment.host_label = [] { return std::optional<std::string>("kestu-mdns-a"); };
    auto service = register_mdns("Kestu Player", kPort, environment);
    ASSERT_TRUE(service) << service.error();

    // The script answers in the order asked, so entry 0 is the Kestu service and entry 1 the web
    // one, as in the expected arrays below.
    const nlohmann::json found = browse_from_b(
        {"_kestu._tcp.local.=Kestu Player", "_http._tcp.local.=Kestu Player Remote"});
    ASSERT_TRUE(found.is_array() && found.size() == 2) << found.dump();
    const nlohmann::json expected_txt[] = {
        {{"version", "0.12.0"}, {"api", "v1"}, {"ws", "/ws"}, {"platform", "linux"}},
        {{"path", "/"}, {"kestu", "true"}},
    };
    const char* names[] = {"Kestu Player._kestu._tcp.local.",
                           "Kestu Player Remote._http._tcp.local."};
    for (std::size_t i = 0; i < 2; ++i) {
        // Reading with defaults makes a service that did not resolve fail the comparisons below,
        // where a plain lookup of the missing member would not be usable.
        const nlohmann::json& s = found[i];
        EXPECT_EQ(s.value("name", ""), names[i]);
        EXPECT_EQ(s.value("server", ""), "kestu-mdns-a.local.") << s.dump();
        EXPECT_EQ(s.value("port", 0), kPort) << s.dump();
        EXPECT_EQ(s.value("txt", nlohmann::json()), expected_txt[i]) << s.dump();
        const auto addresses = s.value("addresses", std::vector<std::string>{});
        EXPECT_NE(std::find(addresses.begin(), addresses.end(), subnet_ + ".1"), addresses.end())
            << s.dump();
    }
}

}  // namespace
}  // namespace kestu::remote
