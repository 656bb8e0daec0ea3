// A settling file as the library hands it out: the watch's settle check reads these rows
// back to test whether each file opens yet.
#pragma once

#include <filesystem>
#include <string>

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

}  // namespace ferrun_core::library
