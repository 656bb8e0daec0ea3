// The embedded responder over avahi-core: one avahi server per registration, run by a
// threaded poll of its own. Services are added at once (so that a refusal is returned to
// the caller) and again whenever the server had to take another host name; a name
// already taken on the network gets avahi's alternative ("Name #2"). A registration with
// one address works on the interface holding it alone and announces that address only.
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ferrun_core/log.hpp"
#include "ferrun_server/advertise/responder.hpp"

namespace ferrun_server::advertise {

namespace {

constexpr std::string_view kAvahiResponderLog = "ferrun_server::advertise";
constexpr std::string_view kLocalSuffix = ".local.";

std::string avahi_text(int code) {
  return avahi_strerror(code);
}

// The library's own diagnostics go to our log, at debug level: the states that matter are
// logged by the callbacks below.
void avahi_log_to_ours(AvahiLogLevel, const char* text) {
  ferrun_core::log::debug(kAvahiResponderLog, "responder", {{"detail", text ? text : ""}});
}

void route_library_log() {
  static std::once_flag once;
  std::call_once(once, [] { avahi_set_log_function(avahi_log_to_ours); });
}

// "_vorivoz._tcp.local." as avahi takes it: the type without its domain.
std::string bare_type(std::string_view type) {
  if (type.ends_with(kLocalSuffix)) type.remove_suffix(kLocalSuffix.size());
  return std::string(type);
}

struct StringList {
  AvahiStringList* list = nullptr;
  ~StringList() { avahi_string_list_free(list); }
};

// The one address to announce, with the interface that holds it.
struct OwnAddress {
  AvahiAddress address{};
  AvahiIfIndex interface = AVAHI_IF_UNSPEC;
  std::string interface_name;
};

std::expected<OwnAddress, MdnsError> own_address(const boost::asio::ip::address& wanted) {
  OwnAddress own;
  if (wanted.is_v4()) {
    own.address.proto = AVAHI_PROTO_INET;
    const auto bytes = wanted.to_v4().to_bytes();
    std::memcpy(&own.address.data.ipv4.address, bytes.data(), bytes.size());
  } else {
    own.address.proto = AVAHI_PROTO_INET6;
    const auto bytes = wanted.to_v6().to_bytes();
    std::memcpy(own.address.data.ipv6.address, bytes.data(), bytes.size());
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(MdnsError{"cannot list the interfaces"});
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const sockaddr* sa = entry->ifa_addr;
    if (sa == nullptr) continue;
    bool same = false;
    if (sa->sa_family == AF_INET && wanted.is_v4()) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      same = std::memcmp(&in->sin_addr, &own.address.data.ipv4.address, 4) == 0;
    } else if (sa->sa_family == AF_INET6 && wanted.is_v6()) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      same = std::memcmp(&in6->sin6_addr, own.address.data.ipv6.address, 16) == 0;
    }
    if (same) {
      own.interface_name = entry->ifa_name;
      own.interface = static_cast<AvahiIfIndex>(::if_nametoindex(entry->ifa_name));
      break;
    }
  }
  ::freeifaddrs(list);
  if (own.interface_name.empty() || own.interface <= 0) {
    return std::unexpected(MdnsError{"no interface holds the address " + wanted.to_string()});
  }
  return own;
}

// What the poll thread works with. Touched only on that thread, or under the poll's lock.
struct Registration {
  ServiceRegistration wanted;
  std::optional<OwnAddress> own;  // set: announce this address alone
  std::string instance;           // the wanted one, or an alternative after a collision
  AvahiSEntryGroup* group = nullptr;
  AvahiSEntryGroup* address_group = nullptr;
};

void on_group(AvahiServer* server, AvahiSEntryGroup* group, AvahiEntryGroupState state, void* data);
void on_address_group(AvahiServer* server, AvahiSEntryGroup* group, AvahiEntryGroupState state,
                      void* data);

AvahiIfIndex services_interface(const Registration& reg) {
  return reg.own ? reg.own->interface : AVAHI_IF_UNSPEC;
}

AvahiProtocol services_protocol(const Registration& reg) {
  return reg.own ? reg.own->address.proto : AVAHI_PROTO_UNSPEC;
}

// The host name's one address record; its own group, so that a clash on the host name is
// told apart from one on the service name.
int add_address(AvahiServer* server, Registration& reg) {
  if (!reg.own) return 0;
  if (reg.address_group == nullptr) {
    reg.address_group = avahi_s_entry_group_new(server, on_address_group, &reg);
    if (reg.address_group == nullptr) return avahi_server_errno(server);
  }
  avahi_s_entry_group_reset(reg.address_group);
  const int rc = avahi_server_add_address(server, reg.address_group, reg.own->interface,
                                          reg.own->address.proto, AvahiPublishFlags(0), nullptr,
                                          &reg.own->address);
  if (rc < 0) return rc;
  return avahi_s_entry_group_commit(reg.address_group);
}

