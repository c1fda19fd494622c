/*
 * Advertises the remote server on the local network as two DNS-SD services, one for the server's
 * own type and one for its web page, through the Avahi daemon. register_mdns() builds the
 * descriptions and registers them with a responder, and the MdnsService it returns keeps them
 * published until it is destroyed. The Avahi responder loads the client library on first use, runs
 * an event loop thread and holds one entry group per service. Failures found during registration
 * are returned, while those Avahi reports later only reach the log.
 */
#include "remote/mdns.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "base/library_on_demand.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "remote/state.hpp"

namespace kestu::remote {

namespace {

constexpr std::string_view kServerType = "_kestu._tcp.local.";
constexpr std::string_view kWebType = "_http._tcp.local.";
constexpr std::string_view kLocalSuffix = ".local.";

// The Avahi client library, and the D-Bus and systemd libraries it needs, are opened by the
// first responder rather than linked: only a running remote server advertises itself. One list
// names the entry points it uses (each "avahi_" and the member's name), for the table and its
// resolution alike.
#define KESTU_AVAHI_ENTRY_POINTS(ENTRY)                                                      \
    ENTRY(client_errno) ENTRY(client_free) ENTRY(client_new)                                \
    ENTRY(entry_group_add_service_strlst) ENTRY(entry_group_commit) ENTRY(entry_group_free) \
    ENTRY(entry_group_get_client) ENTRY(entry_group_new) ENTRY(strerror)                    \
    ENTRY(string_list_add_pair) ENTRY(string_list_free) ENTRY(threaded_poll_free)           \
    ENTRY(threaded_poll_get) ENTRY(threaded_poll_lock) ENTRY(threaded_poll_new)             \
    ENTRY(threaded_poll_start) ENTRY(threaded_poll_stop) ENTRY(threaded_poll_unlock)

// One function pointer per entry point, typed from Avahi's own declaration so that calls are
// checked as if the library were linked. The pointers are null until resolved.
struct AvahiApi {
#define KESTU_AVAHI_MEMBER(name) decltype(&::avahi_##name) name = nullptr;
    KESTU_AVAHI_ENTRY_POINTS(KESTU_AVAHI_MEMBER)
#undef KESTU_AVAHI_MEMBER
};

// Resolved through the client's handle, which also searches avahi-common, its dependency.
const std::expected<AvahiApi, std::string>& loaded_avahi() {
    return base::library_on_demand<AvahiApi>("libavahi-client.so.3", [](const auto& library,
                                                                        AvahiApi& api) {
// Each entry expands to a call followed by &&, and the closing true ends the chain. The result is
// true only if all names resolve, and the first one missing stops the search.
#define KESTU_AVAHI_RESOLVE(name) base::resolve_entry_point(library, "avahi_" #name, api.name) &&
        return KESTU_AVAHI_ENTRY_POINTS(KESTU_AVAHI_RESOLVE) true;
#undef KESTU_AVAHI_RESOLVE
    });
}
#undef KESTU_AVAHI_ENTRY_POINTS

// Only once a responder exists, which loaded_avahi() made possible.
const AvahiApi& avahi() {
    return *loaded_avahi();
}

// Copies the library's message into a string of its own.
std::string avahi_text(int error) {
    return avahi().strerror(error);
}

// Avahi's form of a type: without the domain, which it takes apart.
std::string avahi_type(std::string_view type) {
    // "_kestu._tcp.local." becomes "_kestu._tcp"; a type without the suffix is returned unchanged.
    if (type.ends_with(kLocalSuffix)) {
        type.remove_suffix(kLocalSuffix.size());
    }
    return std::string(type);
}

// One entry group per service, so that either can be withdrawn alone. Every call into the
// client happens under the threaded poll's lock; Avahi's own thread runs the callbacks.
class AvahiResponder final : public MdnsResponder {
  public:
    // Builds the loop, then the client, then starts the thread. An early return destroys the
    // half-built responder, whose destructor frees just the parts that exist.
    static std::expected<std::unique_ptr<MdnsResponder>, std::string> create() {
        if (const auto& api = loaded_avahi(); !api) {
            return std::unexpected(fmt::format("Avahi: {}", api.error()));
        }
        // The constructor is private, which rules out std::make_unique.
        auto responder = std::unique_ptr<AvahiResponder>(new AvahiResponder());
        responder->poll_ = avahi().threaded_poll_new();
        if (responder->poll_ == nullptr) {
            return std::unexpected(std::string("cannot create the Avahi event loop"));
        }
        int error = 0;
        // No lock is needed, as the thread has not started. Avahi may call on_client() before this
        // returns, when client_ is still null, so that callback uses the client it is passed. With
        // no flags given, creation fails if the daemon is not running.
        responder->client_ = avahi().client_new(avahi().threaded_poll_get(responder->poll_),
                                              AvahiClientFlags{}, &AvahiResponder::on_client,
                                              responder.get(), &error);
        if (responder->client_ == nullptr) {
            return std::unexpected(fmt::format("Avahi: {}", avahi_text(error)));
        }
        if (avahi().threaded_poll_start(responder->poll_) < 0) {
            return std::unexpected(std::string("cannot start the Avahi event loop thread"));
        }
        responder->running_ = true;
        return std::unique_ptr<MdnsResponder>(std::move(responder));
    }

