// A path's components as one text, so that tables can hash and prefix-test paths the way
// this platform compares them: "/a//b/" and "/a/b" give one key, and a key that starts
// with another's lies at or below it on whole components.
#pragma once

#include <filesystem>
#include <string>

#include "ferrun_core/fs/path_compare.hpp"

namespace ferrun_core::watch {

inline std::string path_key(const std::filesystem::path& path) {
  std::string key;
  for (const auto& part : fs::path_components(path)) {
    key += part;
    key.push_back('\0');  // no component holds a NUL, so the joins cannot be confused
  }
  return key;
}

}  // namespace ferrun_core::watch
