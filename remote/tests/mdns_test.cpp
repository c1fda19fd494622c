/*
 * Drives register_mdns and the holder it returns against a recording responder, without a daemon
 * or a network. Each test builds a Registrar, and fake() wraps it in an environment whose
 * responder writes every register, unregister and release into one list, so the order of calls can
 * be compared as a whole. Failures are injected by call number. The registrar and the log capture
 * are declared before the holder because its destructor still calls the responder and logs. The
 * withdrawal is checked after an inner scope has ended the holder.
 */
#include "remote/mdns.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log_testing.hpp"

namespace kestu::remote {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Records what the advertisement asks of the responder; refuses the calls it is told to.
struct Registrar {
    std::vector<std::string> calls;  // "register NAME" / "unregister NAME" / "released"
    std::vector<MdnsServiceInfo> registered;
    // Counting starts at 0, so -1 matches no call and nothing is refused; 1 refuses the second
    // registration.
    int refuse_register_call = -1;  // 0-based index among register calls
    int refuse_unregister_call = -1;
    bool refuse_create = false;
    int created = 0;
};

class FakeResponder final : public MdnsResponder {
  public:
    explicit FakeResponder(Registrar& registrar) : r_(registrar) {}
    // The entry shows when the responder is let go, which the tests expect after the last
    // withdrawal.
    ~FakeResponder() override { r_.calls.push_back("released"); }

    std::expected<void, std::string> register_service(const MdnsServiceInfo& service) override {
        r_.calls.push_back("register " + service.full_name());
        // The call is logged before this check, so a refused one appears in calls but not in
        // registered. The counter advances either way: with 1 to refuse, the first call compares 0
        // and passes, the second compares 1 and fails.
        if (register_calls_++ == r_.refuse_register_call) {
            return std::unexpected(std::string("registration refused"));
        }
        r_.registered.push_back(service);
        return {};
    }
    std::expected<void, std::string> unregister_service(const std::string& name) override {
        r_.calls.push_back("unregister " + name);
        if (unregister_calls_++ == r_.refuse_unregister_call) {
            return std::unexpected(std::string("responder unreachable"));
        }
        return {};
    }

  private:
    // Held by reference so that the record outlives the responder; the tests read it after the
    // responder is destroyed.
    Registrar& r_;
    int register_calls_ = 0;
    int unregister_calls_ = 0;
};

// The registrar is captured by reference and must outlive the environment and what is made from
// it; the label is copied. A label of nullopt stands for a host name that cannot be read.
MdnsEnvironment fake(Registrar& registrar, std::optional<std::string> label = "studio") {
    MdnsEnvironment env;
    env.create_responder = [&registrar]() -> std::expected<std::unique_ptr<MdnsResponder>,
                                                           std::string> {
        if (registrar.refuse_create) {
            return std::unexpected(std::string("daemon not running"));
        }
        ++registrar.created;
        return std::make_unique<FakeResponder>(registrar);
    };
    env.host_label = [label] { return label; };
    return env;
}

// Keeps the records of the mDNS target, written as "LEVEL message", so that log lines from
// elsewhere cannot upset an exact comparison.
std::vector<std::string> messages(const log::testing::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& record : capture.records()) {
        if (record.target == kMdnsTarget) {
            out.push_back(std::string(log::level_name(record.level)) + " " + record.message);
        }
    }
    return out;
}

TEST(MdnsAdvertisement, RegistersBothServicesAndWithdrawsThemInOrder) {
    log::testing::Capture capture;
    Registrar registrar;
    {
        auto service = register_mdns("Kestu Player", 8080, fake(registrar));
        ASSERT_TRUE(service) << service.error();
        ASSERT_EQ(registrar.registered.size(), 2U);

        const MdnsServiceInfo& server = registrar.registered[0];
        EXPECT_EQ(server.type, "_kestu._tcp.local.");
        EXPECT_EQ(server.instance, "Kestu Player");
        EXPECT_EQ(server.full_name(), "Kestu Player._kestu._tcp.local.");
        EXPECT_EQ(server.host, "studio.local.");
        EXPECT_EQ(server.port, 8080);
        EXPECT_THAT(server.txt, UnorderedElementsAre(Pair("version", "0.12.0"), Pair("api", "v1"),
                                                     Pair("ws", "/ws"), Pair("platform", "linux")));

        const MdnsServiceInfo& web = registrar.registered[1];
        EXPECT_EQ(web.full_name(), "Kestu Player Remote._http._tcp.local.");
        EXPECT_EQ(web.host, "studio.local.");
        EXPECT_EQ(web.port, 8080);
        EXPECT_THAT(web.txt, UnorderedElementsAre(Pair("path", "/"), Pair("kestu", "true")));

        // Moving the holder hands the advertisement over without withdrawing it.
        MdnsService moved(std::move(*service));
        // Two calls mean both registrations and no withdrawal yet. At the end of the scope the new
        // holder goes first and withdraws; the emptied one then adds nothing, since the full list
        // below holds each withdrawal once.
        EXPECT_EQ(registrar.calls.size(), 2U);
    }
    EXPECT_THAT(registrar.calls,
                ElementsAre("register Kestu Player._kestu._tcp.local.",
                            "register Kestu Player Remote._http._tcp.local.",
                            "unregister Kestu Player._kestu._tcp.local.",
                            "unregister Kestu Player Remote._http._tcp.local.", "released"));
    EXPECT_THAT(messages(capture),
                ElementsAre("INFO mDNS services registered: Kestu Player on port 8080 "
                            "(http://studio.local:8080)",
                            "INFO mDNS services unregistered"));
}

