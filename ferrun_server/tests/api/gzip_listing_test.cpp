// Accept-Encoding rules and gzip output that gunzip reads back.
#include <gtest/gtest.h>

#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/testing/child_run.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/api/gzip_listing.hpp"

namespace ferrun_server::api::gzip_listing_test {
namespace {

TEST(AcceptEncoding, Table) {
  struct Case {
    std::string value;
    bool gzip;
  };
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
    ASSERT_GE(zipped->size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>((*zipped)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*zipped)[1]), 0x8b);
    EXPECT_EQ((*zipped)[3], 0);                             // no name, comment or extra field
    EXPECT_EQ(zipped->substr(4, 4), std::string(4, '\0'));  // time 0
    const auto path = dir / "body.json.gz";
    ferrun_core::testing::write_file(path, *zipped);
    const auto run = ferrun_core::test::run_child({"gunzip", "-c", path.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, json);
  }
}

}  // namespace
}  // namespace ferrun_server::api::gzip_listing_test
