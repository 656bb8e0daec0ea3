// The Transport page's texts, apart from its drawing: the listener rows, the UDP buffer
// figures, the connection tips, the counters, and the Turbo fields with their ranges.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ferrun_core/settings/settings.hpp"
#include "ferrun_server/server_state.hpp"

namespace ferrun_gui::panels {

inline constexpr std::string_view kNotListening = "not listening";
inline constexpr std::string_view kTurboCheckbox = "Turbo transport (QUIC, UDP)";
inline constexpr std::string_view kTurboHint =
    "The defaults are tuned for a home network. Changes apply to new connections.";

struct TextRow {
  std::string_view label;
  std::string value;
  bool operator==(const TextRow&) const = default;
};

// TCP, QUIC and Bonjour, as the Listeners card lists them.
std::array<TextRow, 3> listener_rows(const ferrun_server::ServerStatusSnapshot& server);

// "4.0 MiB requested, 4.0 MiB / 4.0 MiB granted (receive / send)", the granted sizes as the
// platform grants them (not as it reports them); a warning when less receive buffer was
// granted than asked for.
struct UdpBufferRow {
  std::string value;
  bool warn = false;
};
UdpBufferRow udp_buffer_row(const ferrun_server::UdpBufferReport& report);

const std::array<std::string, 5>& connection_tips();

std::array<TextRow, 4> health_rows(const ferrun_server::ServerStatusSnapshot& server);

// The Turbo card's number fields, in their order: label, inclusive range, suffix and where
// in the transport settings the value lives.
struct TurboField {
  std::string_view label;
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  std::string_view suffix;
  std::variant<std::uint32_t ferrun_core::settings::TransportSettings::*,
               std::uint16_t ferrun_core::settings::TransportSettings::*>
      member;
};
const std::array<TurboField, 8>& turbo_fields();

struct CongestionChoice {
  std::string_view label;
  ferrun_core::settings::Congestion value;
};
inline constexpr std::array<CongestionChoice, 2> kCongestionChoices = {
    CongestionChoice{"BBR (default)", ferrun_core::settings::Congestion::Bbr},
    CongestionChoice{"CUBIC", ferrun_core::settings::Congestion::Cubic}};

std::uint32_t turbo_value(const TurboField& field,
                          const ferrun_core::settings::TransportSettings& transport);
// Stores a typed or dragged value brought into the field's range.
void turbo_store(const TurboField& field, ferrun_core::settings::TransportSettings& transport,
                 std::int64_t value);

}  // namespace ferrun_gui::panels