    // The thread stops first, so no callback can run during the rest and no lock is needed. Groups
    // go before the client, because freeing a client also frees the groups it still has, and the
    // client goes before the loop it is attached to.
    ~AvahiResponder() override {
        if (running_) {
            avahi().threaded_poll_stop(poll_);
        }
        for (auto& [name, group] : groups_) {
            avahi().entry_group_free(group);
        }
        if (client_ != nullptr) {
            avahi().client_free(client_);
        }
        if (poll_ != nullptr) {
            avahi().threaded_poll_free(poll_);
        }
    }

    std::expected<void, std::string> register_service(const MdnsServiceInfo& service) override {
        // Both checks come before anything is allocated, so a refusal has nothing to clean up.
        if (!service.type.ends_with("._tcp.local.") && !service.type.ends_with("._udp.local.")) {
            return std::unexpected(fmt::format("service type {} is not under .local.", service.type));
        }
        const std::string_view host = service.host;
        // The suffix alone, with no label before it, is refused. The host is only checked here; it
        // is not passed to Avahi.
        if (!host.ends_with(kLocalSuffix) || host.size() == kLocalSuffix.size() ||
            host.size() > 255) {
            return std::unexpected(fmt::format("invalid host name {}", service.host));
        }
        AvahiStringList* txt = nullptr;
        for (const auto& [key, value] : service.txt) {
            // The call returns the list's new head, and a null list is the empty one to start
            // from.
            txt = avahi().string_list_add_pair(txt, key.c_str(), value.c_str());
        }
        // Held until return, so the event thread can neither run a callback for the half-filled
        // group nor overlap the change to groups_.
        Lock lock(poll_);
        AvahiEntryGroup* group = avahi().entry_group_new(client_, &AvahiResponder::on_group, this);
        if (group == nullptr) {
            avahi().string_list_free(txt);
            return std::unexpected(fmt::format("Avahi: {}", avahi_text(avahi().client_errno(client_))));
        }
        // The SRV target is the daemon's own host name: it publishes that name's addresses on
        // each interface it serves, and it is the computer's name unless Avahi had to rename
        // itself after a conflict, when a name of our own would not resolve.
        int error = avahi().entry_group_add_service_strlst(
            group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags{},
            service.instance.c_str(), avahi_type(service.type).c_str(), nullptr, nullptr,
            service.port, txt);
        // The daemon has been sent the records by now, so the list is freed whether or not the
        // call succeeded.
        avahi().string_list_free(txt);
        if (error >= 0) {
            // Success means that the daemon took the request. A name collision shows up later, in
            // on_group().
            error = avahi().entry_group_commit(group);
        }
        if (error < 0) {
            avahi().entry_group_free(group);
            return std::unexpected(fmt::format("Avahi: {}", avahi_text(error)));
        }
        // Stored only after the commit, so groups_ holds no group that was freed above. The full
        // name is the key unregister_service() looks for.
        groups_.emplace_back(service.full_name(), group);
        return {};
    }

