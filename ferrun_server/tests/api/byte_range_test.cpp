// Range parsing, the range decision with If-Range, and If-None-Match matching.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "ferrun_server/api/byte_range.hpp"
#include "ferrun_server/api/conditional.hpp"

namespace ferrun_server::api::byte_range_test {
namespace {

// Runs tables against parse_byte_range, choose_range and if_none_match_matches. Parsing looks at
// the text alone and knows no file size; choose_range adds the size, the method and the validator
// and settles on an outcome with first byte, last byte and length. A range that can't be parsed
// leads to the whole file, while a well-formed one that selects no byte is unsatisfiable. kMax is
// where a number too large for 64 bits ends up.
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// The unit matches in either case and outer spaces and tabs are dropped, but none are allowed
// around the "=". A twenty-digit 99999999999999999999 exceeds 64 bits and is held at kMax instead
// of being refused. "bytes=-0" parses although it selects nothing; turning it down is left to
// choose_range, which knows the size.
TEST(ParseByteRange, Forms) {
  struct Case {
    std::string value;
    std::optional<ByteRange> expected;
  };
  const Case cases[] = {
      {"bytes=0-8", RangeFromTo{0, 8}},
      {"bytes=-10", RangeSuffix{10}},
      {"bytes=990-", RangeFrom{990}},
      {"bytes=-0", RangeSuffix{0}},
      {"Bytes=1-2", RangeFromTo{1, 2}},
      {"BYTES=1-", RangeFrom{1}},
      {" \tbytes=0-1 \t", RangeFromTo{0, 1}},
      {"bytes=5-5", RangeFromTo{5, 5}},
      {"bytes=0-99999999999999999999", RangeFromTo{0, kMax}},
      {"bytes=99999999999999999999-", RangeFrom{kMax}},
      {"bytes=3-1", std::nullopt},
      {"bytes=0-1,4-5", std::nullopt},
      {"bytes= 0-1", std::nullopt},
      {"bytes =0-1", std::nullopt},
      {"items=0-1", std::nullopt},
      {"alpha", std::nullopt},
      {"10", std::nullopt},
      {"bytes=10", std::nullopt},
      {"bytes=-", std::nullopt},
      {"bytes=", std::nullopt},
      {"bytes=+1-2", std::nullopt},
      {"bytes=1--2", std::nullopt},
      {"bytes=-5-", std::nullopt},
      {"bytes=0x1-2", std::nullopt},
      {"byte=0-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_byte_range(c.value), c.expected);
  }
}

// range and if_range hold one entry per header line, so an empty list means the header is absent
// and two entries mean it was sent twice. expected lists the outcome, the first byte, the last
// byte (inclusive) and the length.
struct RangeCase {
  std::string name;
  std::vector<std::string> range;
  std::vector<std::string> if_range;
  bool is_get;
  std::uint64_t total;
  RangeChoice expected;
};

// Needs more than 32 bits, so offsets squeezed into a 32-bit type would show up. The ULL matters
// too, as 5 << 30 doesn't fit in a 32-bit int.
constexpr std::uint64_t kFiveGiB = 5ULL << 30;

// A suffix counts back from the end: "-10" of 1000 bytes starts at 1000 - 10 = 990 and ends at
// 999. On a 4-byte file the start stops at 0 and the length is 4. An empty file without a range is
// Whole with last byte 0 and length 0, as there is no total - 1 to report. If-Range is settled
// before the bounds, so "bytes=5000-" with a stale tag gives the whole file and not Unsatisfiable.
TEST(ChooseRange, Table) {
  using enum RangeOutcome;
  const std::string tag = "\"v1\"";
  const RangeCase cases[] = {
      {"first nine", {"bytes=0-8"}, {}, true, 1000, {Partial, 0, 8, 9}},
      {"suffix", {"bytes=-10"}, {}, true, 1000, {Partial, 990, 999, 10}},
      {"open end", {"bytes=990-"}, {}, true, 1000, {Partial, 990, 999, 10}},
      {"end clamped", {"bytes=500-5000"}, {}, true, 1000, {Partial, 500, 999, 500}},
      {"huge end clamped", {"bytes=0-99999999999999999999"}, {}, true, 100, {Partial, 0, 99, 100}},
      {"start at end", {"bytes=1000-"}, {}, true, 1000, {Unsatisfiable, 0, 0, 0}},
      {"start past end", {"bytes=2000-3000"}, {}, true, 1000, {Unsatisfiable, 0, 0, 0}},
      {"zero suffix", {"bytes=-0"}, {}, true, 1000, {Unsatisfiable, 0, 0, 0}},
      {"suffix longer than file", {"bytes=-10"}, {}, true, 4, {Partial, 0, 3, 4}},
      {"one byte file", {"bytes=0-0"}, {}, true, 1, {Partial, 0, 0, 1}},
      {"five byte file from 5", {"bytes=5-"}, {}, true, 5, {Unsatisfiable, 0, 0, 0}},
      {"empty file range", {"bytes=0-"}, {}, true, 0, {Unsatisfiable, 0, 0, 0}},
      {"empty file suffix", {"bytes=-1"}, {}, true, 0, {Unsatisfiable, 0, 0, 0}},
      {"empty file no range", {}, {}, true, 0, {Whole, 0, 0, 0}},
      {"no range", {}, {}, true, 1000, {Whole, 0, 999, 1000}},
      {"malformed alpha", {"alpha"}, {}, true, 1000, {Whole, 0, 999, 1000}},
      {"malformed number", {"10"}, {}, true, 1000, {Whole, 0, 999, 1000}},
      {"two ranges", {"bytes=0-1,4-5"}, {}, true, 1000, {Whole, 0, 999, 1000}},
      {"two range lines", {"bytes=0-1", "bytes=4-5"}, {}, true, 1000, {Whole, 0, 999, 1000}},
      {"unreadable value", {"bytes=0-1\x01"}, {}, true, 1000, {Whole, 0, 999, 1000}},
      {"beyond 4 GiB",
       {"bytes=4294967296-4294967305"},
       {},
       true,
       kFiveGiB,
       {Partial, 4294967296, 4294967305, 10}},
      {"suffix of 5 GiB file",
       {"bytes=-1"},
       {},
       true,
       kFiveGiB,
       {Partial, kFiveGiB - 1, kFiveGiB - 1, 1}},
      {"if-range match", {"bytes=0-8"}, {"\"v1\""}, true, 1000, {Partial, 0, 8, 9}},
      {"if-range padded match", {"bytes=0-8"}, {" \"v1\"\t"}, true, 1000, {Partial, 0, 8, 9}},
      {"if-range stale", {"bytes=0-8"}, {"\"v0\""}, true, 1000, {Whole, 0, 999, 1000}},
      {"if-range weak", {"bytes=0-8"}, {"W/\"v1\""}, true, 1000, {Whole, 0, 999, 1000}},
      {"if-range date",
       {"bytes=0-8"},
       {"Tue, 15 Dec 2026 10:00:00 GMT"},
       true,
       1000,
       {Whole, 0, 999, 1000}},
      {"if-range stale keeps 416 away",
       {"bytes=5000-"},
       {"\"v0\""},
       true,
       1000,
       {Whole, 0, 999, 1000}},
      {"head ignores range", {"bytes=0-8"}, {}, false, 1000, {Whole, 0, 999, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestConditions request;
    for (const auto& r : c.range) request.range.push_back(r);
    for (const auto& r : c.if_range) request.if_range.push_back(r);
    EXPECT_EQ(choose_range(request, c.is_get, tag, c.total), c.expected);
  }
}

TEST(ChooseRange, IfRangeNeedsAStrongValidatorOfItsOwn) {
  RequestConditions request;
  request.range = {"bytes=0-0"};
  request.if_range = {"W/\"v1\""};
  // A weak validator never satisfies If-Range, even written the same way.
  EXPECT_EQ(choose_range(request, true, "W/\"v1\"", 10).outcome, RangeOutcome::Whole);
  request.if_range = {"\"v1\""};
  EXPECT_EQ(choose_range(request, true, "\"v1\"", 10).outcome, RangeOutcome::Partial);
  // The whole tag is compared: "v1" is only the start of "v1x", so the range is dropped.
  EXPECT_EQ(choose_range(request, true, "\"v1x\"", 10).outcome, RangeOutcome::Whole);
}

// Unlike If-Range, this comparison ignores a W/ on either side. Commas split the list only outside
// quotes, so "a,b" is one tag and doesn't match "b". A line with a control byte is skipped as a
// whole, even if it holds the right tag, while the other lines still count.
TEST(IfNoneMatch, Table) {
  struct Case {
    std::string name;
    std::string validator;
    std::vector<std::string> lines;
    bool expected;
  };
  const Case cases[] = {
      {"no header", "\"a\"", {}, false},
      {"same tag", "\"a\"", {"\"a\""}, true},
      {"other tag", "\"a\"", {"\"b\""}, false},
      {"star", "\"a\"", {"*"}, true},
      {"star padded", "\"a\"", {"  * "}, true},
      {"list holding it", "\"a\"", {"\"x\", \"a\" ,\"y\""}, true},
      {"list without it", "\"a\"", {"\"x\", \"y\""}, false},
      {"weak request tag", "\"a\"", {"W/\"a\""}, true},
      {"weak validator", "W/\"a\"", {"\"a\""}, true},
      {"both weak", "W/\"a\"", {"W/\"a\""}, true},
      {"comma inside quotes", "\"a,b\"", {"\"a,b\""}, true},
      {"comma inside quotes no split", "\"b\"", {"\"a,b\""}, false},
      {"empty members", "\"a\"", {" , ,\"a\","}, true},
      {"second line matches", "\"a\"", {"\"x\"", "\"a\""}, true},
      {"unreadable line skipped", "\"a\"", {"\"a\"\x7f", "\"b\""}, false},
      {"unreadable then good", "\"a\"", {"\"x\x01\"", "\"a\""}, true},
      {"prefix only", "\"ab\"", {"\"a\""}, false},
      {"unquoted", "\"a\"", {"a"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(if_none_match_matches(std::span<const std::string>(c.lines), c.validator),
              c.expected);
  }
}

}  // namespace
}  // namespace ferrun_server::api::byte_range_test
