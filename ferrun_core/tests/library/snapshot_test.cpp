// The snapshot body: its exact bytes, built once and shared across threads, and a
// failed build that stays visible as an error.
#include "ferrun_core/library/snapshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace ferrun_core::library {
namespace {

LibraryItem item_named(const char* id, const char* title) {
  return LibraryItem{.id = *ItemId::parse(id), .title = title, .sort_ms = 5};
}

TEST(SnapshotBody, EmptyLibrary) {
  const LibrarySnapshot snap{.revision = 3, .generated_ms = -5};
  const auto body = library_snapshot_json(snap);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(**body, R"({"revision":3,"generated_ms":-5,"items":[]})");
}

TEST(SnapshotBody, ItemsInSnapshotOrder) {
  const LibrarySnapshot snap{
      .revision = 18446744073709551615u,
      .generated_ms = 1700000000123,
      .items = {item_named("i_bbbbbbbbbbbbbbbb", "B"), item_named("i_aaaaaaaaaaaaaaaa", "A")}};
  const auto body = library_snapshot_json(snap);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(**body, R"({"revision":18446744073709551615,"generated_ms":1700000000123,"items":[)" +
                        json::to_json(snap.items[0]) + "," + json::to_json(snap.items[1]) + "]}");
  EXPECT_NE((*body)->find(R"("title":"B")"), std::string::npos);
}

TEST(SnapshotBody, BuiltOnceAndSharedAcrossThreads) {
  const LibrarySnapshot snap{.revision = 1, .items = {item_named("i_aaaaaaaaaaaaaaaa", "A")}};
  constexpr int kThreads = 8;
  std::vector<SharedBytes> seen(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto body = library_snapshot_json(snap);
      if (body) seen[i] = *body;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const auto& s : seen) EXPECT_EQ(s.get(), seen[0].get());
  EXPECT_EQ(library_snapshot_json(snap)->get(), seen[0].get());
}

TEST(BodyCell, ConcurrentFirstCallersBuildOnce) {
  const BodyCell cell;
  std::atomic<int> builds{0};
  auto build = [&]() -> std::expected<std::string, CoreError> {
    ++builds;
    return std::string("{}");
  };
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (auto r = cell.get_or_build(build); r && **r == "{}") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(ok.load(), kThreads);
}

TEST(BodyCell, FailedBuildStaysAnError) {
  struct Case {
    const char* name;
    std::function<std::expected<std::string, CoreError>()> build;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"writer failure",
       [] {
         return std::expected<std::string, CoreError>(
             std::unexpect, json::JsonError{"path contains invalid UTF-8 characters"});
       },
       "JSON error: path contains invalid UTF-8 characters"},
      {"allocation failure",
       []() -> std::expected<std::string, CoreError> { throw std::bad_alloc(); },
       "i/o error: out of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BodyCell cell;
    int builds = 0;
    auto counted = [&] {
      ++builds;
      return c.build();
    };
    const auto first = cell.get_or_build(counted);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message(), c.message);
    // Later callers see the same failure, never an empty body, and nothing is rebuilt.
    const auto again =
        cell.get_or_build([]() -> std::expected<std::string, CoreError> { return "{}"; });
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), c.message);
    EXPECT_EQ(builds, 1);
  }
}

}  // namespace
}  // namespace ferrun_core::library
