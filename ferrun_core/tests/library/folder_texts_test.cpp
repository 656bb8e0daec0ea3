// The folder texts that hold a folder, against the holding rule tested folder by folder.
#include "ferrun_core/library/folder_texts.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ferrun_core::library::folder_texts_test {
namespace {

// The rule as the listings state it: equal, or a beginning followed by "/" or ending in "/".
bool holds(std::string_view dir, std::string_view folder) {
  if (dir == folder) return true;
  return dir.size() > folder.size() && dir.starts_with(folder) &&
         (dir[folder.size()] == '/' || (!folder.empty() && folder.back() == '/'));
}

TEST(FolderTextsHolding, EachHoldingTextOnceAndNoOther) {
  for (const std::string dir : {"/", "/a", "/a/b", "/a/b/", "/a//b", "//srv/share/x", "/a b/c.d"}) {
    SCOPED_TRACE(dir);
    std::map<std::string, int> given;
    folder_texts_holding(dir, [&](std::string_view text) { ++given[std::string(text)]; });
    // Every beginning of the text, and texts that only look alike.
    std::vector<std::string> candidates = {"/ab", "/a/bc", "a", "/b"};
    for (std::size_t n = 0; n <= dir.size(); ++n) candidates.push_back(dir.substr(0, n));
    for (const auto& folder : candidates) {
      SCOPED_TRACE(folder);
      EXPECT_EQ(given.contains(folder), holds(dir, folder));
    }
    for (const auto& [text, count] : given) {
      EXPECT_EQ(count, 1) << text;
      EXPECT_TRUE(holds(dir, text)) << text;
    }
  }
}

}  // namespace
}  // namespace ferrun_core::library::folder_texts_test
