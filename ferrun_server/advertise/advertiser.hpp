// The live DNS-SD advertisement and its one road of change: register a wanted
// announcement (both service types when QUIC listens), replace it when what is wanted
// changed, withdraw it when nothing is. The Advertiser is what the engine shares; its
// work blocks (sockets, goodbye packets), so the engine calls it on the blocking pool.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_server/advertise/request.hpp"
#include "ferrun_server/advertise/responder.hpp"

namespace ferrun_server::advertise {

struct Advertisement {
  AdvertiseRequest request;
  std::unique_ptr<Responder> responder;
  std::vector<std::string> names;  // full service names, "<instance>.<type>"
};

// What the responder is asked to register for a request.
ServiceRegistration dns_sd_registration(const AdvertiseRequest& request);

// Starts a responder with the request's services; the responder's error otherwise (a
// partly made registration is withdrawn).
std::expected<Advertisement, MdnsError> dns_sd_register(ResponderFactory& factory,
                                                        const AdvertiseRequest& request);

// Leaves an equal registration alone; otherwise withdraws the current one and registers
// the wanted one, if any. On failure no advertisement is kept.
std::expected<void, MdnsError> advertisement_update(ResponderFactory& factory,
                                                    std::optional<Advertisement>& current,
                                                    const std::optional<AdvertiseRequest>& wanted);

class Advertiser {
 public:
  explicit Advertiser(std::shared_ptr<ResponderFactory> factory);
  Advertiser(const Advertiser&) = delete;
  Advertiser& operator=(const Advertiser&) = delete;

  // Blocking: applies the wanted announcement (none withdraws).
  std::expected<void, MdnsError> apply(const std::optional<AdvertiseRequest>& wanted);
  bool active() const;
  std::vector<std::string> names() const;

 private:
  std::shared_ptr<ResponderFactory> factory_;
  mutable std::mutex mutex_;
  std::optional<Advertisement> current_;
};

// apply on the blocking pool; the caller resumes on its own executor.
boost::asio::awaitable<std::expected<void, MdnsError>> advertiser_apply(
    std::shared_ptr<Advertiser> advertiser, ferrun_core::sync::BlockingExecutor pool,
    std::optional<AdvertiseRequest> wanted);

}  // namespace ferrun_server::advertise
