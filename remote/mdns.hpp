#pragma once

// mDNS / DNS-SD advertisement of the remote server: "_kestu._tcp" with what a client needs to
// connect, and "_http._tcp" so that ordinary service browsers list the web client. The responder
// is the desktop's own (Avahi, through avahi-daemon); `MdnsResponder` is the seam tests replace.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestu::remote {

inline constexpr std::string_view kMdnsTarget = "kestu_remote::mdns";

// One service as handed to the responder. TXT entries are unordered.
struct MdnsServiceInfo {
    std::string type;      // "_kestu._tcp.local."
    std::string instance;  // "Kestu Player", spaces and capitals kept
    std::string host;      // "{label}.local."
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;

    // The instance name, a dot and the type.
    std::string full_name() const;
};

// A service description, or an error when a TXT key is not ASCII or holds "=".
std::expected<MdnsServiceInfo, std::string> describe_mdns_service(
    std::string type, std::string instance, std::string host, std::uint16_t port,
    std::map<std::string, std::string> txt);

// The responder's operations. Both hand a request to the responder's own thread and return
// without waiting for the network; they fail only when the request is refused or cannot be
// delivered.
class MdnsResponder {
  public:
    virtual ~MdnsResponder() = default;
    virtual std::expected<void, std::string> register_service(const MdnsServiceInfo& service) = 0;
    virtual std::expected<void, std::string> unregister_service(const std::string& full_name) = 0;
};

using MdnsResponderFactory =
    std::function<std::expected<std::unique_ptr<MdnsResponder>, std::string>()>;

// A responder on the running avahi-daemon (reached over the D-Bus system bus); fails when the
// daemon cannot be reached.
std::expected<std::unique_ptr<MdnsResponder>, std::string> create_avahi_responder();

// The computer's host name without its domain, invalid UTF-8 replaced; nullopt when unreadable.
std::optional<std::string> read_host_label();

struct MdnsEnvironment {
    MdnsResponderFactory create_responder = create_avahi_responder;
    std::function<std::optional<std::string>()> host_label = read_host_label;
};

// The running advertisement. Destroying it withdraws the server service, then the web client
// service, and logs "mDNS services unregistered"; then the responder is released.
class MdnsService {
  public:
    MdnsService(MdnsService&& other) noexcept;
    MdnsService& operator=(MdnsService&&) = delete;
    MdnsService(const MdnsService&) = delete;
    ~MdnsService();

  private:
    friend std::expected<MdnsService, std::string> register_mdns(std::string_view, std::uint16_t,
                                                                 const MdnsEnvironment&);
    MdnsService(std::string instance_name, std::uint16_t port);
    void unregister_mdns();

    std::unique_ptr<MdnsResponder> responder_;
    std::string instance_name_;
    std::map<std::string, std::string> default_txt_;
    std::uint16_t port_;
    std::optional<std::string> server_full_name_;
    std::optional<std::string> web_full_name_;
};

// Creates a responder and registers both services on `port`; the error is the responder's own
// text for the step that failed (the caller logs it and serves on without advertisement).
std::expected<MdnsService, std::string> register_mdns(std::string_view instance_name,
                                                      std::uint16_t port,
                                                      const MdnsEnvironment& environment = {});

// The server's hook (ServerOptions::register_mdns): the advertisement of the configured port and
// instance name, held for the run.
std::function<std::expected<std::shared_ptr<void>, std::string>(const struct ServerConfig&)>
mdns_registrar(MdnsEnvironment environment = {});

}  // namespace kestu::remote
