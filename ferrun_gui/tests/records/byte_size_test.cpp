// Byte counts as the window shows them.
#include "ferrun_gui/records/byte_size.hpp"

#include <gtest/gtest.h>

namespace ferrun_gui::app::byte_size_test {
namespace {

TEST(ByteSize, UnitsAndDecimals) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // One decimal is shown below 100 of a unit and none from 100 on; plain bytes have none. TiB is
  // the largest unit, so 2^50 reads 1024 TiB, and 2^64 - 1 rounds up to 2^24 TiB.
  const std::vector<Case> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {99 * 1024, "99.0 KiB"},
      {100 * 1024, "100 KiB"},
      {1023 * 1024, "1023 KiB"},
      {1024 * 1024, "1.0 MiB"},
      {5ULL * 1024 * 1024 * 1024, "5.0 GiB"},
      {1ULL << 40, "1.0 TiB"},
      {1ULL << 50, "1024 TiB"},
      {~0ULL, "16777216 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_byte_size(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace ferrun_gui::app::byte_size_test
