// Accept-Encoding rules and gzip output that gunzip reads back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/testing/child_run.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/api/gzip_listing.hpp"

namespace ferrun_server::api::gzip_listing_test {
namespace {

// Checks the choice of gzip from request header values, then the compressed bytes themselves, in
// one shot and through a cache that reuses earlier work. Compressed output is judged by running
// gunzip on it, so the tests depend on that program but not on a particular compressed form. The
// cache tests build listings from shared pieces, keep one cache across successive texts, and
// compare both the unpacked text and the amount compressed anew.
TEST(AcceptEncoding, Table) {
  struct Case {
    std::string value;
    bool gzip;
  };
  // A weight refuses gzip only when it reads as a number that is not above zero: q=-1 and q=nan
  // refuse, while q=abc and an empty q count as no weight. A later q=1 does not undo q=0 within
  // one entry, yet another entry can still allow it, as in "gzip;q=0, x-gzip". A wildcard alone
  // never selects gzip.
  const Case cases[] = {
      {"gzip", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"X-Gzip", true},
      {"gzip;q=0", false},
      {"gzip; q=0.0", false},
      {"gzip;Q=0", false},
      {"gzip;q=0.001", true},
      {"gzip;q=abc", true},
      {"gzip;q=", true},
      {"gzip;q=-1", false},
      {"gzip;q=nan", false},
      {"gzip;level=9", true},
      {"gzip;level=1;q=0", false},
      {"gzip;q=0;q=1", false},
      {"gzip;qq=0", true},
      {"*", false},
      {"*;q=1", false},
      {"br, deflate", false},
      {"identity;q=0, gzip", true},
      {"deflate, gzip;q=0.5", true},
      {"gzip;q=0, x-gzip", true},
      {"\"gzip,x\", br", false},
      {"  , ,gzip ,", true},
      {"gzipx", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(encoding_list_allows_gzip(c.value), c.gzip);
  }
}

TEST(AcceptEncoding, UnreadableLineIsIgnoredWholeButLaterLinesCount) {
  // The byte 0x80 lies outside ASCII and makes its line unreadable; the good line after it must
  // still be reached.
  const std::vector<std::string> bad_then_good = {"gzip\x80", "gzip"};
  EXPECT_TRUE(accepts_gzip(bad_then_good));
  const std::vector<std::string> only_bad = {"gzip\x80"};
  EXPECT_FALSE(accepts_gzip(only_bad));
  EXPECT_FALSE(accepts_gzip(std::vector<std::string>{}));
  const std::vector<std::string> second = {"br", "gzip;q=1"};
  EXPECT_TRUE(accepts_gzip(second));
}

TEST(GzipBody, GunzipReadsBackTheInput) {
  ferrun_core::testing::TempDir dir;
  for (const std::string& json : {std::string(), std::string("{\"items\":[]}"),
                                  std::string(300000, 'a') + std::string(1000, 'b')}) {
    SCOPED_TRACE(json.size());
    auto zipped = gzip_library_body(json);
    ASSERT_TRUE(zipped.has_value());
    // A gzip member has at least a 10-byte header and an 8-byte trailer. Stopping here on a
    // shorter result keeps the indexing below in range.
    ASSERT_GE(zipped->size(), 18u);
    // The cast matters where char is signed: 0x8b would otherwise compare as a negative number.
    EXPECT_EQ(static_cast<unsigned char>((*zipped)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*zipped)[1]), 0x8b);
    EXPECT_EQ((*zipped)[3], 0);                             // no name, comment or extra field
    // With the time field fixed at zero, the header does not vary with the moment of compression.
    EXPECT_EQ(zipped->substr(4, 4), std::string(4, '\0'));  // time 0
    const auto path = dir / "body.json.gz";
    ferrun_core::testing::write_file(path, *zipped);
    const auto run = ferrun_core::test::run_child({"gunzip", "-c", path.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, json);
  }
}

// What gunzip reads back from a gzip member.
std::string gunzipped(const ferrun_core::testing::TempDir& dir, const std::string& zipped) {
  const auto path = dir / "runs.json.gz";
  ferrun_core::testing::write_file(path, zipped);
  const auto run = ferrun_core::test::run_child({"gunzip", "-c", path.string()});
  // EXPECT is used because ASSERT returns without a value, which a function returning a string
  // cannot do. The caller's comparison still runs after a failure.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out;
}

using Owned = std::vector<std::shared_ptr<const std::string>>;

// An item-like piece, about a kilobyte, different for each `n`.
std::shared_ptr<const std::string> item_piece(int n) {
  // The id is padded to 16 hex digits, so its width is the same for each n: n = 1 gives
  // i_0000000000001eef.
  std::string text = fmt::format(R"({{"id":"i_{:016x}","title":"Clip {}","parts":[)", n * 7919, n);
  // The target length varies with n from 900 to 1099 bytes, and the last part added may pass it.
  // Pieces therefore do not line up at one fixed stride.
  while (text.size() < 900 + static_cast<std::size_t>(n % 200)) {
    text += fmt::format(R"({{"n":{},"s":{}}},)", text.size() * n, n % 13);
  }
  return std::make_shared<const std::string>(text + "]}");
}

ferrun_core::SharedPiecedText text_of(const Owned& pieces) {
  auto text = std::make_shared<ferrun_core::PiecedText>();
  text->append_owned("{\"revision\":1,\"items\":[");
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) text->append_static(",");
    // The owner travels with the bytes. A piece left in the vector is handed over with the same
    // pointer in the next text, which is what lets a step tell kept pieces from remade ones.
    text->append(*pieces[i], pieces[i]);
  }
  text->append_static("]}");
  return text;
}

// A series of listings in which pieces stay, change, come and go: each gzips to itself, and
// the runs of the pieces that stayed are not compressed again.
TEST(GzipRunCache, EachTextOfASeriesGunzipsToItselfAndOnlyChangedRunsAreCompressed) {
  ferrun_core::testing::TempDir dir;
  Owned pieces;
  for (int n = 0; n < 2000; ++n) pieces.push_back(item_piece(n));
  struct Step {
    const char* name;
    // A plain function pointer suffices because the lambdas capture nothing; they work only on the
    // vector passed in.
    void (*change)(Owned&);
    bool few_deflated;  // only the runs about a change are compressed again
  };
  // Order matters: the steps share one vector and one cache, so each change applies to what the
  // previous step left. The first step compresses everything because the cache is still empty.
  const Step steps[] = {
      {"first", [](Owned&) {}, false},
      {"the same pieces", [](Owned&) {}, true},
      {"one piece replaced", [](Owned& p) { p[1000] = item_piece(5000); }, true},
      {"one piece added", [](Owned& p) { p.insert(p.begin() + 10, item_piece(5001)); }, true},
      {"one piece gone", [](Owned& p) { p.erase(p.begin() + 1500); }, true},
      {"two pieces swapped", [](Owned& p) { std::swap(p[200], p[1800]); }, true},
      // The old owner is let go and a new piece of the same size is made at once: the old
      // place must not be taken for the new bytes.
      {"a piece remade in place, same size",
       [](Owned& p) {
         // The size is read before reset() leaves the pointer null. Keeping it equal means a check
         // of length alone could not notice the new bytes.
         const auto size = p[700]->size();
         p[700].reset();
         p[700] = std::make_shared<const std::string>(std::string(size, 'z'));
       },
       true},
      {"every piece new",
       [](Owned& p) {
         // Numbers from 9000 up repeat none of the earlier pieces, so no run can be reused.
         for (std::size_t i = 0; i < p.size(); ++i) p[i] = item_piece(static_cast<int>(i) + 9000);
       },
       false},
      {"no pieces", [](Owned& p) { p.clear(); }, false},
  };
  GzipRunCache cache;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(pieces);
    auto text = text_of(pieces);
    // The expected text is taken first, because the next call moves the pieces into the cache.
    const std::string joined = text->joined();
    auto zipped = cache.gzip(std::move(text));
    ASSERT_TRUE(zipped.has_value());
    EXPECT_EQ((*zipped)[3], 0);
    EXPECT_EQ(zipped->substr(4, 4), std::string(4, '\0'));
    EXPECT_EQ(gunzipped(dir, *zipped), joined);
    EXPECT_EQ(cache.last_size(), joined.size());
    if (step.few_deflated) {
      // About 2000 pieces of a kilobyte make some 2 MB, so the limit is near 500 kB: ample for the
      // runs around one or two changed places, but far below a full compression.
      EXPECT_LT(cache.last_deflated(), joined.size() / 4);
    } else {
      EXPECT_EQ(cache.last_deflated(), joined.size());
    }
  }
}

// One piece larger than any run, beside small ones, and a text that is one piece.
TEST(GzipRunCache, PiecesLargerThanARunGunzipToThemselves) {
  ferrun_core::testing::TempDir dir;
  const Owned cases[] = {
      {std::make_shared<const std::string>(std::string(1 << 20, 'q'))},
      {item_piece(1), std::make_shared<const std::string>(std::string(700000, 'r')), item_piece(2)},
  };
  // One cache serves both cases, so the second text also meets the state left by the first.
  GzipRunCache cache;
  for (const auto& pieces : cases) {
    auto text = text_of(pieces);
    const std::string joined = text->joined();
    auto zipped = cache.gzip(std::move(text));
    ASSERT_TRUE(zipped.has_value());
    EXPECT_EQ(gunzipped(dir, *zipped), joined);
  }
}

}  // namespace
}  // namespace ferrun_server::api::gzip_listing_test
