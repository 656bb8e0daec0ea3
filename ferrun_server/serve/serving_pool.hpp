// The blocking pool that the file reads of answers run on (media ranges, subtitles,
// thumbnails), apart from the pool that the library's and the jobs' work shares: a folder
// walk or a snapshot build there never keeps a range waiting.
#pragma once

#include <algorithm>
#include <cstddef>

#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_server/serve/serving_lanes.hpp"

namespace ferrun_server::serve {

// Made at its first use with a thread per serving lane (at least two, so that one slow
// disk read does not hold up every answer) and kept for the life of the process: a read
// still in flight may outlive the server that began it.
inline ferrun_core::sync::BlockingExecutor serving_file_pool() {
  static ferrun_core::sync::BlockingPool pool(std::max<std::size_t>(2, serving_lane_count()));
  return pool.get_executor();
}

}  // namespace ferrun_server::serve
