/*
 * Reads and writes the JSON records for overrides, progress and split sets, and pins down their
 * exact text and error messages. Two policies stand side by side: an override member with an
 * unusable value is dropped and the rest of the record is kept, while a bad member in a progress
 * record or split set fails the whole read. Tests feed text through read_json or overrides_of and
 * compare the parsed fields, and to_json output is compared character by character.
 */
#include "ferrun_core/user_data.hpp"

#include <gtest/gtest.h>

namespace ferrun_core::user_data_test {
namespace {

using json::read_json;
using json::to_json;

// Both have the accepted form, p_ and sixteen base32 characters, and kPartA sorts before kPartB,
// which the set order below relies on.
constexpr const char* kPartA = "p_aaaaaaaaaaaaaaaa";
constexpr const char* kPartB = "p_bbbbbbbbbbbbbbbb";

// Goes through the two stages, text to tree and tree to record, and returns the record. A refused
// record is reported as a test failure and replaced by an empty one, so callers can go on to
// compare a single field.
Overrides overrides_of(const std::string& text) {
  auto tree = json::parse_tree(text);
  EXPECT_TRUE(tree.has_value()) << text;
  auto o = parse_raw_overrides(std::move(*tree));
  EXPECT_TRUE(o.has_value()) << text;
  return o.value_or(Overrides{});
}

TEST(Overrides, TitleCleaning) {
  const std::string t256(256, 'x');
  struct Case {
    std::string json_title;
    std::optional<std::string> expected;
  };
  // White space is trimmed first, and the rest must be non-empty, at most 256 letters long in
  // these cases, and free of control characters. So 256 letters pass and 257 do not. A tab or
  // U+0085 at the ends is trimmed away, but between a and b it discards the title.
  const std::vector<Case> cases = {
      {R"("  Movie  ")", "Movie"},
      {R"("    ")", std::nullopt},
      {R"("")", std::nullopt},
      {"\"" + t256 + "\"", t256},
      {"\"" + t256 + "x\"", std::nullopt},
      {R"("a\tb")", std::nullopt},
      {"\"a\u0085b\"", std::nullopt},
      {"\"\\t\u0085 Mid \u3000\\n\"", "Mid"},
      {"\"\u00A0Été\u2029\"", "Été"},
      {"5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_title);
    EXPECT_EQ(overrides_of("{\"title\":" + c.json_title + "}").title, c.expected);
  }
}

TEST(Overrides, EnumerationMembers) {
  struct Case {
    std::string value;
    std::optional<StereoLayout> expected;
  };
  // A member may be a bare name or an object with that name as its single key and null as its
  // value. Any other value, a second key, an empty object or different letter case leaves the
  // field empty.
  const std::vector<Case> cases = {
      {R"("sbs_half")", StereoLayout::SbsHalf},
      {R"({"sbs_half":null})", StereoLayout::SbsHalf},
      {R"({"sbs_half":1})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"sbs_half":null,"mono":null})", std::nullopt},
      {R"("SBS_HALF")", std::nullopt},
      {"3", std::nullopt},
      {R"("unknown")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(overrides_of("{\"layout\":" + c.value + "}").layout, c.expected);
  }
  EXPECT_EQ(overrides_of(R"({"projection":"equirect_180"})").projection, Projection::Equirect180);
  // The name "unknown" gives no override, for the projection as for the layout.
  EXPECT_EQ(overrides_of(R"({"projection":"unknown"})").projection, std::nullopt);
}

TEST(Overrides, FlagsAndNumbers) {
  // For swap_eyes, false is a real choice and is kept apart from absent. For split and force_remux
  // only true is kept, and false reads as empty.
  EXPECT_EQ(overrides_of(R"({"swap_eyes":false})").swap_eyes, false);
  EXPECT_EQ(overrides_of(R"({"swap_eyes":true})").swap_eyes, true);
  EXPECT_EQ(overrides_of(R"({"split":false})").split, std::nullopt);
  EXPECT_EQ(overrides_of(R"({"split":"true"})").split, std::nullopt);
  EXPECT_EQ(overrides_of(R"({"split":true})").split, true);
  EXPECT_EQ(overrides_of(R"({"force_remux":false})").force_remux, std::nullopt);
  EXPECT_EQ(overrides_of(R"({"force_remux":true})").force_remux, true);
  // Only a plain integer from 0 to 65535 is taken. The spelling counts: 180.0 and 1e2 are refused
  // although their values are whole, and 65536 is one too large for 16 bits.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> fovs = {
      {"180", 180},
      {"0", 0},
      {"65535", 65535},
      {"180.0", std::nullopt},
      {"-5", std::nullopt},
      {"1e2", std::nullopt},
      {"70000", std::nullopt},
      {"65536", std::nullopt},
      {"\"90\"", std::nullopt}};
  for (const auto& [text, expected] : fovs) {
    SCOPED_TRACE(text);
    EXPECT_EQ(overrides_of("{\"fov_deg\":" + text + "}").fov_deg, expected);
  }
}

TEST(Overrides, OnlyObjectsAreRecords) {
  EXPECT_TRUE(overrides_is_empty(overrides_of("{}")));
  // An unknown member is ignored and null counts as absent, so the record is still empty.
  EXPECT_TRUE(overrides_is_empty(overrides_of(R"({"other":1,"layout":null})")));
  for (const char* text : {"[]", "null", "\"x\"", "5"}) {
    auto o = parse_raw_overrides(*json::parse_tree(text));
    ASSERT_FALSE(o.has_value()) << text;
    EXPECT_EQ(o.error(), "an overrides record is a JSON object");
  }
  // A repeated name keeps its last value.
  EXPECT_EQ(overrides_of(R"({"fov_deg":90,"fov_deg":120})").fov_deg, 120);
}

TEST(Overrides, WrittenWithEveryMember) {
  // Empty members are written as null, not left out, so the output always has the same seven keys
  // in the same order.
  EXPECT_EQ(
      to_json(Overrides{}),
      R"({"layout":null,"swap_eyes":null,"projection":null,"fov_deg":null,"title":null,"split":null,"force_remux":null})");
  Overrides o;
  o.layout = StereoLayout::OuHalf;
  o.swap_eyes = false;
  o.fov_deg = 180;
  o.title = "Trip";
  o.split = true;
  const auto text = to_json(o);
  EXPECT_EQ(
      text,
      R"({"layout":"ou_half","swap_eyes":false,"projection":null,"fov_deg":180,"title":"Trip","split":true,"force_remux":null})");
  // The nulls in the text read back as empty members, which makes the round trip exact.
  EXPECT_EQ(*read_json<Overrides>(text), o);
  // The array is read to its end before the record is refused, so the column is that of the
  // closing bracket.
  EXPECT_EQ(read_json<Overrides>("[1]").error().text(),
            "an overrides record is a JSON object at line 1 column 3");
}

TEST(ProgressRecord, ObjectAndArrayForms) {
  const std::string object =
      std::string(
          R"({"position_sec":12.5,"duration_sec":null,"finished":false,"updated_ms":7,"part_ids":[")") +
      kPartA + R"("],"extra":5})";
  // The array form gives the members by position, in the order in which the object form is
  // written: position, duration, finished, updated time, part ids.
  const std::string array = std::string(R"([12.5,null,false,7,[")") + kPartA + R"("]])";
  auto a = read_json<ProgressRecord>(object);
  auto b = read_json<ProgressRecord>(array);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->position_sec, 12.5);
  EXPECT_FALSE(a->duration_sec.has_value());
  // The unknown member "extra" was accepted on reading but is not kept, so it is missing here.
  EXPECT_EQ(
      to_json(*a),
      std::string(
          R"({"position_sec":12.5,"duration_sec":null,"finished":false,"updated_ms":7,"part_ids":[")") +
          kPartA + R"("]})");
}

