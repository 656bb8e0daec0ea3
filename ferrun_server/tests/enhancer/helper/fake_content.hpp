// What the stand-in live enhancer serves, shared with the tests that check it arrived
// unchanged: a playlist text per item, and init and media segments of bytes that run
// through every value, so that any lost, added or altered byte shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ferrun_server::testing::fake_enhancer {

inline std::string playlist(std::string_view item) {
  return "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MAP:URI=\"init.mp4\"\n"
         "#EXTINF:2.0,\nseg/0.m4s\n#EXTINF:2.0,\nseg/1.m4s\n# " +
         std::string(item) + "\n";
}

// Segment `number`; the init segment is the one numbered 1000000.
inline std::string segment(std::uint32_t number) {
  const std::size_t size = 70'000 + (number % 7) * 1'111;
  std::string bytes(size, '\0');
  std::uint32_t x = number * 2654435761u + 12345u;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<char>((x >> 16) ^ i);
  }
  return bytes;
}

inline constexpr std::uint32_t kInitNumber = 1'000'000;

inline std::string init_segment() {
  return segment(kInitNumber);
}

// The file beside the program that changes how it starts: "listen_delay_ms=N" waits N ms
// before listening, "exit_after_ms=N" exits after N ms without ever listening.
inline constexpr std::string_view kConfigName = "fake-enhancer.conf";

}  // namespace ferrun_server::testing::fake_enhancer
