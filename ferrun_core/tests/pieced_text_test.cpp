// Pieced text: pieces kept by their owners survive the text being moved, the joined text
// is the pieces in order, and runs for a consumer hold every byte once, in order.
#include "ferrun_core/pieced_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ferrun_core::pieced_text_test {
namespace {

TEST(PiecedText, PiecesStayValidWhenTheTextMoves) {
  auto owner = std::make_shared<const std::string>(std::string(40, 'o'));
  PiecedText text;
  text.append_owned("ab");  // short enough to sit inside a string object
  text.append_static("");
  text.append(*owner, owner);
  text.append_static(",");
  const std::weak_ptr<const std::string> watched = owner;
  owner.reset();
  PiecedText moved = std::move(text);
  std::vector<PiecedText> grown;
  grown.push_back(std::move(moved));
  grown.resize(16);  // moves the text again
  const PiecedText& kept = grown.front();
  EXPECT_FALSE(watched.expired()) << "the text keeps its pieces' owners";
  ASSERT_EQ(kept.pieces().size(), 3u) << "an empty piece is not kept";
  EXPECT_EQ(kept.joined(), "ab" + std::string(40, 'o') + ",");
  EXPECT_EQ(kept.size(), 43u);
  EXPECT_EQ(kept.pieces()[1].data(), watched.lock()->data()) << "a shared piece is not copied";
}

TEST(PiecedText, RunsHoldEveryByteOnceInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::size_t run;
  };
  const std::vector<Case> cases = {
      {"none", {}, 8},
      {"small pieces gathered", {"a", "bc", "def", "g", "hi"}, 4},
      {"a piece of the run's size goes alone", {"ab", "cdef", "g"}, 4},
      {"a long piece between short ones", {"a", std::string(20, 'x'), "b", "c"}, 4},
      {"exactly full runs", {"ab", "cd", "ef", "gh"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PiecedText text;
    std::string expected;
    for (const std::string& piece : c.pieces) {
      text.append_owned(piece);
      expected += piece;
    }
    std::string scratch;
    std::string seen;
    std::vector<std::size_t> sizes;
    pieced_text_runs(text, scratch, c.run, [&](std::string_view run) {
      seen.append(run);
      sizes.push_back(run.size());
    });
    EXPECT_EQ(seen, expected);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_GT(sizes[i], 0u);
      // Only a single long piece may exceed the run; gathered runs stay within it.
      if (sizes[i] > c.run) {
        EXPECT_EQ(sizes[i], 20u);
      }
      // Two neighbouring gathered runs that fit together would be a wasted call.
      if (i + 1 < sizes.size() && sizes[i] < c.run && sizes[i + 1] < c.run) {
        EXPECT_GT(sizes[i] + sizes[i + 1], c.run) << "run " << i;
      }
    }
  }
}

}  // namespace
}  // namespace ferrun_core::pieced_text_test
