// What the server announces over DNS-SD: the wanted announcement made from the settings
// and the bound listeners, the host label made from the device name, and the TXT record.
// A device name the user set is refused by the settings validation when DNS cannot carry
// it whole; the computer's own name is not checked that way, so names are still cut to
// what DNS can carry: an instance label holds 63 bytes and a TXT string 255.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "ferrun_core/settings/settings.hpp"

namespace ferrun_server::advertise {

inline constexpr std::string_view kTcpServiceType = "_vorivoz._tcp.local.";
inline constexpr std::string_view kUdpServiceType = "_vorivoz._udp.local.";

// The longest DNS label and the longest TXT string, in bytes.
inline constexpr std::size_t kMaxLabelBytes = 63;
inline constexpr std::size_t kMaxTxtStringBytes = 255;

struct AdvertiseRequest {
  std::string name;  // the instance name as the user set it (not yet cut)
  std::string server_id;
  std::uint16_t tcp_port = 0;
  std::optional<std::uint16_t> quic_port;
  // The one address the listeners are bound to; none when they listen on every interface.
  std::optional<boost::asio::ip::address> address = std::nullopt;
  bool operator==(const AdvertiseRequest&) const = default;
};

// Whether the listeners reach only this machine: an announcement would send headsets to
// addresses where nothing listens.
bool listens_on_loopback_only(const std::optional<boost::asio::ip::address>& listen_address);

// None when advertising is off, no TCP listener is bound or the listeners are bound to a
// loopback address. The ports are those the listeners actually bound (none for a listener
// that is not there); `listen_address` is the one address they are bound to, if any.
std::optional<AdvertiseRequest> advertisement_request(
    const ferrun_core::settings::NetworkSettings& network, std::string_view default_device_name,
    std::string_view server_id, std::optional<std::uint16_t> tcp_port,
    std::optional<std::uint16_t> quic_port,
    const std::optional<boost::asio::ip::address>& listen_address = std::nullopt);

// Lower-case letters and digits kept, everything else "-", outer "-" removed, at most 63
// characters; "pc" when nothing is left.
std::string dns_sd_host_label(std::string_view name);

// The longest prefix of `text` that ends on a character boundary and holds at most
// `max_bytes` bytes.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// The name the services are registered under: the name cut to one DNS label.
std::string dns_sd_instance_name(std::string_view name);

using TxtProperty = std::pair<std::string, std::string>;

// "v", "name", "quic" (only with a QUIC port) and "id", in that order; the name value is
// cut so that "name=" and the value fit one TXT string.
std::vector<TxtProperty> dns_sd_txt_properties(std::string_view name, std::string_view server_id,
                                               std::optional<std::uint16_t> quic_port);

}  // namespace ferrun_server::advertise
