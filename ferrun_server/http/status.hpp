// Standard reason phrases of the HTTP status codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ferrun_server::http {

// None for a code the status registry does not name.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

}  // namespace ferrun_server::http
