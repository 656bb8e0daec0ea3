// Byte counts for the window.
#include "ferrun_gui/records/byte_size.hpp"

#include <array>

#include <fmt/format.h>

namespace ferrun_gui::app {

// Picks the largest fitting binary unit for a byte count and prints it with few digits.
std::string format_byte_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<const char*, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  value /= 1024;
  // 1048576 bytes enter as 1024 KiB and leave as 1.0 MiB. The bound on unit stops at the last
  // name, so 2048 TiB stays in TiB.
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  if (value < 100) return fmt::format("{:.1f} {}", value, kUnits[unit]);
  return fmt::format("{:.0f} {}", value, kUnits[unit]);
}

}  // namespace ferrun_gui::app
