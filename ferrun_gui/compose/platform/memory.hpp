// The allocator's settings for the server process, and giving freed memory back.
#pragma once

namespace ferrun_gui::compose::platform {

// Few allocation arenas: with one per busy thread (the runtime's, the pool's, the builds'
// helpers), memory a thread freed stays in its arena and the resident size only grows.
// Large blocks (a snapshot's indexes and order, a listing's tables) are mapped apart at a
// fixed size, so that freeing one gives it back at once instead of leaving a hole the long
// lived records then fill.
void allocator_arenas_limit();

// Hands the free pages inside the arenas back to the system: a rebuild frees as much as it
// allocates, and what it freed stays resident otherwise. Blocking, a few milliseconds.
void allocator_give_back();

}  // namespace ferrun_gui::compose::platform
