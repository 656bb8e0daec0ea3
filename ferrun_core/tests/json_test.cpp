/*
 * Pins down the exact text that the JSON layer writes and the exact errors that it reports. Writer
 * tests cover number formats, escaping and the repair of broken UTF-8, and some read the result
 * back or write a parsed document again. Reader tests go through read_json, which parses text and
 * converts it to a type with a position for errors, or through parse_tree followed by read_tree,
 * where positions are gone. Messages are compared word for word, so a change of wording fails
 * here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ferrun_core/enums.hpp"
#include "ferrun_core/json/codec.hpp"
#include "ferrun_core/user_data.hpp"

namespace ferrun_core::json::json_test {
namespace {

TEST(JsonWriter, Floats) {
  struct Case {
    double v;
    const char* text;
  };
  // Whole values keep ".0" so that they still read as floating point. Plain digits are used from
  // 0.00001 up to 1e15; 0.000001 and 1e16 switch to an exponent. NaN and infinity have no JSON
  // form and become null.
  const Case cases[] = {
      {2.0, "2.0"},
      {0.5, "0.5"},
      {1e21, "1e21"},
      {1e-7, "1e-7"},
      {123.456, "123.456"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-3.25, "-3.25"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {29.97002997002997, "29.97002997002997"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f64(c.v), c.text) << c.text;
  }
  // Floats need their own function: widened to double, 0.1f would print as 0.10000000149011612
  // instead of the shortest text that identifies the float.
  EXPECT_EQ(format_f32(0.1f), "0.1");
  EXPECT_EQ(format_f32(1.0f), "1.0");
  EXPECT_EQ(format_f32(0.33333334f), "0.33333334");
  EXPECT_EQ(format_f32(std::numeric_limits<float>::quiet_NaN()), "null");
}

TEST(JsonWriter, StringsUseMinimalEscaping) {
  std::string out;
  append_escaped_string(out, "a\"b\\c\b\f\n\r\t\x01\x1f é/");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f é/\"");
}

// Long texts are scanned eight bytes at a time: a character that needs escaping is found
// wherever it falls in them, and the bytes near it (space, "!", "[", "]", 0x7f, UTF-8)
// are not taken for one.
TEST(JsonWriter, EscapesAreFoundAtEveryPositionOfALongText) {
  // These 21 bytes fill two groups of eight and leave five over, so the insertions below reach
  // both the grouped scan and its remainder.
  const std::string plain = "ab !#[]\x7f\xc3\xa9z0123456789";
  // The zero byte is built with a count, because a string made from a literal would end at it and
  // be empty.
  const struct {
    std::string in;
    std::string out;
  } marks[] = {{"\"", "\\\""},
               {"\\", "\\\\"},
               {"\n", "\\n"},
               {"\x1f", "\\u001f"},
               {std::string(1, '\0'), "\\u0000"}};
  for (const auto& m : marks) {
    // The end position is included, so a mark that comes after all plain text is tested too.
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      if (at == plain.find('\xa9')) continue;  // would cut the two-byte character
      SCOPED_TRACE(::testing::Message() << m.out << " at " << at);
      std::string in = plain;
      in.insert(at, m.in);
      std::string out;
      append_escaped_string(out, in);
      EXPECT_EQ(out, "\"" + plain.substr(0, at) + m.out + plain.substr(at) + "\"");
    }
  }
  std::string out;
  append_escaped_string(out, plain);
  EXPECT_EQ(out, "\"" + plain + "\"");
}

TEST(JsonWriter, InvalidUtf8TextIsRepaired) {
  std::string out;
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xc3 escape.
  append_escaped_string(out,
                        "a\xff\xc3"
                        "b\xc3\xa9");
  EXPECT_EQ(out, "\"a\uFFFD\uFFFDb\u00e9\"");
  // The repaired text has to be accepted by the parser, which would not be so if a broken byte had
  // been copied.
  EXPECT_TRUE(parse(out).has_value());
}

// Each byte of a broken sequence becomes one U+FFFD, wherever the sequence falls among
// escapes, word boundaries and whole characters.
TEST(JsonWriter, InvalidUtf8IsRepairedWhereverItFalls) {
  const std::string plain = "ab\"c !#[]\x7f\xc3\xa9z0123456789\\tail";
  // A deliberately simple escaper gives the expected text. Quote and backslash are enough, as they
  // are the only characters in plain that need escaping.
  const auto escaped = [](std::string_view text) {
    std::string out;
    for (const char c : text) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // The replacement is counted per byte, not per sequence: the two bytes of a cut three-byte
  // character give two U+FFFD, and the four of a value beyond the range give four.
  const struct {
    std::string in;
    std::string out;
  } broken[] = {
      {"\xff", fffd},                                   // never a UTF-8 byte
      {"\xc3", fffd},                                   // a lead byte without its continuation
      {"\xe2\x82", fffd + fffd},                        // a three-byte character cut short
      {"\xc0\xaf", fffd + fffd},                        // an overlong "/"
      {"\xed\xa0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
  };
  for (const auto& b : broken) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      if (at == plain.find('\xa9')) continue;  // would cut the two-byte character
      SCOPED_TRACE(::testing::Message() << "case of " << b.in.size() << " bytes at " << at);
      std::string in = plain;
      in.insert(at, b.in);
      std::string out;
      append_escaped_string(out, in);
      EXPECT_EQ(out,
                "\"" + escaped(plain.substr(0, at)) + b.out + escaped(plain.substr(at)) + "\"");
    }
    // Alone in the text, the sequence meets the end of the input directly, with no following byte
    // to show that it is broken.
    std::string out;
    append_escaped_string(out, b.in);
    EXPECT_EQ(out, "\"" + b.out + "\"");
  }
}

TEST(JsonWriter, PrettyAndCompact) {
  auto doc = parse(R"({"a":[1,2,{}],"b":{"c":null,"d":[]},"e":"x"})");
  ASSERT_TRUE(doc.has_value());
  std::string compact;
  Writer(compact).value(*doc);
  EXPECT_EQ(compact, R"({"a":[1,2,{}],"b":{"c":null,"d":[]},"e":"x"})");
  std::string pretty;
  // The second argument turns on indentation by two spaces. Empty objects and arrays stay closed
  // on one line even then.
  Writer(pretty, true).value(*doc);
  EXPECT_EQ(pretty,
            "{\n  \"a\": [\n    1,\n    2,\n    {}\n  ],\n  \"b\": {\n    \"c\": null,\n"
            "    \"d\": []\n  },\n  \"e\": \"x\"\n}");
}

TEST(JsonWriter, InvalidUtf8PathFails) {
  // Ordinary text is repaired, but a path is refused, because a replaced byte would make it name a
  // different file.
  const std::filesystem::path bad("/media/\xff.mkv");
  auto r = try_to_json(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "path contains invalid UTF-8 characters");
  EXPECT_EQ(*try_to_json(std::filesystem::path("/media/é.mkv")), "\"/media/é.mkv\"");
}

TEST(JsonReader, ErrorsEndWithTheirPosition) {
  // Line 3, column 7 holds the value of the wrong type.
  const std::string text = "{\n  \"items\":\n  {\"i_\": 5}\n}";
  // The key "i_" is what fails, before its value matters. In the third line two spaces, the brace,
  // the quote and "i_" fill columns 1 to 6, so column 7 is the key's closing quote.
  auto r = read_json<ProgressMap>(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().line, 3u);
  EXPECT_EQ(r.error().text(), "not a valid id (expected i_<16 base32>): i_ at line 3 column 7");
  // An error without a line prints its message alone, with no "at line" ending.
  EXPECT_EQ(JsonError{"no position"}.text(), "no position");
}

TEST(JsonReader, SyntaxErrorsHaveAPosition) {
  auto r = parse("{\"a\": tru}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().line, 1u);
  EXPECT_GT(r.error().column, 5u);
  EXPECT_NE(r.error().message.find("syntax error"), std::string::npos);
  // The parser library puts its own tag in front of messages; it must be stripped before callers
  // see them.
  EXPECT_EQ(r.error().message.find("[json.exception"), std::string::npos);
  // Text after a complete value is an error, and so is an empty document.
  EXPECT_FALSE(parse("[1] x").has_value());
  EXPECT_FALSE(parse("").has_value());
}

TEST(JsonReader, NestingHasALimitAndDeeperDocumentsFailAtTheirBracket) {
  const auto arrays = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  std::string objects;
  // Each level adds the five bytes {"a": to the text, so the brace that is one level too deep
  // stands in column 5 * 512 + 1 = 2561.
  for (std::size_t i = 0; i < kMaxNestingDepth + 1; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxNestingDepth + 1, '}');
  struct Case {
    std::string text;
    std::uint64_t line = 0;  // 0: the document reads
    std::uint64_t column = 0;
  };
  // The error points at the first bracket beyond the limit. In the last row the outer object uses
  // one level, so the 512th array bracket already fails, six characters further on at column 518.
  // The 50,000 levels show that reading stops there instead of going on down.
  const std::vector<Case> cases = {
      {arrays(kMaxNestingDepth)},
      {arrays(kMaxNestingDepth + 1), 1, kMaxNestingDepth + 1},
      {"\n  " + arrays(50'000), 2, kMaxNestingDepth + 3},
      {objects, 1, 5 * kMaxNestingDepth + 1},
      {"{\"x\": " + arrays(kMaxNestingDepth) + "}", 1, 7 + kMaxNestingDepth - 1},
  };
  for (const auto& c : cases) {
    // The trace is cut short because some of these documents are many thousands of characters
    // long.
    SCOPED_TRACE(c.text.substr(0, 40));
    const auto tree = parse_tree(c.text);
    if (c.line == 0) {
      EXPECT_TRUE(tree.has_value()) << tree.error().text();
      continue;
    }
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error().message, "nested deeper than 512 levels");
    EXPECT_EQ(tree.error().line, c.line);
    EXPECT_EQ(tree.error().column, c.column);
  }
}

TEST(JsonReader, Enumerations) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads as Mono
  };
  // A variant may be a plain string or an object with a single key whose value is null. Positions
  // mark where the problem is known: the closing quote of the 10-byte "SBS_HALF", the value 1 in
  // column 9, and the closing brace once the keys have been counted.
  const std::vector<Case> cases = {
      {R"("mono")", ""},
      {R"({"mono":null})", ""},
      {R"("SBS_HALF")",
       "unknown variant `SBS_HALF`, expected one of `sbs_half`, `sbs_full`, `ou_half`, `ou_full`, "
       "`mv_hevc`, `mono`, `unknown` at line 1 column 10"},
      {R"({"mono":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({})", "invalid value: map, expected map with a single key at line 1 column 2"},
      {R"({"mono":null,"sbs_half":null})",
       "invalid value: map, expected map with a single key at line 1 column 29"},
      {"3", "invalid type: integer `3`, expected variant identifier at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_json<StereoLayout>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, StereoLayout::Mono);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // Tree values speak of "string or map" and have no position.
  auto tree = parse_tree("3");
  auto r = read_tree<StereoLayout>(*tree);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "invalid type: integer `3`, expected string or map");
  // The wording depends on the count: one name stands alone, two are joined by "or", and longer
  // lists begin with "one of".
  EXPECT_EQ(expected_variants(EnumInfo<JobKind>::names.data(), 1), "`probe`");
  EXPECT_EQ(expected_variants(EnumInfo<JobKind>::names.data(), 2), "`probe` or `thumb`");
}

TEST(JsonReader, Numbers) {
  struct Case {
    std::string text;
    std::string error;
  };
  // "invalid value" is for an integer outside the range, and "invalid type" for anything that is
  // not an integer, including 1.5 and a number in quotes.
  const std::vector<Case> u8_cases = {
      {"255", ""},
      {"256", "invalid value: integer `256`, expected u8"},
      {"-1", "invalid value: integer `-1`, expected u8"},
      {"1.5", "invalid type: floating point `1.5`, expected u8"},
      {"\"1\"", "invalid type: string \"1\", expected u8"},
      {"true", "invalid type: boolean `true`, expected u8"},
      {"null", "invalid type: unit value, expected u8"},
  };
  for (const auto& c : u8_cases) {
    SCOPED_TRACE(c.text);
    auto r = read_json<std::uint8_t>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  EXPECT_EQ(*read_json<std::int64_t>("-9223372036854775808"),
            std::numeric_limits<std::int64_t>::min());
  // One more than the largest signed value. The message must show it exactly, so it may not be
  // wrapped or rounded before the range check.
  EXPECT_EQ(read_json<std::int64_t>("9223372036854775808").error().message,
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(*read_json<std::uint64_t>("18446744073709551615"),
            std::numeric_limits<std::uint64_t>::max());
  // An integer is accepted where a double is wanted, although the reverse is refused above.
  EXPECT_EQ(*read_json<double>("3"), 3.0);
  EXPECT_EQ(read_json<double>("[]").error().message, "invalid type: sequence, expected f64");
  EXPECT_EQ(read_json<std::string>("{}").error().message, "invalid type: map, expected a string");
  EXPECT_EQ(read_json<std::vector<std::uint8_t>>("{}").error().message,
            "invalid type: map, expected a sequence");
  // The extra parentheses keep the comma between the map's types from splitting the macro's
  // arguments.
  EXPECT_EQ((read_json<std::map<std::string, std::string>>("[]").error().message),
            "invalid type: sequence, expected a map");
}

TEST(JsonReader, TreeValuesAreSortedWithTheLastRepeatKept) {
  // The second "b" replaces the first, and the output follows key order, so "a" comes first
  // although it was read in between.
  auto tree = parse_tree(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(tree.has_value());
  std::string out;
  Writer(out).value(*tree);
  EXPECT_EQ(out, R"({"a":2,"b":3})");
}

}  // namespace
}  // namespace ferrun_core::json::json_test