int add_services(AvahiServer* server, Registration& reg) {
  if (reg.group == nullptr) {
    reg.group = avahi_s_entry_group_new(server, on_group, &reg);
    if (reg.group == nullptr) return avahi_server_errno(server);
  }
  avahi_s_entry_group_reset(reg.group);
  StringList txt;
  // The list is kept newest first and written out oldest first: adding in order keeps the
  // record's order on the wire.
  for (const auto& text : reg.wanted.txt) txt.list = avahi_string_list_add(txt.list, text.c_str());
  for (const auto& service : reg.wanted.services) {
    const auto type = bare_type(service.type);
    const int rc = avahi_server_add_service_strlst(
        server, reg.group, services_interface(reg), services_protocol(reg), AvahiPublishFlags(0),
        reg.instance.c_str(), type.c_str(), "local", nullptr, service.port, txt.list);
    if (rc < 0) return rc;
  }
  return avahi_s_entry_group_commit(reg.group);
}

void readd_services(AvahiServer* server, Registration& reg) {
  if (const int rc = add_services(server, reg); rc < 0) {
    ferrun_core::log::warn(kAvahiResponderLog, "could not register the services again",
                           {{"error", avahi_text(rc)}});
  }
}

void readd_address(AvahiServer* server, Registration& reg) {
  if (const int rc = add_address(server, reg); rc < 0) {
    ferrun_core::log::warn(kAvahiResponderLog, "could not register the address again",
                           {{"error", avahi_text(rc)}});
  }
}

// Another host answers to our host name: take avahi's alternative; the services and the
// address follow once the server runs under the new name.
void rename_host(AvahiServer* server, Registration& reg) {
  char* alternative = avahi_alternative_host_name(avahi_server_get_host_name(server));
  ferrun_core::log::warn(kAvahiResponderLog, "host name taken on the network; renaming",
                         {{"host", avahi_server_get_host_name(server)}, {"new_host", alternative}});
  if (reg.group != nullptr) avahi_s_entry_group_reset(reg.group);
  if (reg.address_group != nullptr) avahi_s_entry_group_reset(reg.address_group);
  avahi_server_set_host_name(server, alternative);
  avahi_free(alternative);
}

void on_address_group(AvahiServer* server, AvahiSEntryGroup*, AvahiEntryGroupState state,
                      void* data) {
  auto& reg = *static_cast<Registration*>(data);
  if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    rename_host(server, reg);
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    ferrun_core::log::warn(kAvahiResponderLog, "address registration failed",
                           {{"error", avahi_text(avahi_server_errno(server))}});
  }
}

void on_group(AvahiServer* server, AvahiSEntryGroup*, AvahiEntryGroupState state, void* data) {
  auto& reg = *static_cast<Registration*>(data);
  if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    char* alternative = avahi_alternative_service_name(reg.instance.c_str());
    ferrun_core::log::warn(kAvahiResponderLog, "service name taken on the network; renaming",
                           {{"name", reg.instance}, {"new_name", alternative}});
    reg.instance = alternative;
    avahi_free(alternative);
    readd_services(server, reg);
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    ferrun_core::log::warn(kAvahiResponderLog, "service registration failed",
                           {{"error", avahi_text(avahi_server_errno(server))}});
  } else if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
    ferrun_core::log::debug(kAvahiResponderLog, "services established", {{"name", reg.instance}});
  }
}

void on_server(AvahiServer* server, AvahiServerState state, void* data) {
  auto& reg = *static_cast<Registration*>(data);
  switch (state) {
    case AVAHI_SERVER_RUNNING:
      // After a host name change the services and the address still carry the old name.
      if (reg.address_group != nullptr && avahi_s_entry_group_is_empty(reg.address_group)) {
        readd_address(server, reg);
      }
      if (reg.group != nullptr && avahi_s_entry_group_is_empty(reg.group)) {
        readd_services(server, reg);
      }
      break;
    case AVAHI_SERVER_COLLISION:
      rename_host(server, reg);
      break;
    case AVAHI_SERVER_FAILURE:
      ferrun_core::log::warn(kAvahiResponderLog, "responder failed",
                             {{"error", avahi_text(avahi_server_errno(server))}});
      break;
    default:
      break;
  }
}

