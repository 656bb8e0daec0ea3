// What the server announces over DNS-SD: the wanted announcement made from the settings
// and the bound listeners, the host label made from the device name, and the TXT record.
// Names are cut to what DNS can carry: an instance label holds 63 bytes and a TXT string
// 255, and a name of 63 characters can be longer than that in UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  bool operator==(const AdvertiseRequest&) const = default;
};

// None when advertising is off or no TCP listener is bound. The ports are those the
// listeners actually bound (none for a listener that is not there).
std::optional<AdvertiseRequest> advertisement_request(
    const ferrun_core::settings::NetworkSettings& network, std::string_view default_device_name,
    std::string_view server_id, std::optional<std::uint16_t> tcp_port,
    std::optional<std::uint16_t> quic_port);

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
