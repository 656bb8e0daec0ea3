/*
 * Fixes the cache's file name format from both sides: a name is made from a part id, a size, a
 * time in milliseconds, a tag and a kind, and is read back with the kind supplied by the caller.
 * Literal tables hold the exact spelling for each direction, and a round trip then feeds made
 * names to the parser. A last table covers the names of unfinished files and comfort tracks, which
 * are recognised by pattern alone. The tests work on strings and create no files.
 */
#include "ferrun_jobs/cache_names.hpp"

#include <gtest/gtest.h>

namespace ferrun_jobs::cache_names_test {
namespace {

// Dereferenced without a check while statics are initialised, so the literal has to be a valid id.
// The parse table below shows that upper case, fifteen letters or another prefix is refused.
const PartId kPart = *ferrun_core::part_id_parse("p_abcdefghijklmnop");

TEST(CacheFileName, PartSizeTimeTagAndExtension) {
  struct Case {
    std::uint64_t size;
    std::int64_t mtime_ms;
    std::string tag;
    CacheKind kind;
    std::string name;
  };
  const std::vector<Case> cases = {
      {1000, 1'700'000'000'000, "rmx-v1", CacheKind::Remux,
       "p_abcdefghijklmnop-1000-1700000000000-rmx-v1.mp4"},
      {5, -20, "w640", CacheKind::Thumb, "p_abcdefghijklmnop-5--20-w640.jpg"},
      {0, 0, "aud-v1", CacheKind::Audio, "p_abcdefghijklmnop-0-0-aud-v1.m4a"},
      // One "_" per character, whatever its length in bytes.
      {1, 2, "a b/\xC3\xBC.c_D", CacheKind::Thumb, "p_abcdefghijklmnop-1-2-a_b__.c_D.jpg"},
      {1, 2, "..", CacheKind::Remux, "p_abcdefghijklmnop-1-2-...mp4"},
  };
  // The fields are joined with "-", so a negative time doubles the dash: size 5 and time -20 give
  // "-5--20-". The tag ".." keeps its dots and meets the extension's own, which gives "...mp4".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache_file_name(kPart, c.size, c.mtime_ms, c.tag, c.kind), c.name);
  }
}

TEST(CacheNameParse, ReadsBackOrRefuses) {
  struct Case {
    std::string name;
    CacheKind kind;
    std::optional<CacheName> parsed;
  };
  // Wraps the expected value in an optional, so that one comparison covers both a parsed name and
  // a refusal (nullopt).
  const auto named = [](std::uint64_t size, std::int64_t mtime, std::string tag) {
    return std::optional<CacheName>(CacheName{kPart, size, mtime, std::move(tag)});
  };
  const std::vector<Case> cases = {
      {"p_abcdefghijklmnop-1000-1700000000000-rmx-v1.mp4", CacheKind::Remux,
       named(1000, 1'700'000'000'000, "rmx-v1")},
      {"p_abcdefghijklmnop-5--20-w640.jpg", CacheKind::Thumb, named(5, -20, "w640")},
      {"p_abcdefghijklmnop-+5-+20-w640.jpg", CacheKind::Thumb, named(5, 20, "w640")},
      {"p_abcdefghijklmnop-18446744073709551615--9223372036854775808-x.m4a", CacheKind::Audio,
       named(18'446'744'073'709'551'615ULL, std::numeric_limits<std::int64_t>::min(), "x")},
      {"p_abcdefghijklmnop-1-2-.mp4", CacheKind::Remux, named(1, 2, "")},
      {"p_abcdefghijklmnop-1-2-a-b--c.mp4", CacheKind::Remux, named(1, 2, "a-b--c")},
      {"p_abcdefghijklmnop-1000-1700000000000-rmx-v1.mp4", CacheKind::Thumb, std::nullopt},
      {"p_abcdefghijklmnop-1-2-x.MP4", CacheKind::Remux, std::nullopt},
      {".mp4", CacheKind::Remux, std::nullopt},
      {"mp4", CacheKind::Remux, std::nullopt},
      {"p_ABCDEFGHIJKLMNOP-1-2-x.mp4", CacheKind::Remux, std::nullopt},
      {"p_abcdefghijklmno-1-2-x.mp4", CacheKind::Remux, std::nullopt},
      {"i_abcdefghijklmnop-1-2-x.mp4", CacheKind::Remux, std::nullopt},
      {"p_abcdefghijklmnop-18446744073709551616-2-x.mp4", CacheKind::Remux, std::nullopt},
      {"p_abcdefghijklmnop--1-2-x.mp4", CacheKind::Remux, std::nullopt},
      {"p_abcdefghijklmnop-1-9223372036854775808-x.mp4", CacheKind::Remux, std::nullopt},
      {"p_abcdefghijklmnop-1-2x-x.mp4", CacheKind::Remux, std::nullopt},
      {"p_abcdefghijklmnop-1--x.mp4", CacheKind::Remux, std::nullopt},
      {"p_abcdefghijklmnop-1-2.mp4", CacheKind::Remux, std::nullopt},
      {"p_abcdefghijklmnop-1-.mp4", CacheKind::Remux, std::nullopt},
      {"p_abcdefghijklmnop.mp4", CacheKind::Remux, std::nullopt},
  };
  // Size and time stop at the first dashes and the tag takes the rest, so "1-2-a-b--c" gives the
  // tag "a-b--c". An empty tag is accepted, but its dash is required: "1-2-.mp4" parses and
  // "1-2.mp4" does not. The numbers are range checked: 18446744073709551615 is the largest size,
  // and one more is refused instead of wrapping.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache_name_parse(c.name, c.kind), c.parsed);
  }
}

