// Streamed bodies: chunking, the pool, a read that fails midway and a client that leaves.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_server/api/body_stream.hpp"
#include "ferrun_server/tests/api/bytes_support.hpp"

namespace ferrun_server::api::body_stream_test {
namespace {

using test::BytesFile;
using test::drain;
using test::Drained;

constexpr std::uint64_t kMiB2 = kChunkSize;

std::string pattern(std::uint64_t start, std::uint64_t count) {
  std::string out(count, '\0');
  for (std::uint64_t i = 0; i < count; ++i) out[i] = static_cast<char>(start + i);
  return out;
}

class BodyStream : public ::testing::Test {
 protected:
  boost::asio::thread_pool pool{2};
  ferrun_core::testing::ThreadedRuntime rt{pool, 2};

  std::optional<Drained> stream(std::shared_ptr<BytesFile> file, std::uint64_t start,
                                std::uint64_t end, std::size_t chunk) {
    auto body = stream_body(rt.executor(), pool.get_executor(), file, start, end, chunk);
    EXPECT_EQ(body.size(), end - start + 1);
    return rt.block_on(drain(std::move(body)));
  }
};

TEST_F(BodyStream, ChunksFollowTheRange) {
  struct Case {
    std::string name;
    std::uint64_t len, start, end;
    std::size_t chunk;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      {"exactly one chunk", kMiB2, 0, kMiB2 - 1, kChunkSize, {kMiB2}},
      {"one byte more", kMiB2 + 1, 0, kMiB2, kChunkSize, {kMiB2, 1}},
      {"inner range", 3 * kMiB2, 10, 2 * kMiB2 + 9, kChunkSize, {kMiB2, kMiB2}},
      {"single byte", 10, 4, 4, kChunkSize, {1}},
      {"chunk size zero counts as one", 3, 0, 2, 0, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = BytesFile::virtual_of(c.len);
    auto drained = stream(file, c.start, c.end, c.chunk);
    ASSERT_TRUE(drained);
    EXPECT_FALSE(drained->error);
    EXPECT_EQ(drained->chunk_sizes, c.chunks);
    EXPECT_EQ(drained->bytes, pattern(c.start, c.end - c.start + 1));
    EXPECT_EQ(file->reads(), static_cast<int>(c.chunks.size()));
  }
}

TEST_F(BodyStream, BodyCountsDownAndEndsAtTheLastByte) {
  auto file = BytesFile::virtual_of(2 * kMiB2 + 5);
  auto body = stream_body(rt.executor(), pool.get_executor(), file, 0, 2 * kMiB2 + 4, kChunkSize);
  auto sizes = rt.block_on([](ChannelBody b) -> boost::asio::awaitable<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> seen{b.size()};
    while (!b.is_end_stream()) {
      auto frame = co_await b.next();
      if (!frame || !*frame) break;
      seen.push_back(b.size());
    }
    // Nothing more after the end.
    if (co_await b.next()) seen.push_back(999);
    co_return seen;
  }(std::move(body)));
  ASSERT_TRUE(sizes);
  EXPECT_EQ(*sizes, (std::vector<std::uint64_t>{2 * kMiB2 + 5, kMiB2 + 5, 5, 0}));
}

TEST_F(BodyStream, ReadFailureEndsTheBodyAfterEarlierChunksWithOneWarning) {
  ferrun_core::testing::LogCapture logs;
  auto file = BytesFile::virtual_of(3 * 1024);
  file->fail_from_read(2);
  auto drained = stream(file, 0, 3 * 1024 - 1, 1024);
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->chunk_sizes, (std::vector<std::size_t>{1024}));
  ASSERT_TRUE(drained->error);
  EXPECT_EQ(file->reads(), 2);
  int warnings = 0;
  for (const auto& line : logs.lines()) {
    if (line.find("a served file could not be read to the end") != std::string::npos) {
      ++warnings;
      EXPECT_TRUE(line.starts_with("warning ferrun_server::api::media:")) << line;
    }
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(BodyStream, DroppedBodyStopsTheReadsAndLogsNothing) {
  ferrun_core::testing::LogCapture logs;
  auto file = BytesFile::virtual_of(1000 * 1024);
  std::weak_ptr<BytesFile> watch = file;
  {
    auto body = stream_body(rt.executor(), pool.get_executor(), file, 0, 1000 * 1024 - 1, 1024);
    file.reset();
    auto first = rt.block_on([](ChannelBody& b) -> boost::asio::awaitable<bool> {
      auto frame = co_await b.next();
      co_return frame&&* frame;
    }(body));
    ASSERT_TRUE(first.value_or(false));
  }
  // The task lets go of the source once it sees the body gone.
  const auto end = std::chrono::steady_clock::now() + ferrun_core::testing::kDeadline;
  while (!watch.expired() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(watch.expired());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(BodyStream, DroppedBodyReadsAtMostWhatTheChannelHolds) {
  auto file = BytesFile::virtual_of(1000 * 1024);
  auto counter = file;
  {
    auto body = stream_body(rt.executor(), pool.get_executor(), file, 0, 1000 * 1024 - 1, 1024);
    file.reset();
    rt.block_on([](ChannelBody& b) -> boost::asio::awaitable<void> { co_await b.next(); }(body));
  }
  const auto end = std::chrono::steady_clock::now() + ferrun_core::testing::kDeadline;
  while (counter.use_count() > 1 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(counter.use_count(), 1);
  // One taken, four queued, one being handed over, one in flight when the body went.
  EXPECT_LE(counter->reads(), 7);
}

TEST(ChunkPool, BuffersComeBackForReuse) {
  std::vector<Chunk> held;
  for (int i = 0; i < 20; ++i) held.push_back(chunk_take(kChunkSize));
  EXPECT_EQ(chunk_pool_idle(), 0u);
  held.clear();
  EXPECT_EQ(chunk_pool_idle(), 16u);  // the pool keeps a few, not every buffer
  {
    Chunk small = chunk_take(10);  // a short read holds its own few bytes, not a chunk's worth
    EXPECT_EQ(small.size(), 10u);
    EXPECT_EQ(chunk_pool_idle(), 16u);
    Chunk last = chunk_take(kChunkSize / 2);  // a long last chunk reuses a pooled buffer
    EXPECT_EQ(last.size(), kChunkSize / 2);
    EXPECT_EQ(chunk_pool_idle(), 15u);
    Chunk big = chunk_take(kChunkSize + 1);  // not a pooled size
    EXPECT_EQ(big.size(), kChunkSize + 1);
    EXPECT_EQ(chunk_pool_idle(), 15u);
  }
  EXPECT_EQ(chunk_pool_idle(), 16u);
}

TEST(ChunkPool, ASmallReadWithNoneIdleTakesABufferOfItsOwnSize) {
  std::vector<Chunk> held;
  for (int i = 0; i < 20; ++i) held.push_back(chunk_take(kChunkSize));
  ASSERT_EQ(chunk_pool_idle(), 0u);
  for (const std::size_t size : {std::size_t{1}, std::size_t{16 * 1024}}) {
    SCOPED_TRACE(size);
    {
      Chunk small = chunk_take(size);
      EXPECT_EQ(small.size(), size);
    }
    EXPECT_EQ(chunk_pool_idle(), 0u);  // not a pooled buffer, so not kept
  }
  {
    Chunk large = chunk_take(kChunkSize / 2);  // a large read still takes a pooled size
  }
  EXPECT_EQ(chunk_pool_idle(), 1u);
  held.clear();
  EXPECT_EQ(chunk_pool_idle(), 16u);
}

// What answers hold is what their chunks' buffers hold, pooled ones counted at their full
// size while in use and not at all once back in the pool.
TEST(ChunkPool, HeldBytesFollowTheBuffersInUse) {
  const std::uint64_t before = chunk_bytes_held();
  {
    Chunk small = chunk_take(100);
    EXPECT_EQ(chunk_bytes_held(), before + 100);
    Chunk large = chunk_take(kChunkSize / 2);
    EXPECT_EQ(chunk_bytes_held(), before + 100 + kChunkSize);
    Chunk moved = std::move(large);
    EXPECT_EQ(chunk_bytes_held(), before + 100 + kChunkSize);
    moved = std::move(small);
    EXPECT_EQ(chunk_bytes_held(), before + 100);
  }
  EXPECT_EQ(chunk_bytes_held(), before);
}

}  // namespace
}  // namespace ferrun_server::api::body_stream_test
