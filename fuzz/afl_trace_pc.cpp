// Coverage for AFL++ when its GCC plugin cannot be loaded: g++ calls this at the start of
// every basic block of the code built with -fsanitize-coverage=trace-pc, and it records
// the edge into AFL++'s map the way the plugin's instrumentation would. AFL++'s compiler
// runtime (linked beside it) supplies the map, the fork server and the persistent loop.
// This file itself is built without coverage.
#include <cstdint>

extern "C" {
extern unsigned char* __afl_area_ptr;
extern __thread std::uint32_t __afl_prev_loc[];

void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // The map has 65536 cells; the block's address spread over 16 bits names the block.
  const auto cur = static_cast<std::uint32_t>(((pc >> 4) ^ (pc << 8) ^ (pc >> 20)) & 0xFFFF);
  __afl_area_ptr[cur ^ __afl_prev_loc[0]]++;
  __afl_prev_loc[0] = cur >> 1;
}
}
