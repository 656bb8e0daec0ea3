// Test helper: observations as short lines, so that a test compares whole batches.
#pragma once

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ferrun_core/library/observation.hpp"

namespace ferrun_core::testing {

// "seen <path> o<origin>", "gone <dir>|<name>", "listed <folder> [<keys in key order>]",
// "checked <dir>|<name> present=<0|1> size=<n> readable=<0|1>", "subtitles changed <dir>".
// The sidecar names a walk reports beside its files are left out (sidecar_lines has them),
// so that the tests of files read as they are.
inline std::vector<std::string> observation_lines(
    const std::vector<library::LibraryObservation>& observations) {
  using Obs = library::LibraryObservation;
  std::vector<std::string> out;
  for (const auto& o : observations) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Obs::FileSeen>) {
            out.push_back(fmt::format("seen {} o{}", v.record.path.string(),
                                      static_cast<int>(v.record.origin)));
          } else if constexpr (std::is_same_v<T, Obs::FileGone>) {
            out.push_back(fmt::format("gone {}|{}", v.key.dir, v.key.name));
          } else if constexpr (std::is_same_v<T, Obs::FolderListed>) {
            std::vector<library::FileKey> keys(v.keys.begin(), v.keys.end());
            std::sort(keys.begin(), keys.end());
            std::vector<std::string> names;
            for (const auto& k : keys) names.push_back(k.dir + "|" + k.name);
            out.push_back(fmt::format("listed {} [{}]", v.folder, fmt::join(names, " ")));
          } else if constexpr (std::is_same_v<T, Obs::FileChecked>) {
            out.push_back(fmt::format("checked {}|{} present={} size={} readable={}", v.key.dir,
                                      v.key.name, v.present ? 1 : 0, v.size, v.readable ? 1 : 0));
          } else if constexpr (std::is_same_v<T, Obs::SidecarsChanged>) {
            out.push_back("subtitles changed " + v.folder);
          } else if constexpr (!std::is_same_v<T, Obs::SidecarsListed>) {
            out.push_back("other");
          }
        },
        o.value);
  }
  return out;
}

// "<dir> [<names sorted>]" for every folder of every sidecar listing, in their order.
inline std::vector<std::string> sidecar_lines(
    const std::vector<library::LibraryObservation>& observations) {
  std::vector<std::string> out;
  for (const auto& o : observations) {
    const auto* listed = std::get_if<library::LibraryObservation::SidecarsListed>(&o.value);
    if (listed == nullptr) continue;
    for (auto [dir, names] : listed->folders) {
      std::sort(names.begin(), names.end());
      out.push_back(fmt::format("{} [{}]", dir, fmt::join(names, " ")));
    }
  }
  return out;
}

}  // namespace ferrun_core::testing
