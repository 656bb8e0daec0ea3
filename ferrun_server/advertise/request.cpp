// The wanted announcement, the host label and the TXT record.
#include "ferrun_server/advertise/request.hpp"

#include "ferrun_core/utf8.hpp"

namespace ferrun_server::advertise {

bool listens_on_loopback_only(const std::optional<boost::asio::ip::address>& listen_address) {
  // No address means the listeners are bound to every interface, so other machines can reach them.
  if (!listen_address) return false;
  if (listen_address->is_v6() && listen_address->to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, listen_address->to_v6())
        .is_loopback();
  }
  return listen_address->is_loopback();
}

std::optional<AdvertiseRequest> advertisement_request(
    const ferrun_core::settings::NetworkSettings& network, std::string_view default_device_name,
    std::string_view server_id, std::optional<std::uint16_t> tcp_port,
    std::optional<std::uint16_t> quic_port,
    const std::optional<boost::asio::ip::address>& listen_address) {
  // A QUIC port alone is not enough. This test also guards the dereference of tcp_port below.
  if (!network.advertise_bonjour || !tcp_port || listens_on_loopback_only(listen_address)) {
    return std::nullopt;
  }
  std::optional<boost::asio::ip::address> address;
  // An unspecified address ("0.0.0.0", "::") listens on every interface.
  if (listen_address && !listen_address->is_unspecified()) address = listen_address;
  // The views are copied into strings, so the request may outlive its arguments. The name stays
  // uncut here; dns_sd_instance_name and dns_sd_txt_properties each cut it to their own limit.
  return AdvertiseRequest{
      .name = network.device_name ? *network.device_name : std::string(default_device_name),
      .server_id = std::string(server_id),
      .tcp_port = *tcp_port,
      .quic_port = quic_port,
      .address = address,
  };
}

std::string dns_sd_host_label(std::string_view name) {
  std::string mapped;
  mapped.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    // One "-" per character, however many bytes it takes.
    const auto d = ferrun_core::utf8::decode(name, pos);
    // Progress depends on decode reporting a length of at least 1. "Zoë's PC" becomes "zo--s-pc",
    // the two bytes of "ë" giving one "-".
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
  // Reached for an empty name and for one without any ASCII letter or digit, which would otherwise
  // give an empty label.
  if (first == std::string::npos) return "pc";
  const auto last = mapped.find_last_not_of('-');
  std::string label = mapped.substr(first, last - first + 1);
  // The label is pure ASCII by now, so a cut by bytes cannot split a character.
  if (label.size() > kMaxLabelBytes) label.resize(kMaxLabelBytes);
  return label;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  std::size_t end = 0;
  while (end < text.size()) {
    const auto d = ferrun_core::utf8::decode(text, end);
    // A character that would cross the limit is left out whole: "aé" cut to 2 bytes gives "a",
    // since "é" needs bytes 2 and 3. The result is a view into the caller's text and lives no
    // longer than it.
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
  // The value may take 255 - 4 - 1 = 250 bytes, the 1 being the "=".
  props.emplace_back(std::string(kNameKey), std::string(cut_at_char_boundary(
                                                name, kMaxTxtStringBytes - kNameKey.size() - 1)));
  if (quic_port) props.emplace_back("quic", std::to_string(*quic_port));
  props.emplace_back("id", std::string(server_id));
  return props;
}

}  // namespace ferrun_server::advertise