    std::expected<void, std::string> unregister_service(const std::string& full_name) override {
        Lock lock(poll_);
        const auto it = std::find_if(groups_.begin(), groups_.end(),
                                     [&](const auto& g) { return g.first == full_name; });
        if (it == groups_.end()) {
            return {};  // never registered (refused): nothing to withdraw
        }
        AvahiEntryGroup* group = it->second;
        // Erased before the free, so that the destructor cannot free the group a second time even
        // when the call below reports an error.
        groups_.erase(it);
        // Freeing the group withdraws its records: the daemon sends the goodbye packets.
        if (const int error = avahi().entry_group_free(group); error < 0) {
            return std::unexpected(fmt::format("Avahi: {}", avahi_text(error)));
        }
        return {};
    }

  private:
    // Holds the event loop's lock for a scope. It cannot be copied, since a copy would unlock a
    // second time.
    class Lock {
      public:
        explicit Lock(AvahiThreadedPoll* poll) : poll_(poll) { avahi().threaded_poll_lock(poll_); }
        ~Lock() { avahi().threaded_poll_unlock(poll_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        AvahiThreadedPoll* poll_;
    };

    AvahiResponder() = default;

    // Only logs, and leaves the responder's state alone.
    static void on_client(AvahiClient* client, AvahiClientState state, void* /*self*/) {
        if (state == AVAHI_CLIENT_FAILURE) {
            KLOG_WARN(kMdnsTarget, "mDNS responder lost the Avahi daemon: {}",
                      avahi_text(avahi().client_errno(client)));
        }
    }

    // Called as a group changes state, usually after register_service() has returned, so the log
    // is the only place these two outcomes appear.
    static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* /*self*/) {
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            KLOG_WARN(kMdnsTarget, "mDNS service name already taken on the network");
        } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
            KLOG_WARN(kMdnsTarget, "mDNS service registration failed: {}",
                      avahi_text(avahi().client_errno(avahi().entry_group_get_client(group))));
        }
    }

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    // Set once the thread has started; tells the destructor whether there is a thread to stop.
    bool running_ = false;
    // Full service name and the entry group owned under it. Changed under the loop's lock, and
    // read without it only after the thread has stopped.
    std::vector<std::pair<std::string, AvahiEntryGroup*>> groups_;
};

// In a TXT record the first "=" separates key from value, so a key cannot hold one. The cast makes
// the range test work where char is signed. An empty key passes.
bool valid_txt_key(std::string_view key) {
    return std::all_of(key.begin(), key.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x80 && c != '=';
    });
}

}  // namespace

// Instance "Den" with type "_http._tcp.local." gives "Den._http._tcp.local.". Registering and
// withdrawing must both use this form, as it is the lookup key.
std::string MdnsServiceInfo::full_name() const {
    return fmt::format("{}.{}", instance, type);
}

// Checks the TXT keys alone; the type and host are left to register_service().
std::expected<MdnsServiceInfo, std::string> describe_mdns_service(
    std::string type, std::string instance, std::string host, std::uint16_t port,
    std::map<std::string, std::string> txt) {
    for (const auto& [key, value] : txt) {
        if (!valid_txt_key(key)) {
            return std::unexpected(
                fmt::format("TXT key {} is not ASCII or holds \"=\"", base::quote_for_log(key)));
        }
    }
    return MdnsServiceInfo{std::move(type), std::move(instance), std::move(host), port,
                           std::move(txt)};
}

std::expected<std::unique_ptr<MdnsResponder>, std::string> create_avahi_responder() {
    return AvahiResponder::create();
}

std::optional<std::string> read_host_label() {
    std::array<char, 256> name{};
    // One byte less than the array is offered, so the zero-filled last byte ends the name even if
    // it was cut short.
    if (gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') {
        return std::nullopt;
    }
    std::string_view label(name.data());
    // "den.lan" becomes "den". Without a dot, find() returns npos and the whole name stays; a name
    // that starts with a dot leaves nothing and counts as unknown.
    label = label.substr(0, label.find('.'));
    if (label.empty()) {
        return std::nullopt;
    }
    return base::utf8_lossy(label);
}

