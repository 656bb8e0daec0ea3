// The folder texts that hold a file's folder: what lets a file be matched with many listed
// folders by a few lookups instead of comparing it with every folder.
#pragma once

#include <cstddef>
#include <string_view>

namespace ferrun_core::library {

// Calls `f` once with every text T that holds `dir` (a normalised folder text): `dir`
// itself, and each text ending just before or just after one of its "/", so "/a/b" gives
// "/a/b", "", "/", "/a" and "/a/". Matching these by equality is the same as testing every
// folder with the rule "equal, or a beginning followed by "/" or ending with "/"".
template <class F>
void folder_texts_holding(std::string_view dir, F f) {
  f(dir);
  for (std::size_t j = 0; j < dir.size(); ++j) {
    if (dir[j] != '/') continue;
    // After "//" the text before this "/" was given as the one after the previous one.
    if (j == 0 || dir[j - 1] != '/') f(dir.substr(0, j));
    if (j + 1 < dir.size()) f(dir.substr(0, j + 1));
  }
}

}  // namespace ferrun_core::library
