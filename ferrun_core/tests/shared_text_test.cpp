// The shared text: it compares, orders and hashes as the text it holds whether or not two
// holders share it, copies share it, and a table keyed by it finds equal texts.
#include "ferrun_core/shared_text.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

namespace ferrun_core::shared_text_test {
namespace {

// The same operations on plain std::string serve as the reference, so no expected result is
// written out by hand.
TEST(SharedText, ComparesOrdersAndHashesAsItsText) {
  // The pairs cover a text that is a prefix of the other, a difference in case only, and bytes
  // above 0x7f, which std::string orders after ASCII letters.
  const struct {
    const char* a;
    const char* b;
  } cases[] = {
      {"", ""},
      {"", "a"},
      {"/lib/A", "/lib/A"},
      {"/lib/A", "/lib/a"},
      {"/lib/B", "/lib/A/sub"},
      {"Caf\xc3\xa9", "Cafe"},
      {"a long folder text well past any small-string buffer", "a long folder text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    const std::string a(c.a);
    const std::string b(c.b);
    // Each side is built from its own string, so equal pairs are compared without one being a copy
    // of the other.
    const SharedText sa(a);
    const SharedText sb(b);
    EXPECT_EQ(sa == sb, a == b);
    EXPECT_EQ(sa <=> sb, a <=> b);
    EXPECT_EQ(sa == b, a == b);
    EXPECT_EQ(sa == std::string_view(b), a == b);
    EXPECT_EQ(sa == c.b, a == b);
    EXPECT_EQ(sa <=> b, a <=> b);
    // Matching the hash of std::string is part of the contract here, not just equal hashes for
    // equal texts.
    EXPECT_EQ(sa.hash(), std::hash<std::string>{}(a));
    EXPECT_EQ(sa.str(), a);
    EXPECT_EQ(sa + "/x", a + "/x");
    EXPECT_EQ("x/" + sb, "x/" + b);
  }
}

TEST(SharedText, CopiesShareOneTextAndEqualTextsMayNot) {
  const SharedText folder(std::string("/media/library/Collection 12/The Show 1234 (2009)"));
  const SharedText copy = folder;
  // Going through a new std::string gives this holder a text of its own, so it equals folder
  // without sharing with it.
  const SharedText equal(std::string(folder.str()));
  EXPECT_TRUE(copy.shares(folder));
  EXPECT_EQ(copy.str().data(), folder.str().data());
  EXPECT_FALSE(equal.shares(folder));
  EXPECT_EQ(equal, folder);
  const SharedText empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, SharedText(""));
  EXPECT_EQ(empty.hash(), SharedText("").hash());
}

TEST(SharedText, TablesFindEqualTexts) {
  const std::unordered_set<SharedText> hashed{SharedText("/lib/A"), SharedText("/lib/B")};
  const std::set<SharedText> ordered{SharedText("/lib/B"), SharedText("/lib/A")};
  // The key is built anew for the lookup, so it can be found only by its text.
  EXPECT_TRUE(hashed.contains(SharedText(std::string("/lib/A"))));
  EXPECT_FALSE(hashed.contains(SharedText("/lib/a")));
  // /lib/B was listed first, so finding /lib/A at the front shows that the order comes from the
  // text.
  EXPECT_EQ(*ordered.begin(), "/lib/A");
  EXPECT_TRUE(ordered.contains(SharedText("/lib/B")));
}

}  // namespace
}  // namespace ferrun_core::shared_text_test
