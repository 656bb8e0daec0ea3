// The log tail: lines of an event, blank lines and carriage returns, the bound, the copy.
#include "ferrun_gui/shell/logging/buffer.hpp"

#include <gtest/gtest.h>

namespace ferrun_gui::logging::buffer_test {
namespace {

using Lines = std::vector<std::string>;

TEST(LogBuffer, AnEventsLinesWithoutBlankOnesOrTheirLineEnds) {
  struct Case {
    const char* bytes;
    Lines lines;
  };
  // Only one carriage return directly before the line feed belongs to the line end, so "a\r\r\n"
  // keeps the other and "last\r" keeps its own. Lines of nothing but white space are dropped, but
  // white space around text stays. An invalid byte becomes U+FFFD.
  const std::vector<Case> cases = {
      {"one\n", {"one"}},
      {"one\ntwo\nthree\n", {"one", "two", "three"}},
      {"no line end", {"no line end"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"last\r", {"last\r"}},
      {"a\n\n  \t\n\r\nb\n", {"a", "b"}},
      {"a\n\xe2\x80\x83\n", {"a"}},  // an em space is white space too
      {"  indented \n", {"  indented "}},
      {"bad \xff byte\n", {"bad \xef\xbf\xbd byte"}},
      {"", {}},
      {"\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    LogBuffer buffer(10);
    buffer.append(c.bytes);
    EXPECT_EQ(buffer.tail(10), c.lines);
  }
}

TEST(LogBuffer, KeepsTheNewestLinesAndCopiesTheTailOldestFirst) {
  LogBuffer buffer(500);
  for (int i = 1; i <= 501; ++i) buffer.append("line " + std::to_string(i) + "\n");
  const auto all = buffer.tail(1000);
  ASSERT_EQ(all.size(), 500U);
  EXPECT_EQ(all.front(), "line 2");
  EXPECT_EQ(all.back(), "line 501");
  const auto tail = buffer.tail(200);
  ASSERT_EQ(tail.size(), 200U);
  // The newest 200 of 501 begin at 501 - 200 + 1 = 302.
  EXPECT_EQ(tail.front(), "line 302");
  EXPECT_EQ(tail.back(), "line 501");
  EXPECT_TRUE(buffer.tail(0).empty());
}

TEST(LogBuffer, AnEventLongerThanTheBoundKeepsItsLastLines) {
  LogBuffer buffer(3);
  buffer.append("x\n");
  // Four lines against a bound of three: both "x" and the event's own first line go.
  buffer.append("a\nb\nc\nd\n");
  EXPECT_EQ(buffer.tail(5), (Lines{"b", "c", "d"}));
}

TEST(LogBuffer, TheSharedTailIsCopiedAgainOnlyAfterALineCame) {
  LogBuffer buffer(4);
  buffer.append("a\n");
  const auto first = buffer.shared_tail(2);
  // This compares the pointers, not the lines.
  EXPECT_EQ(buffer.shared_tail(2), first) << "nothing new: the same copy";
  EXPECT_EQ(*buffer.shared_tail(1), (Lines{"a"}));
  // A blank event adds no line, so the tail stays the same.
  buffer.append("   \n");
  EXPECT_EQ(*buffer.shared_tail(2), (Lines{"a"}));
  buffer.append("b\nc\n");
  const auto later = buffer.shared_tail(2);
  // first is still held, so its address cannot have been reused for the new copy.
  EXPECT_NE(later, first);
  EXPECT_EQ(*later, (Lines{"b", "c"}));
  EXPECT_EQ(*first, (Lines{"a"})) << "a copy handed out never changes";
}

}  // namespace
}  // namespace ferrun_gui::logging::buffer_test
