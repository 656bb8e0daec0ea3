// How far below a library folder the walks and the change watches go. No library nests
// this deep; a tree that does is a loop (a folder mounted inside itself) or a path the
// system reads differently from the program, and either would be walked for ever.
#pragma once

#include <cstddef>

namespace ferrun_core::watch {

inline constexpr std::size_t kMaxFolderDepth = 64;

}  // namespace ferrun_core::watch
