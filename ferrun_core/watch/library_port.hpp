// What the watch pipeline and the settle check need of the library: the port they reach
// it through. The runtime above the watch stands the library's handle behind it; the
// watch itself knows only the records it passes.
#pragma once

#include <expected>
#include <vector>

#include "ferrun_core/error.hpp"
#include "ferrun_core/library/observation.hpp"
#include "ferrun_core/library/records.hpp"
#include "ferrun_core/library/settling_row.hpp"

namespace ferrun_core::watch {

using library::SettlingRow;

// Every call may block on the library's lock, so they are made on the blocking pool.
class PipelineLibrary {
 public:
  virtual ~PipelineLibrary() = default;
  // Every file the library knows, sorted.
  virtual std::vector<library::FileKey> known_file_keys() = 0;
  // Applies the whole batch at once.
  virtual std::expected<void, CoreError> observe_batch(
      std::vector<library::LibraryObservation> observations) = 0;
  // The settling files worth a look, in key order.
  virtual std::vector<SettlingRow> settling_rows() = 0;
};

}  // namespace ferrun_core::watch
