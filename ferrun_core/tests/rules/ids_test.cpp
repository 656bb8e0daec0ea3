// Identifier derivation. The golden values were computed outside this code with coreutils:
//   printf 'vf2\0if\0/movies\0a.mkv' | sha256sum | cut -c1-20 | xxd -r -p | base32 | tr A-Z a-z
// (for a counter: printf 'vf2\0if\0/movies\0a.mkv\0%s' 2 | ...).
#include "ferrun_core/rules/ids.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrun_core::rules::ids_test {
namespace {

TEST(DerivedIds, GoldenValues) {
  struct Case {
    std::string id;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::string(item_id_for_file("/movies", "a.mkv", 0).as_str()), "i_ku6a3rjenm3c7qwj"},
      {std::string(item_id_for_file("/movies", "a.mkv", 2).as_str()), "i_qlehzmm3qzjpcm4h"},
      {std::string(item_id_for_file("/movies", "a.mkv", 4294967295).as_str()),
       "i_qt5lblypgeyshgvj"},
      {std::string(part_id_for("/movies", "a.mkv", 0).as_str()), "p_kaqf7fdfx3smb6gc"},
      {std::string(item_id_for_group("/movies", "movie", "avi", 0).as_str()), "i_icvcifptvx7buble"},
      // An empty key keeps its place: two NUL bytes in a row.
      {std::string(item_id_for_file("", "a.mkv", 0).as_str()), "i_6i25gleqp6jpbjlj"},
      // The file name is hashed in NFC: 'vf2\0pt\0k\0\xc3\xa9.mkv'.
      {std::string(part_id_for("k", "e\xCC\x81.mkv", 0).as_str()), "p_cyebcrb3cm5ahb2t"},
      {std::string(part_id_for("k", "\xC3\xA9.mkv", 0).as_str()), "p_cyebcrb3cm5ahb2t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.id, c.expected);
    EXPECT_EQ(c.id.size(), 18u);
    EXPECT_TRUE(id_has_form(c.id, c.id.substr(0, 2)));
  }
}

TEST(DerivedIds, WhatTellsThemApart) {
  EXPECT_EQ(item_id_for_file("/m", "x.mkv", 0), item_id_for_file("/m", "x.mkv", 0));
  EXPECT_NE(item_id_for_file("/m", "x.mkv", 0), item_id_for_file("/m", "x.mkv", 1));
  // Only the file name is normalised, never the key.
  EXPECT_NE(part_id_for("e\xCC\x81", "x", 0), part_id_for("\xC3\xA9", "x", 0));
  // The kind word changes the hash itself, not only the prefix.
  EXPECT_NE(item_id_for_file("/m", "x.mkv", 0).as_str().substr(2),
            part_id_for("/m", "x.mkv", 0).as_str().substr(2));
  // Group texts are hashed as given.
  EXPECT_NE(item_id_for_group("/m", "a", "b", 0), item_id_for_group("/m", "A", "b", 0));
  EXPECT_NE(item_id_for_group("/m", "ab", "", 0), item_id_for_group("/m", "a", "b", 0));
}

TEST(DerivedIds, CounterZeroAddsNothing) {
  // Counter 0 is no counter at all, not the text "0".
  EXPECT_EQ(sha256_b32_16("if", {"/movies", "a.mkv"}, 0), "ku6a3rjenm3c7qwj");
  EXPECT_NE(sha256_b32_16("if", {"/movies", "a.mkv", "0"}, 0), "ku6a3rjenm3c7qwj");
  EXPECT_EQ(sha256_b32_16("if", {"/movies", "a.mkv", "2"}, 0), "qlehzmm3qzjpcm4h");
}

}  // namespace
}  // namespace ferrun_core::rules::ids_test