TEST(MdnsAdvertisement, UnreadableHostNameGivesTheKestuLabel) {
    log::testing::Capture capture;
    Registrar registrar;
    auto service = register_mdns("Kestu Player", 9443, fake(registrar, std::nullopt));
    ASSERT_TRUE(service);
    EXPECT_EQ(registrar.registered.at(0).host, "kestu.local.");
    EXPECT_EQ(registrar.registered.at(1).host, "kestu.local.");
    EXPECT_TRUE(capture.contains("(http://kestu.local:9443)"));
}

TEST(MdnsAdvertisement, FailuresReleaseWhatWasRegistered) {
    // The two numbers are call indexes for the registrar, with -1 for no refusal; the lists are
    // the exact calls and log lines expected.
    struct Case {
        const char* name;
        bool refuse_create;
        int refuse_register;
        int refuse_unregister;
        std::vector<std::string> calls;
        std::vector<std::string> logged;
        std::string error;
    };
    // A refused registration is withdrawn too: with the first one refused, the list still holds
    // its unregister. When that withdrawal fails as well, the remaining one is skipped and a
    // warning replaces the closing message, but the caller still gets the registration's error.
    const Case cases[] = {
        {"responder cannot be created", true, -1, -1, {}, {}, "daemon not running"},
        {"server service refused",
         false,
         0,
         -1,
         {"register Kestu Player._kestu._tcp.local.", "unregister Kestu Player._kestu._tcp.local.",
          "released"},
         {"INFO mDNS services unregistered"},
         "registration refused"},
        {"web service refused",
         false,
         1,
         -1,
         {"register Kestu Player._kestu._tcp.local.",
          "register Kestu Player Remote._http._tcp.local.",
          "unregister Kestu Player._kestu._tcp.local.",
          "unregister Kestu Player Remote._http._tcp.local.", "released"},
         {"INFO mDNS services unregistered"},
         "registration refused"},
        {"web service refused, responder gone",
         false,
         1,
         0,
         {"register Kestu Player._kestu._tcp.local.",
          "register Kestu Player Remote._http._tcp.local.",
          "unregister Kestu Player._kestu._tcp.local.", "released"},
         {"WARN Error stopping mDNS service on drop: responder unreachable"},
         "registration refused"},
    };
    // Capture and registrar are new in each round, so the lists start empty and the call counts
    // start at 0.
    for (const Case& c : cases) {
        log::testing::Capture capture;
        Registrar registrar;
        registrar.refuse_create = c.refuse_create;
        registrar.refuse_register_call = c.refuse_register;
        registrar.refuse_unregister_call = c.refuse_unregister;
        auto service = register_mdns("Kestu Player", 8080, fake(registrar));
        ASSERT_FALSE(service) << c.name;
        EXPECT_EQ(service.error(), c.error) << c.name;
        // The failed result is still in scope here, so the release must already have happened
        // inside register_mdns.
        EXPECT_EQ(registrar.calls, c.calls) << c.name;
        EXPECT_EQ(messages(capture), c.logged) << c.name;
    }
}

TEST(MdnsAdvertisement, FirstWithdrawalFailingSkipsTheSecond) {
    log::testing::Capture capture;
    Registrar registrar;
    // Registration is left to succeed and the first withdrawal refused, so the failure arises in
    // the holder's destructor, which can report it through the log alone.
    registrar.refuse_unregister_call = 0;
    {
        auto service = register_mdns("Kestu Player", 8080, fake(registrar));
        ASSERT_TRUE(service);
    }
    EXPECT_THAT(registrar.calls,
                ElementsAre("register Kestu Player._kestu._tcp.local.",
                            "register Kestu Player Remote._http._tcp.local.",
                            "unregister Kestu Player._kestu._tcp.local.", "released"));
    EXPECT_THAT(messages(capture),
                ElementsAre(::testing::StartsWith("INFO mDNS services registered"),
                            "WARN Error stopping mDNS service on drop: responder unreachable"));
}

// In a TXT entry the first "=" ends the key, so one inside a value does no harm while one inside a
// key would move the split: "a=b" with value "1" would read back as key "a" with value "b=1".
TEST(MdnsAdvertisement, TxtKeysMustBeAsciiWithoutEquals) {
    EXPECT_TRUE(describe_mdns_service("_x._tcp.local.", "X", "h.local.", 1, {{"path", "/a=b"}}));
    EXPECT_EQ(describe_mdns_service("_x._tcp.local.", "X", "h.local.", 1, {{"a=b", "1"}}).error(),
              "TXT key \"a=b\" is not ASCII or holds \"=\"");
    EXPECT_FALSE(describe_mdns_service("_x._tcp.local.", "X", "h.local.", 1, {{"clé", "1"}}));
}

}  // namespace
}  // namespace kestu::remote
