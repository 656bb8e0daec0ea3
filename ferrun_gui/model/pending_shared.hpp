// Stand-ins for the window's shared theme, widgets and formatters until they land.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace ferrun_gui::app {

enum class Tone { Good, Info, Warn, Bad, Muted };

inline std::string format_utc_datetime(std::int64_t ms) {
  return fmt::format("dt{}", ms);
}
inline std::string format_relative_date(std::int64_t now_ms, std::int64_t ms) {
  return fmt::format("rel{}", now_ms - ms);
}
inline std::string format_duration(std::optional<double> s) {
  return s ? fmt::format("{}", *s) : "-";
}

}  // namespace ferrun_gui::app
