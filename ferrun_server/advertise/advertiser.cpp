// Registration, replacement and withdrawal of the advertisement.
#include "ferrun_server/advertise/advertiser.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ferrun_core/log.hpp"

namespace ferrun_server::advertise {

namespace {
// Keeps at most one live announcement in step with what is wanted. advertiser_apply takes the
// blocking call to the pool, Advertiser::apply locks, and advertisement_update compares, drops and
// registers anew through dns_sd_register. The mutex is held for the whole change, so active and
// names wait for it to end and do not see the gap between the old announcement and the new.
// Withdrawal has no call of its own: destroying the Advertisement destroys its responder.
constexpr std::string_view kAdvertiserLog = "ferrun_server::advertise";
}

ServiceRegistration dns_sd_registration(const AdvertiseRequest& request) {
  ServiceRegistration reg;
  reg.instance = dns_sd_instance_name(request.name);
  reg.host_label = dns_sd_host_label(request.name);
  for (const auto& [key, value] :
       dns_sd_txt_properties(request.name, request.server_id, request.quic_port)) {
    reg.txt.push_back(key + "=" + value);
  }
  reg.services.push_back(ServiceEntry{std::string(kTcpServiceType), request.tcp_port});
  // Without a QUIC port there is a single service, and so a single entry in the advertisement's
  // names.
  if (request.quic_port) {
    reg.services.push_back(ServiceEntry{std::string(kUdpServiceType), *request.quic_port});
  }
  reg.address = request.address;
  return reg;
}

std::expected<Advertisement, MdnsError> dns_sd_register(ResponderFactory& factory,
                                                        const AdvertiseRequest& request) {
  const auto reg = dns_sd_registration(request);
  // DNS counts bytes: a name of at most 63 characters may still need more than a label
  // holds. The headsets' hello answer keeps the whole name.
  if (reg.instance != request.name) {
    ferrun_core::log::warn(kAdvertiserLog,
                           "the device name is longer than a DNS-SD name; it is announced cut",
                           {{"name", request.name}, {"announced", reg.instance}});
  }
  auto responder = factory.start(reg);
  if (!responder) return std::unexpected(responder.error());
  Advertisement ad{.request = request, .responder = std::move(*responder), .names = {}};
  // The type already ends in its domain, so "Den" and "_x._tcp.local." give "Den._x._tcp.local.".
  // These are the names asked for; an alternative the responder takes after a clash is not
  // reflected here.
  for (const auto& service : reg.services) ad.names.push_back(reg.instance + "." + service.type);
  return ad;
}

std::expected<void, MdnsError> advertisement_update(ResponderFactory& factory,
                                                    std::optional<Advertisement>& current,
                                                    const std::optional<AdvertiseRequest>& wanted) {
  // Applying an equal request again returns early, which spares the network a goodbye and a new
  // round of probing.
  if (current && wanted && current->request == *wanted) return {};
  // The old services say goodbye before the new ones are probed for.
  current.reset();
  if (!wanted) return {};
  auto ad = dns_sd_register(factory, *wanted);
  // current is already empty here, so applying the same request later does not match above and
  // tries again.
  if (!ad) return std::unexpected(ad.error());
  ferrun_core::log::info(kAdvertiserLog, "Bonjour advertising",
                         {{"names", fmt::format("{}", fmt::join(ad->names, ", "))}});
  current = std::move(*ad);
  return {};
}

Advertiser::Advertiser(std::shared_ptr<ResponderFactory> factory) : factory_(std::move(factory)) {}

std::expected<void, MdnsError> Advertiser::apply(const std::optional<AdvertiseRequest>& wanted) {
  std::lock_guard lock(mutex_);
  return advertisement_update(*factory_, current_, wanted);
}

bool Advertiser::active() const {
  std::lock_guard lock(mutex_);
  return current_.has_value();
}

std::vector<std::string> Advertiser::names() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller's list is unaffected by a later apply.
  return current_ ? current_->names : std::vector<std::string>{};
}

boost::asio::awaitable<std::expected<void, MdnsError>> advertiser_apply(
    std::shared_ptr<Advertiser> advertiser, ferrun_core::sync::BlockingExecutor pool,
    std::optional<AdvertiseRequest> wanted) {
  // The copied shared_ptr keeps the Advertiser alive for as long as the pool holds this work.
  auto work = [advertiser, wanted] { return advertiser->apply(wanted); };
  co_return co_await ferrun_core::sync::run_blocking(pool, work);
}

}  // namespace ferrun_server::advertise
