// 128-bit integers (a compiler extension) behind one name.
#pragma once

namespace ferrun_core {
__extension__ using Uint128 = unsigned __int128;
__extension__ using Int128 = __int128;
}  // namespace ferrun_core
