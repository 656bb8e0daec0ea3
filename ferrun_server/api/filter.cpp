// Which peer addresses count as the local network.
#include "ferrun_server/api/filter.hpp"

namespace ferrun_server::api {

namespace {
bool is_local_v4(const boost::asio::ip::address_v4& v4) {
  const auto b = v4.to_bytes();
  return b[0] == 10 || b[0] == 127 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) ||
         (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 100 && b[1] >= 64 && b[1] <= 127);
}
}  // namespace

bool is_local_address(const boost::asio::ip::address& address) {
  if (address.is_v4()) return is_local_v4(address.to_v4());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return is_local_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  }
  if (v6.is_loopback()) return true;
  const auto b = v6.to_bytes();
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  // The mask keeps the top two bits, so fe80 through febf match.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return false;
}

}  // namespace ferrun_server::api
