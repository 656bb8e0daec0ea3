// The out-of-line optional: copies share one value, assigning or resetting one holder
// leaves its copies as they were, and holders compare by value, also against an optional.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ferrun_core/shared_value.hpp"

namespace ferrun_core::shared_value_test {
namespace {

using Text = SharedValue<std::string>;

TEST(SharedValue, CopiesShareTheValueAndAssigningReplacesItForOneHolder) {
  Text a = std::string(200, 'x');
  const Text b = a;
  // Comparing addresses tells sharing apart from two equal copies, which a comparison of values
  // could not do.
  EXPECT_EQ(&*a, &*b) << "a copy holds the same value, not a second one";

  // Assignment must give this holder a new value rather than write into the shared one, or b would
  // change as well.
  a = std::string("other");
  EXPECT_EQ(*a, "other");
  EXPECT_EQ(*b, std::string(200, 'x'));

  Text c = b;
  // Only c lets go; b still holds the 200 characters.
  c.reset();
  EXPECT_FALSE(c);
  EXPECT_TRUE(b.has_value());
  EXPECT_EQ(b->size(), 200u);
}

TEST(SharedValue, ComparesByValue) {
  struct Case {
    const char* name;
    Text a;
    Text b;
    bool equal;
  };
  // The case of equal values set apart builds two separate strings, so a comparison of addresses
  // alone would fail it.
  const std::vector<Case> cases = {
      {"both empty", Text{}, Text{std::nullopt}, true},
      {"empty and set", Text{}, Text{std::string("a")}, false},
      {"set and empty", Text{std::string("a")}, Text{}, false},
      {"equal values apart", Text{std::string("a")}, Text{std::string("a")}, true},
      {"other values", Text{std::string("a")}, Text{std::string("b")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
    // Both operand orders are tried, since the optional may stand on either side.
    EXPECT_EQ(c.a == c.b.to_optional(), c.equal);
    EXPECT_EQ(c.b.to_optional() == c.a, c.equal);
  }
}

TEST(SharedValue, TakesAndGivesBackAnOptional) {
  const Text from_empty = std::optional<std::string>{};
  // An empty optional must give an empty holder, not one that holds an empty string.
  EXPECT_FALSE(from_empty);
  EXPECT_EQ(from_empty.to_optional(), std::nullopt);

  const Text from_set = std::optional<std::string>("kept");
  ASSERT_TRUE(from_set);
  EXPECT_EQ(from_set.to_optional(), std::optional<std::string>("kept"));
}

}  // namespace
}  // namespace ferrun_core::shared_value_test
