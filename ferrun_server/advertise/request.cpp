// The wanted announcement, the host label and the TXT record.
#include "ferrun_server/advertise/request.hpp"

#include "ferrun_core/utf8.hpp"

namespace ferrun_server::advertise {

std::optional<AdvertiseRequest> advertisement_request(
    const ferrun_core::settings::NetworkSettings& network, std::string_view default_device_name,
    std::string_view server_id, std::optional<std::uint16_t> tcp_port,
    std::optional<std::uint16_t> quic_port) {
  if (!network.advertise_bonjour || !tcp_port) return std::nullopt;
  return AdvertiseRequest{
      .name = network.device_name ? *network.device_name : std::string(default_device_name),
      .server_id = std::string(server_id),
      .tcp_port = *tcp_port,
      .quic_port = quic_port,
  };
}

std::string dns_sd_host_label(std::string_view name) {
  std::string mapped;
  mapped.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    // One "-" per character, however many bytes it takes.
    const auto d = ferrun_core::utf8::decode(name, pos);
    pos += d.len;
    const char32_t c = d.cp;
    if ((c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z')) {
      mapped.push_back(static_cast<char>(c));
    } else if (c >= U'A' && c <= U'Z') {
      mapped.push_back(static_cast<char>(c - U'A' + U'a'));
    } else {
      mapped.push_back('-');
    }
  }
  const auto first = mapped.find_first_not_of('-');
  if (first == std::string::npos) return "pc";
  const auto last = mapped.find_last_not_of('-');
  std::string label = mapped.substr(first, last - first + 1);
  if (label.size() > kMaxLabelBytes) label.resize(kMaxLabelBytes);
  return label;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  std::size_t end = 0;
  while (end < text.size()) {
    const auto d = ferrun_core::utf8::decode(text, end);
    if (end + d.len > max_bytes) break;
    end += d.len;
  }
  return text.substr(0, end);
}

std::string dns_sd_instance_name(std::string_view name) {
  return std::string(cut_at_char_boundary(name, kMaxLabelBytes));
}

std::vector<TxtProperty> dns_sd_txt_properties(std::string_view name, std::string_view server_id,
                                               std::optional<std::uint16_t> quic_port) {
  constexpr std::string_view kNameKey = "name";
  std::vector<TxtProperty> props;
  props.emplace_back("v", "1");
  props.emplace_back(
      std::string(kNameKey),
      std::string(cut_at_char_boundary(name, kMaxTxtStringBytes - kNameKey.size() - 1)));
  if (quic_port) props.emplace_back("quic", std::to_string(*quic_port));
  props.emplace_back("id", std::string(server_id));
  return props;
}

}  // namespace ferrun_server::advertise
