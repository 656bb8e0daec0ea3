// The DNS-SD responder behind a small interface: start one with a set of services (one
// instance name, one host, one TXT record, a port per service type) and withdraw them all
// by letting it go. The production responder is embedded in the process; tests may hand
// in their own.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace ferrun_server::advertise {

// The responder's refusal or failure, in its own words.
struct MdnsError {
  std::string text;
  std::string message() const { return text; }
};

struct ServiceEntry {
  std::string type;  // with its domain, "_vorivoz._tcp.local."
  std::uint16_t port = 0;
  bool operator==(const ServiceEntry&) const = default;
};

struct ServiceRegistration {
  std::string instance;          // at most one DNS label
  std::string host_label;        // announced as the label and ".local."
  std::vector<std::string> txt;  // "key=value" strings, in order
  std::vector<ServiceEntry> services;
  // Announce only this address, on the interface that holds it; none: every address of
  // every multicast interface.
  std::optional<boost::asio::ip::address> address = std::nullopt;
  bool operator==(const ServiceRegistration&) const = default;
};

// Keys of printable ASCII without "=", strings of at most 255 bytes, an instance name of
// one label, a host label and service types DNS accepts.
std::expected<void, MdnsError> check_registration(const ServiceRegistration& registration);

// A running responder with its services. Destroying it withdraws them (goodbye packets)
// and stops it; it blocks while it does, so it belongs on the blocking pool.
class Responder {
 public:
  virtual ~Responder() = default;
};

class ResponderFactory {
 public:
  virtual ~ResponderFactory() = default;
  // Starts a responder and registers the services; blocks briefly (sockets, interface
  // list). An error leaves nothing registered.
  virtual std::expected<std::unique_ptr<Responder>, MdnsError> start(
      const ServiceRegistration& registration) = 0;
};

// The responder embedded in the process, on the mDNS port of every multicast interface, or
// of the one interface that holds the registration's address.
std::shared_ptr<ResponderFactory> embedded_responder_factory();

}  // namespace ferrun_server::advertise
