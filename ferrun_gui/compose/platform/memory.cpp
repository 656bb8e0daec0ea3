// The allocator's settings through glibc's mallopt, and its trim.
#include "ferrun_gui/compose/platform/memory.hpp"

#include <malloc.h>

namespace ferrun_gui::compose::platform {

namespace {
constexpr int kArenas = 2;
// Setting these fixes them: glibc would otherwise raise the mapping threshold to the size
// of every mapped block freed, and from then on serve such blocks from the arenas.
constexpr int kMapFrom = 128 * 1024;
constexpr int kTrimAbove = 1024 * 1024;
}  // namespace

void allocator_arenas_limit() {
  // A refusal leaves the default, which only costs memory.
  [[maybe_unused]] const int arenas = ::mallopt(M_ARENA_MAX, kArenas);
  [[maybe_unused]] const int map = ::mallopt(M_MMAP_THRESHOLD, kMapFrom);
  [[maybe_unused]] const int trim = ::mallopt(M_TRIM_THRESHOLD, kTrimAbove);
}

void allocator_give_back() {
  ::malloc_trim(0);
}

}  // namespace ferrun_gui::compose::platform
