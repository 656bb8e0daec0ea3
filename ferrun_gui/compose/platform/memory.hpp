// The allocator's settings for the server process.
#pragma once

namespace ferrun_gui::compose::platform {

// Few allocation arenas: with one per busy thread (the runtime's, the pool's, the builds'
// helpers), memory a thread freed stays in its arena and the resident size only grows.
void allocator_arenas_limit();

}  // namespace ferrun_gui::compose::platform