MdnsService::MdnsService(std::string instance_name, std::uint16_t port)
    : instance_name_(std::move(instance_name)),
      default_txt_{{"version", std::string(base::version())}, {"api", "v1"}, {"ws", "/ws"}},
      port_(port) {}

// Moving an optional leaves it engaged, so the names are exchanged for nullopt. The source also
// loses its responder, which keeps its destructor from withdrawing services that now belong to
// this object.
MdnsService::MdnsService(MdnsService&& other) noexcept
    : responder_(std::move(other.responder_)),
      instance_name_(std::move(other.instance_name_)),
      default_txt_(std::move(other.default_txt_)),
      port_(other.port_),
      server_full_name_(std::exchange(other.server_full_name_, std::nullopt)),
      web_full_name_(std::exchange(other.web_full_name_, std::nullopt)) {}

MdnsService::~MdnsService() {
    if (responder_ != nullptr) {  // not moved from
        unregister_mdns();
    }
}

void MdnsService::unregister_mdns() {
    for (std::optional<std::string>* name : {&server_full_name_, &web_full_name_}) {
        // The name is cleared before the call, so it is withdrawn at most once.
        const std::optional<std::string> full_name = std::exchange(*name, std::nullopt);
        if (!full_name) {
            continue;
        }
        if (auto done = responder_->unregister_service(*full_name); !done) {
            KLOG_WARN(kMdnsTarget, "Error stopping mDNS service on drop: {}", done.error());
            // The second name is not tried after a failure. Destroying the Avahi responder frees
            // the groups it still holds.
            responder_.reset();
            return;
        }
    }
    KLOG_INFO(kMdnsTarget, "mDNS services unregistered");
    responder_.reset();
}

// Publishes both services or neither: on an early return the holder is destroyed and withdraws
// what was registered so far.
std::expected<MdnsService, std::string> register_mdns(std::string_view instance_name,
                                                      std::uint16_t port,
                                                      const MdnsEnvironment& environment) {
    MdnsService holder{std::string(instance_name), port};
    auto responder = environment.create_responder();
    KESTU_TRY(responder);
    holder.responder_ = std::move(*responder);

    // Without a usable host name the host becomes "kestu.local.".
    const std::string label = environment.host_label().value_or("kestu");
    const std::string host = fmt::format("{}.local.", label);

    auto server_txt = holder.default_txt_;
    server_txt.emplace("platform", "linux");
    auto server = describe_mdns_service(std::string(kServerType), holder.instance_name_, host,
                                        holder.port_, std::move(server_txt));
    if (!server) {
        return std::unexpected(std::move(server.error()));  // the holder withdraws on release
    }
    // Set before registering, so a refused service is withdrawn too; the Avahi responder treats an
    // unknown name as success.
    holder.server_full_name_ = server->full_name();
    KESTU_TRY(holder.responder_->register_service(*server));

    // Instance "Den" appears as "Den Remote" here, on the same host and port but with its own TXT
    // entries.
    auto web = describe_mdns_service(std::string(kWebType),
                                     fmt::format("{} Remote", holder.instance_name_), host,
                                     holder.port_, {{"path", "/"}, {"kestu", "true"}});
    KESTU_TRY(web);
    holder.web_full_name_ = web->full_name();
    KESTU_TRY(holder.responder_->register_service(*web));

    KLOG_INFO(kMdnsTarget, "mDNS services registered: {} on port {} (http://{}.local:{})",
              holder.instance_name_, holder.port_, label, holder.port_);
    return holder;
}

std::function<std::expected<std::shared_ptr<void>, std::string>(const ServerConfig&)>
mdns_registrar(MdnsEnvironment environment) {
    // The returned pointer hides the type but still runs the MdnsService destructor, so the
    // services stay published until its last copy is released.
    return [environment = std::move(environment)](
               const ServerConfig& config) -> std::expected<std::shared_ptr<void>, std::string> {
        auto service = register_mdns(config.instance_name, config.port, environment);
        KESTU_TRY(service);
        return std::make_shared<MdnsService>(std::move(*service));
    };
}

}  // namespace kestu::remote