class AvahiResponder final : public Responder {
 public:
  static std::expected<std::unique_ptr<Responder>, MdnsError> start(
      const ServiceRegistration& wanted) {
    route_library_log();
    auto self = std::make_unique<AvahiResponder>();
    self->reg_.wanted = wanted;
    self->reg_.instance = wanted.instance;
    if (wanted.address) {
      auto own = own_address(*wanted.address);
      if (!own) return std::unexpected(own.error());
      self->reg_.own = std::move(*own);
    }
    self->poll_ = avahi_threaded_poll_new();
    if (self->poll_ == nullptr) return std::unexpected(MdnsError{avahi_text(AVAHI_ERR_NO_MEMORY)});

    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.host_name = avahi_strdup(wanted.host_label.c_str());
    config.domain_name = avahi_strdup("local");
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    // With one address the responder keeps to its interface and family, and the address
    // record is ours: avahi would announce every address of the interface.
    if (self->reg_.own) {
      // Freed with the config; the server keeps a copy.
      config.allow_interfaces =
          avahi_string_list_new(self->reg_.own->interface_name.c_str(), nullptr);
      config.use_ipv4 = wanted.address->is_v4() ? 1 : 0;
      config.use_ipv6 = wanted.address->is_v6() ? 1 : 0;
    }
    config.publish_addresses = self->reg_.own ? 0 : 1;
    config.enable_wide_area = 0;
    config.enable_reflector = 0;
    config.add_service_cookie = 0;
    int error = 0;
    self->server_ = avahi_server_new(avahi_threaded_poll_get(self->poll_), &config, on_server,
                                     &self->reg_, &error);
    avahi_server_config_free(&config);
    if (self->server_ == nullptr) return std::unexpected(MdnsError{avahi_text(error)});

    // The poll thread is not running yet: nothing else touches the server here.
    if (self->reg_.own && (self->reg_.address_group == nullptr ||
                           avahi_s_entry_group_is_empty(self->reg_.address_group))) {
      if (const int rc = add_address(self->server_, self->reg_); rc < 0) {
        return std::unexpected(MdnsError{avahi_text(rc)});
      }
    }
    if (self->reg_.group == nullptr || avahi_s_entry_group_is_empty(self->reg_.group)) {
      if (const int rc = add_services(self->server_, self->reg_); rc < 0) {
        return std::unexpected(MdnsError{avahi_text(rc)});
      }
    }
    if (avahi_threaded_poll_start(self->poll_) < 0) {
      return std::unexpected(MdnsError{"could not start the responder thread"});
    }
    self->running_ = true;
    return self;
  }

  AvahiResponder() = default;
  AvahiResponder(const AvahiResponder&) = delete;
  AvahiResponder& operator=(const AvahiResponder&) = delete;

  ~AvahiResponder() override {
    if (running_) avahi_threaded_poll_stop(poll_);
    // Freeing the server withdraws every record with goodbye packets.
    if (server_ != nullptr) avahi_server_free(server_);
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
  }

 private:
  Registration reg_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  bool running_ = false;
};

class AvahiResponderFactory final : public ResponderFactory {
 public:
  std::expected<std::unique_ptr<Responder>, MdnsError> start(
      const ServiceRegistration& registration) override {
    if (auto ok = check_registration(registration); !ok) return std::unexpected(ok.error());
    return AvahiResponder::start(registration);
  }
};

}  // namespace

std::expected<void, MdnsError> check_registration(const ServiceRegistration& registration) {
  if (!avahi_is_valid_service_name(registration.instance.c_str())) {
    return std::unexpected(MdnsError{"invalid service name: " + registration.instance});
  }
  if (!avahi_is_valid_host_name(registration.host_label.c_str())) {
    return std::unexpected(MdnsError{"invalid host name: " + registration.host_label});
  }
  for (const auto& service : registration.services) {
    if (!service.type.ends_with(kLocalSuffix) ||
        !avahi_is_valid_service_type_strict(bare_type(service.type).c_str())) {
      return std::unexpected(MdnsError{"invalid service type: " + service.type});
    }
  }
  for (const auto& text : registration.txt) {
    const auto eq = text.find('=');
    const std::string_view key = std::string_view(text).substr(0, eq);
    bool key_ok = !key.empty();
    for (const char c : key) key_ok = key_ok && c >= 0x20 && c <= 0x7e;
    if (!key_ok || text.size() > 255) {
      return std::unexpected(MdnsError{"invalid TXT record string: " + text});
    }
  }
  return {};
}

std::shared_ptr<ResponderFactory> embedded_responder_factory() {
  return std::make_shared<AvahiResponderFactory>();
}

}  // namespace ferrun_server::advertise