TEST(CacheNameParse, EveryMadeNameReadsBack) {
  for (const std::int64_t mtime :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1'700'000'000'123}}) {
    for (const CacheKind kind : kCacheKinds) {
      // The tag that comes back is the cleaned one: "t-1 x" is written as "t-1_x". Its dash
      // survives because the parser does not split the tag.
      const auto name = cache_file_name(kPart, 42, mtime, "t-1 x", kind);
      SCOPED_TRACE(name);
      EXPECT_EQ(cache_name_parse(name, kind), (CacheName{kPart, 42, mtime, "t-1_x"}));
    }
  }
}

TEST(CacheNames, UnfinishedFilesAndComfortTracks) {
  struct Case {
    std::string name;
    bool unfinished_remux;
    bool comfort_track;
  };
  const std::vector<Case> cases = {
      {"p_abcdefghijklmnop-1000-1700000000000-rmx-v1.mp4.3.tmp", true, false},
      {"p_abcdefghijklmnop-1000-1700000000000-rmx-v1.mp4.12345.tmp", true, false},
      {"p_abcdefghijklmnop-1000-1700000000000-rmx-v1.mp4.tmp", false, false},
      {"p_abcdefghijklmnop-1000-1700000000000-rmx-v1.mp4.x3.tmp", false, false},
      {"p_abcdefghijklmnop-1000-1700000000000-rmx-v1.jpg.3.tmp", false, false},
      {"notes.txt.3.tmp", false, false},
      {"p_x.vfct", false, true},
      {"p_x.vfct.7.tmp", false, true},
      {"p_.vfct", false, true},
      {"p_x.txt", false, false},
      {"x.vfct", false, false},
      {"p_x.vfct.7", false, false},
  };
  // Unfinished means a valid name of the given kind, then a dot, digits and ".tmp"; the same name
  // with ".jpg" is not an unfinished Remux file. A comfort track needs only the "p_" prefix and
  // ".vfct", with or without a numbered ".tmp" ending, so even "p_.vfct" counts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache_name_is_unfinished(c.name, CacheKind::Remux), c.unfinished_remux);
    EXPECT_EQ(cache_name_is_comfort_track(c.name), c.comfort_track);
  }
}

}  // namespace
}  // namespace ferrun_jobs::cache_names_test