TEST(ProgressRecord, StrictReading) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const std::string ids = std::string("[\"") + kPartA + "\"]";
  // The position, the finished flag and the part ids are required; the first case leaves out the
  // other two members and gets 0 and empty. Columns follow the kind of error: a missing field
  // points at the closing brace (34), a duplicate at the end of the repeated name (32), a wrong
  // type at the start of the value (17), and a bad id at its closing quote (51).
  const std::vector<Case> cases = {
      {R"({"position_sec":1,"finished":true,"part_ids":)" + ids + "}", ""},
      {R"({"position_sec":1,"finished":true})", "missing field `part_ids` at line 1 column 34"},
      {R"({"finished":true,"part_ids":[]})", "missing field `position_sec` at line 1 column 31"},
      {R"({"position_sec":1,"position_sec":2,"finished":true,"part_ids":[]})",
       "duplicate field `position_sec` at line 1 column 32"},
      {R"({"position_sec":"1","finished":true,"part_ids":[]})",
       "invalid type: string \"1\", expected f64 at line 1 column 17"},
      {R"({"position_sec":1,"finished":true,"part_ids":["p_x"]})",
       "not a valid id (expected p_<16 base32>): p_x at line 1 column 51"},
      {R"([1,null,true])",
       "invalid length 3, expected struct ProgressRecord with 5 elements at line 1 column 13"},
      {R"([1,null,true,0,[],9])",
       "invalid length 6, expected struct ProgressRecord with 5 elements at line 1 column 20"},
      {R"("x")", "invalid type: string \"x\", expected struct ProgressRecord at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_json<ProgressRecord>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->updated_ms, 0);
      EXPECT_FALSE(r->duration_sec.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(ProgressMap, Reading) {
  // These checks compare the bare message, which carries no line and column.
  EXPECT_EQ(read_json<ProgressMap>("{}").error().message, "missing field `items`");
  auto empty = read_json<ProgressMap>(R"({"items":{}})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->items.empty());
  EXPECT_EQ(read_json<ProgressMap>(R"({"items":{"x":{}}})").error().message,
            "not a valid id (expected i_<16 base32>): x");
  // Repeating the member "items" is an error, unlike repeating an id inside it.
  EXPECT_EQ(read_json<ProgressMap>(R"({"items":{},"items":{}})").error().message,
            "duplicate field `items`");
  // The later record of a repeated id wins; members are written in id order.
  const std::string rec1 = R"({"position_sec":1,"finished":false,"part_ids":[]})";
  const std::string rec2 = R"({"position_sec":2,"finished":true,"part_ids":[]})";
  // The ids arrive as b, a, b. Two entries remain, a first, and b holds the second record with
  // position 2.
  auto m = read_json<ProgressMap>(R"({"items":{"i_bbbbbbbbbbbbbbbb":)" + rec1 +
                                  R"(,"i_aaaaaaaaaaaaaaaa":)" + rec1 + R"(,"i_bbbbbbbbbbbbbbbb":)" +
                                  rec2 + "}}");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  ASSERT_EQ(m->items.size(), 2u);
  EXPECT_EQ(m->items.begin()->first.as_str(), "i_aaaaaaaaaaaaaaaa");
  EXPECT_EQ(m->items.rbegin()->second.position_sec, 2.0);
  EXPECT_EQ(
      to_json(*m),
      R"({"items":{"i_aaaaaaaaaaaaaaaa":{"position_sec":1.0,"duration_sec":null,"finished":false,"updated_ms":0,"part_ids":[]},"i_bbbbbbbbbbbbbbbb":{"position_sec":2.0,"duration_sec":null,"finished":true,"updated_ms":0,"part_ids":[]}}})");
  EXPECT_EQ(read_json<ProgressMap>("[]").error().message,
            "invalid length 0, expected struct ProgressMap with 1 element");
}

TEST(SplitSets, OrderedAndDeduplicated) {
  // Five lists go in and four come out, because the second [B] is dropped. Lists sort element by
  // element with a prefix first: [], [A], [A, A], [B]. Repeats inside one list are kept.
  const std::string text = std::string("[[\"") + kPartB + "\"],[\"" + kPartA + "\"],[\"" + kPartB +
                           "\"],[\"" + kPartA + "\",\"" + kPartA + "\"],[]]";
  auto s = read_json<SplitSets>(text);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  ASSERT_EQ(s->size(), 4u);
  EXPECT_TRUE(s->begin()->empty());
  EXPECT_EQ(std::next(s->begin())->front().as_str(), kPartA);
  EXPECT_EQ(std::next(s->begin(), 2)->size(), 2u);  // [A, A] after its prefix [A]
  EXPECT_EQ(to_json(*s), std::string("[[],[\"") + kPartA + "\"],[\"" + kPartA + "\",\"" + kPartA +
                             "\"],[\"" + kPartB + "\"]]");
  EXPECT_EQ(read_json<SplitSets>("[[\"p_bad\"]]").error().message,
            "not a valid id (expected p_<16 base32>): p_bad");
  EXPECT_EQ(read_json<SplitSets>("{}").error().message, "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace ferrun_core::user_data_test
