// Sums of byte counts and sizes that stop at the largest value instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

namespace ferrun_core {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

}  // namespace ferrun_core
