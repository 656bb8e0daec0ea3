// Path components and path equality.
#include "ferrun_core/fs/path_compare.hpp"

namespace ferrun_core::fs {

std::vector<std::string> path_components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    // A trailing separator yields an empty last part; skipping it makes "a/b/" equal to "a/b".
    if (part.empty()) continue;
    // A leading "." is kept, so "./a" and "a" differ.
    if (part == "." && !out.empty()) continue;
    out.push_back(part.string());
  }
  return out;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components(a) == path_components(b);
}

}  // namespace ferrun_core::fs
