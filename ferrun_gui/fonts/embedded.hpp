// The typeface the build compiles in: Instrument Sans Regular and SemiBold (SIL Open Font
// License; the licence travels beside the program). The bytes come from sources the build
// generates from the font files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ferrun_gui::fonts {

extern const std::uint8_t instrument_sans_regular[];
extern const std::size_t instrument_sans_regular_size;
extern const std::uint8_t instrument_sans_semibold[];
extern const std::size_t instrument_sans_semibold_size;

inline std::span<const std::uint8_t> embedded_regular() {
  return {instrument_sans_regular, instrument_sans_regular_size};
}
inline std::span<const std::uint8_t> embedded_semibold() {
  return {instrument_sans_semibold, instrument_sans_semibold_size};
}

}  // namespace ferrun_gui::fonts
