// The DNS-SD byte limits of a device name.
#include "ferrun_core/settings/dns_sd_name.hpp"

#include <fmt/format.h>

namespace ferrun_core::settings {

// Checks the byte length of a name against two DNS-SD limits and words the first one it breaks.
std::optional<std::string> dns_sd_name_problem(std::string_view name) {
  // 255 less the 5 bytes of "name=" leaves 250: 251 bytes break this limit, 64 to 250 only the
  // label limit.
  const std::size_t txt_room = kTxtStringMaxBytes - kTxtNamePrefix.size();
  if (name.size() > txt_room) {
    return fmt::format("{} bytes in UTF-8, too long for the DNS-SD TXT entry (at most {})",
                       name.size(), txt_room);
  }
  if (name.size() > kDnsLabelMaxBytes) {
    return fmt::format("{} bytes in UTF-8, too long for a DNS-SD instance name (at most {})",
                       name.size(), kDnsLabelMaxBytes);
  }
  return std::nullopt;
}

}  // namespace ferrun_core::settings
