// The allocator's settings through glibc's mallopt.
#include "ferrun_gui/compose/platform/memory.hpp"

#include <malloc.h>

namespace ferrun_gui::compose::platform {

namespace {
constexpr int kArenas = 2;
}  // namespace

void allocator_arenas_limit() {
  // A refusal leaves the default, which only costs memory.
  [[maybe_unused]] const int ok = ::mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace ferrun_gui::compose::platform
