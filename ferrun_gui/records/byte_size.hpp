// Byte counts as the window shows them: "512 B", "1.5 KiB", "120 MiB".
#pragma once

#include <cstdint>
#include <string>

namespace ferrun_gui::app {

// Under 1024 the count and " B"; else divided by 1024 up to four times (stopping below
// 1024) with KiB, MiB, GiB or TiB, one decimal under 100 and none from 100.
std::string format_byte_size(std::uint64_t bytes);

}  // namespace ferrun_gui::app
