// GET /v1/library: validators, 304, gzip that gunzip reads back, one wire body of each form
// per snapshot, built off the requests' path while the library changes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "ferrun_core/testing/child_run.hpp"
#include "ferrun_core/testing/manual_clock.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/state_fixture.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/api/caches.hpp"
#include "ferrun_server/api/handlers.hpp"
#include "ferrun_server/api/listing_bodies.hpp"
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

  // The answer comes when the handler ends: a request that waits leaves it unready.
  std::future<HandlerResult> ask(std::vector<std::pair<std::string, std::string>> headers) {
    HandlerContext ctx{state, caches, {}, {}};
    for (auto& [name, value] : headers) ctx.request.headers.append(name, value);
    return boost::asio::co_spawn(rt.executor(), get_library(std::move(ctx)),
                                 boost::asio::use_future);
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
  std::shared_ptr<ServerCaches> caches = std::make_shared<ServerCaches>();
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

// A library of one title renamed at will, each rename a new revision, and a pool whose
// threads the test can hold so that nothing is built while it does.
class ListingWhileChanging : public LibraryListing {
 protected:
  void SetUp() override {
    auto app = test::app_state_for(
        testing::library_with_files(std::make_shared<ferrun_core::testing::ManualClock>(), nullptr,
                                    {"Holiday.mp4"}),
        pool);
    state = app;
    item = library::library_snapshot_current(*app->library)->items.at(0).id;
  }
  void TearDown() override { release(); }

  std::uint64_t rename(const std::string& title) {
    ferrun_core::Overrides overrides;
    overrides.title = title;
    EXPECT_TRUE(library::library_observe(
        *state->library, library::LibraryObservation::OverridesSet{*item, overrides}));
    return current_revision();
  }
  std::uint64_t current_revision() const {
    return library::library_snapshot_current(*state->library)->revision;
  }
  static std::string tag_of(std::uint64_t revision) {
    return "\"r" + std::to_string(revision) + "\"";
  }
  static std::uint64_t revision_in(const std::string& json) {
    const std::string_view prefix = "{\"revision\":";
    EXPECT_TRUE(json.starts_with(prefix)) << json;
    return std::stoull(json.substr(prefix.size()));
  }
  std::string gunzipped(const http::Response& r) {
    ferrun_core::testing::TempDir dir;
    ferrun_core::testing::write_file(dir / "l.gz", shared_body(r));
    const auto run = ferrun_core::test::run_child({"gunzip", "-c", (dir / "l.gz").string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
  }

  // Every thread of the pool waits until release(): the builder cannot run meanwhile.
  void hold_pool() {
    held = std::make_shared<std::promise<void>>();
    auto gate = held->get_future().share();
    auto started = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kPoolThreads; ++i) {
      boost::asio::post(*pool, [gate, started] {
        started->fetch_add(1);
        gate.wait();
      });
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started->load() < kPoolThreads && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(started->load(), kPoolThreads);
  }
  void release() {
    if (held) held->set_value();
    held.reset();
  }

  // Asks until the answer names `revision`; false at the deadline.
  bool wait_for_tag(const Pairs& headers, std::uint64_t revision) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      auto r = get(headers);
      if (r && test::header_of(*r, "etag") == tag_of(revision)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  static constexpr int kPoolThreads = 2;
  std::optional<ferrun_core::ItemId> item;
  std::shared_ptr<std::promise<void>> held;
};

const Pairs kGzip{{"accept-encoding", "gzip"}};

// The router's caches outlive a snapshot: once the library has another one, both forms
// answer its listing, never the bytes kept for the one before.
TEST_F(ListingWhileChanging, EachSnapshotGetsBodiesOfItsOwn) {
  const auto plain = get({});
  const auto zipped = get(kGzip);
  ASSERT_TRUE(plain.has_value() && zipped.has_value());
  const auto again = get({});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(std::get<http::SharedPieces>(again->body), std::get<http::SharedPieces>(plain->body));

  const std::uint64_t next = rename("Renamed Holiday");
  ASSERT_TRUE(wait_for_tag({}, next));
  ASSERT_TRUE(wait_for_tag(kGzip, next));
  const std::string json =
      library::library_snapshot_json(*library::library_snapshot_current(*state->library))
          .value()
          ->joined();
  ASSERT_NE(json.find("Renamed Holiday"), std::string::npos) << json;
  const auto next_plain = get({});
  const auto next_zipped = get(kGzip);
  ASSERT_TRUE(next_plain.has_value() && next_zipped.has_value());
  EXPECT_EQ(shared_body(*next_plain), json);
  EXPECT_EQ(gunzipped(*next_zipped), json);
}

// While the builder cannot run, revisions keep coming: a request waits for its revision
// only until the library publishes a newer one, and is then answered from the body built
// before, with that body's tag and conditions, building nothing; once the builder runs, it
// makes the newest revision only, once, whatever came in between.
TEST_F(ListingWhileChanging, RequestsTakeTheBuiltBodyAndRevisionsCoalesce) {
  const std::uint64_t first = current_revision();
  for (const auto& headers : {Pairs{}, kGzip}) ASSERT_TRUE(wait_for_tag(headers, first));
  const auto built_plain = caches->listing.builds(ListingForm::Identity);
  const auto built_gzip = caches->listing.builds(ListingForm::Gzip);

  hold_pool();
  std::uint64_t newest = first;
  for (int n = 0; n < 5; ++n) newest = rename("Holiday " + std::to_string(n));
  ASSERT_GT(newest, first);
  for (int n = 0; n < 3; ++n) {
    auto plain = ask({});
    auto zipped = ask(kGzip);
    // The conditions compare with the body sent, not with the library's newest revision.
    auto not_modified = ask({{"if-none-match", tag_of(first)}});
    auto refused = ask({{"if-match", tag_of(newest)}});
    EXPECT_EQ(plain.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "answered before the library moved on";
    newest = rename("Holiday busy " + std::to_string(n));
    for (auto* answer : {&plain, &zipped, &not_modified, &refused}) {
      ASSERT_EQ(answer->wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    const auto p = plain.get();
    const auto z = zipped.get();
    ASSERT_TRUE(p.has_value() && z.has_value());
    EXPECT_EQ(test::header_of(*p, "etag"), tag_of(first));
    EXPECT_EQ(revision_in(shared_body(*p)), first);
    EXPECT_EQ(test::header_of(*z, "etag"), tag_of(first));
    const auto nm = not_modified.get();
    ASSERT_TRUE(nm.has_value());
    EXPECT_EQ(nm->status, 304);
    const auto r = refused.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 412);
  }
  EXPECT_EQ(caches->listing.builds(ListingForm::Identity), built_plain);
  EXPECT_EQ(caches->listing.builds(ListingForm::Gzip), built_gzip);

  release();
  ASSERT_TRUE(wait_for_tag({}, newest));
  ASSERT_TRUE(wait_for_tag(kGzip, newest));
  EXPECT_EQ(caches->listing.builds(ListingForm::Identity), built_plain + 1);
  EXPECT_EQ(caches->listing.builds(ListingForm::Gzip), built_gzip + 1);
  auto plain = get({});
  auto zipped = get(kGzip);
  ASSERT_TRUE(plain.has_value() && zipped.has_value());
  EXPECT_EQ(revision_in(shared_body(*plain)), newest);
  EXPECT_EQ(gunzipped(*zipped), shared_body(*plain));
}

// One change and then quiet, as a client hears of it by its event: the client's request
// gets that revision, not the body built before it.
TEST_F(ListingWhileChanging, AQuietLibraryIsListedAtItsNewestRevision) {
  const std::uint64_t first = current_revision();
  for (const auto& headers : {Pairs{}, kGzip}) ASSERT_TRUE(wait_for_tag(headers, first));
  hold_pool();
  const std::uint64_t next = rename("Holiday once");
  auto plain = ask({});
  auto zipped = ask(kGzip);
  release();
  for (auto* answer : {&plain, &zipped}) {
    ASSERT_EQ(answer->wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto r = answer->get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(test::header_of(*r, "etag"), tag_of(next));
  }
}

// Each revision is built once per form, however often it is asked for, and every answer's
// tag is the revision its body names.
TEST_F(ListingWhileChanging, NoRevisionIsBuiltTwice) {
  constexpr int kRevisions = 6;
  ASSERT_TRUE(wait_for_tag({}, current_revision()));
  ASSERT_TRUE(wait_for_tag(kGzip, current_revision()));
  for (int n = 0; n < kRevisions; ++n) {
    const std::uint64_t revision = rename("Holiday " + std::to_string(n));
    ASSERT_TRUE(wait_for_tag({}, revision));
    ASSERT_TRUE(wait_for_tag(kGzip, revision));
    for (int ask = 0; ask < 3; ++ask) {
      auto plain = get({});
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(test::header_of(*plain, "etag"), tag_of(revision_in(shared_body(*plain))));
    }
    auto zipped = get(kGzip);
    ASSERT_TRUE(zipped.has_value());
    EXPECT_EQ(test::header_of(*zipped, "etag"), tag_of(revision_in(gunzipped(*zipped))));
  }
  EXPECT_EQ(caches->listing.builds(ListingForm::Identity), kRevisions + 1);
  EXPECT_EQ(caches->listing.builds(ListingForm::Gzip), kRevisions + 1);
}

// The first requests of a form, before any body of it exists, wait for one build together.
TEST_F(ListingWhileChanging, FirstRequestsShareOneBuild) {
  hold_pool();
  std::vector<std::future<HandlerResult>> answers;
  for (int n = 0; n < 3; ++n) {
    HandlerContext ctx{state, caches, {}, {}};
    ctx.request.headers.append("accept-encoding", "gzip");
    answers.push_back(
        boost::asio::co_spawn(rt.executor(), get_library(std::move(ctx)), boost::asio::use_future));
  }
  EXPECT_EQ(caches->listing.builds(ListingForm::Gzip), 0U);
  release();
  std::vector<http::SharedBytes> bodies;
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = answer.get();
    ASSERT_TRUE(r.has_value());
    bodies.push_back(std::get<http::SharedBytes>(r->body));
  }
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(bodies[0], bodies[2]);
  EXPECT_EQ(caches->listing.builds(ListingForm::Gzip), 1U);
  EXPECT_EQ(caches->listing.builds(ListingForm::Identity), 0U);
}

// With nobody asking, nothing is built while the library changes; the next ask waits for
// the build of the current snapshot, one build however many revisions came between.
TEST_F(ListingWhileChanging, FormNotAskedForLatelyIsBuiltWhenAskedAgain) {
  ListingBodies bodies{std::chrono::milliseconds(0)};
  const ListingSource source{state->library, pool->get_executor(), state->shutdown};
  const auto first = rt.block_on(bodies.latest(source, ListingForm::Identity));
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((**first)->snapshot->revision, current_revision());
  std::uint64_t newest = 0;
  for (int n = 0; n < 4; ++n) newest = rename("Holiday " + std::to_string(n));
  const auto next = rt.block_on(bodies.latest(source, ListingForm::Identity));
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((**next)->snapshot->revision, newest);
  EXPECT_EQ(revision_in(std::get<ferrun_core::SharedPiecedText>((**next)->body)->joined()), newest);
  EXPECT_EQ(bodies.builds(ListingForm::Identity), 2U);
  EXPECT_EQ(bodies.builds(ListingForm::Gzip), 0U);
}

// Once the server stops, a form that was never built is refused instead of waited for.
TEST_F(ListingWhileChanging, StoppedServerRefusesInsteadOfWaiting) {
  ASSERT_TRUE(get({}).has_value());
  state->shutdown.trigger();
  auto zipped = get(kGzip);
  ASSERT_FALSE(zipped.has_value());
  EXPECT_EQ(zipped.error().status, 500);
}

}  // namespace
}  // namespace ferrun_server::api::library_listing_test
