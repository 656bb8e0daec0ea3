// GET /v1/library: validators, 304, gzip that gunzip reads back, one wire body of each form
// per snapshot, and a new one for the next snapshot.
#include <gtest/gtest.h>

#include "ferrun_core/testing/child_run.hpp"
#include "ferrun_core/testing/manual_clock.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/state_fixture.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/api/caches.hpp"
#include "ferrun_server/api/handlers.hpp"
#include "ferrun_server/api/state.hpp"
#include "ferrun_server/serve/response_head.hpp"
#include "ferrun_server/tests/api/app_state_support.hpp"
#include "ferrun_server/tests/api/bytes_support.hpp"
#include "ferrun_server/tests/support/library_fixture.hpp"

namespace ferrun_server::api::library_listing_test {
namespace {

namespace library = ferrun_core::library;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class LibraryListing : public ::testing::Test {
 protected:
  void SetUp() override {
    auto app = test::app_state_for(
        library::library_handle_new(library::fixture::test_state(),
                                    std::make_shared<ferrun_core::testing::ManualClock>(), nullptr),
        pool);
    state = app;
    tag = library::library_snapshot_etag(*library::library_snapshot_current(*app->library));
  }

  HandlerResult get(std::vector<std::pair<std::string, std::string>> headers) {
    return get_from(state, std::move(headers));
  }
  HandlerResult get_from(std::shared_ptr<const AppState> from,
                         std::vector<std::pair<std::string, std::string>> headers) {
    HandlerContext ctx{std::move(from), caches, {}, {}};
    for (auto& [name, value] : headers) ctx.request.headers.append(name, value);
    auto r = rt.block_on(get_library(std::move(ctx)));
    if (!r) return std::unexpected(api_error_new(ApiErrorCode::Internal, "timeout"));
    return std::move(*r);
  }

  static std::string shared_body(const http::Response& r) {
    if (const auto* bytes = std::get_if<http::SharedBytes>(&r.body)) return **bytes;
    if (const auto* pieces = std::get_if<http::SharedPieces>(&r.body)) return (*pieces)->joined();
    return "<none>";
  }

  std::shared_ptr<ferrun_core::sync::BlockingPool> pool =
      std::make_shared<ferrun_core::sync::BlockingPool>(2);
  ferrun_core::testing::ThreadedRuntime rt{*pool, 2};
  std::shared_ptr<const AppState> state;
  std::shared_ptr<RouterCaches> caches = std::make_shared<RouterCaches>();
  std::string tag;
};

TEST_F(LibraryListing, PlainNotModifiedAndGzip) {
  ASSERT_TRUE(tag.starts_with("\"r"));
  auto plain = get({});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(test::pairs_of(plain->headers), (Pairs{{"etag", tag},
                                                   {"cache-control", "no-cache"},
                                                   {"vary", "Accept-Encoding"},
                                                   {"content-type", "application/json"}}));
  const std::string json = shared_body(*plain);
  EXPECT_TRUE(json.starts_with("{\"revision\":")) << json;
  EXPECT_NE(json.find("\"items\":[]"), std::string::npos) << json;

  for (const std::string& inm : {tag, std::string("*"), "W/" + tag, "\"x\", " + tag}) {
    SCOPED_TRACE(inm);
    auto not_modified = get({{"If-None-Match", inm}, {"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(not_modified.has_value());
    EXPECT_EQ(not_modified->status, 304);
    EXPECT_EQ(test::pairs_of(not_modified->headers),
              (Pairs{{"etag", tag}, {"cache-control", "no-cache"}, {"vary", "Accept-Encoding"}}));
    EXPECT_TRUE(test::has_no_body(*not_modified));
  }
  auto stale = get({{"if-none-match", "\"r0\""}});
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->status, 200);

  auto zipped = get({{"accept-encoding", "br, gzip;q=0.5"}});
  ASSERT_TRUE(zipped.has_value());
  EXPECT_EQ(test::pairs_of(zipped->headers), (Pairs{{"etag", tag},
                                                    {"cache-control", "no-cache"},
                                                    {"vary", "Accept-Encoding"},
                                                    {"content-type", "application/json"},
                                                    {"content-encoding", "gzip"}}));
  ferrun_core::testing::TempDir dir;
  ferrun_core::testing::write_file(dir / "l.gz", shared_body(*zipped));
  const auto run = ferrun_core::test::run_child({"gunzip", "-c", (dir / "l.gz").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, json);

  // The second gzip answer shares the first one's bytes: compressed once per snapshot.
  auto again = get({{"accept-encoding", "x-gzip"}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(std::get<http::SharedBytes>(again->body), std::get<http::SharedBytes>(zipped->body));
  auto refused = get({{"accept-encoding", "gzip;q=0"}});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(shared_body(*refused), json);
  EXPECT_FALSE(refused->headers.contains("content-encoding"));
}

// The listing's tag and its build time are what If-Match and If-Unmodified-Since compare.
TEST_F(LibraryListing, IfMatchAndIfUnmodifiedSince) {
  const auto built_s = library::library_snapshot_current(*state->library)->generated_ms / 1000;
  struct Case {
    const char* name;
    Pairs headers;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {"its tag", {{"If-Match", tag}}, 200},
      {"star", {{"If-Match", "*"}}, 200},
      {"its tag, weak", {{"If-Match", "W/" + tag}}, 412},
      {"another revision", {{"If-Match", "\"r0\""}}, 412},
      {"a second after the build", {{"If-Unmodified-Since", serve::http_date(built_s + 1)}}, 200},
      {"a second before", {{"If-Unmodified-Since", serve::http_date(built_s - 1)}}, 412},
      {"412 before 304", {{"If-Match", "\"r0\""}, {"If-None-Match", tag}}, 412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get(c.headers);
    if (c.status == 412) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().status, 412);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->status, c.status);
    }
  }
}

// The router's caches outlive a snapshot: once the library has another one, both forms
// answer its listing, never the bytes kept for the one before.
TEST_F(LibraryListing, EachSnapshotGetsBodiesOfItsOwn) {
  const auto plain = get({});
  const auto zipped = get({{"accept-encoding", "gzip"}});
  ASSERT_TRUE(plain.has_value() && zipped.has_value());
  const auto again = get({});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(std::get<http::SharedBytes>(again->body), std::get<http::SharedBytes>(plain->body));

  auto other = std::make_shared<AppState>(*state);
  other->library = testing::library_with_files(
      std::make_shared<ferrun_core::testing::ManualClock>(), nullptr, {"Holiday.mp4"});
  const std::string json =
      library::library_snapshot_json(*library::library_snapshot_current(*other->library))
          .value()
          ->joined();
  ASSERT_NE(json.find("Holiday"), std::string::npos) << json;
  const auto next_plain = get_from(other, {});
  const auto next_zipped = get_from(other, {{"accept-encoding", "gzip"}});
  ASSERT_TRUE(next_plain.has_value() && next_zipped.has_value());
  EXPECT_EQ(shared_body(*next_plain), json);
  ferrun_core::testing::TempDir dir;
  ferrun_core::testing::write_file(dir / "l.gz", shared_body(*next_zipped));
  const auto run = ferrun_core::test::run_child({"gunzip", "-c", (dir / "l.gz").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, json);
}

}  // namespace
}  // namespace ferrun_server::api::library_listing_test
