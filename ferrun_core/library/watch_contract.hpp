// What the watch pipeline and the library agree on, apart from either's machinery: the
// file keys and listing records, the observations the watch hands over, the settling rows
// it reads back, and the interface it reaches the library through. Nothing here needs the
// asynchronous runtime, so the watch can depend on it without the library's handle.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "ferrun_core/error.hpp"
#include "ferrun_core/library/observation.hpp"

namespace ferrun_core::library {

// One file the library still holds as settling; `due` once it has been quiet for the
// settle time, so that it is worth testing whether it opens.
struct SettlingRow {
  std::string dir{};
  std::string name{};
  std::filesystem::path path{};
  bool due = false;  // quiet for the settle time
  bool operator==(const SettlingRow&) const = default;
};

// What the pipeline and the settle check need of the library. In the backend the
// library's handle stands behind it; every call may block on the library's lock, so
// they are made on the blocking pool.
class PipelineLibrary {
 public:
  virtual ~PipelineLibrary() = default;
  // Every file the library knows, sorted.
  virtual std::vector<FileKey> known_file_keys() = 0;
  // Applies the whole batch at once.
  virtual std::expected<void, CoreError> observe_batch(
      std::vector<LibraryObservation> observations) = 0;
  // The settling files worth a look, in key order.
  virtual std::vector<SettlingRow> settling_rows() = 0;
};

}  // namespace ferrun_core::library
