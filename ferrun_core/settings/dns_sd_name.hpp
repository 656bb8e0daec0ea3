// The byte limits a device name meets when it is announced over DNS-SD: it is the instance
// label of the services and the value of the TXT entry "name=". DNS counts bytes, so a
// name of few characters can still be too long in UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ferrun_core::settings {

// The longest DNS label and the longest TXT string, in bytes.
inline constexpr std::size_t kDnsLabelMaxBytes = 63;
inline constexpr std::size_t kTxtStringMaxBytes = 255;
inline constexpr std::string_view kTxtNamePrefix = "name=";

// Why `name` cannot be announced whole, or none when it can.
std::optional<std::string> dns_sd_name_problem(std::string_view name);

}  // namespace ferrun_core::settings
