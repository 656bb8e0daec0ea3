// The chunk pool: buffers back for reuse, short reads of their own size, held bytes counted.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ferrun_server/api/body_stream.hpp"

namespace ferrun_server::api::body_stream_test {
namespace {

TEST(ChunkPool, BuffersComeBackForReuse) {
  const auto pool = std::make_shared<ChunkPool>();
  std::vector<Chunk> held;
  for (int i = 0; i < 20; ++i) held.push_back(chunk_take(kChunkSize, pool));
  EXPECT_EQ(pool->idle(), 0u);
  held.clear();
  EXPECT_EQ(pool->idle(), 16u);  // the pool keeps a few, not every buffer
  {
    Chunk small =
        chunk_take(10, pool);  // a short read holds its own few bytes, not a chunk's worth
    EXPECT_EQ(small.size(), 10u);
    EXPECT_EQ(pool->idle(), 16u);
    Chunk last = chunk_take(kChunkSize / 2, pool);  // a long last chunk reuses a pooled buffer
    EXPECT_EQ(last.size(), kChunkSize / 2);
    EXPECT_EQ(pool->idle(), 15u);
    Chunk big = chunk_take(kChunkSize + 1, pool);  // not a pooled size
    EXPECT_EQ(big.size(), kChunkSize + 1);
    EXPECT_EQ(pool->idle(), 15u);
  }
  EXPECT_EQ(pool->idle(), 16u);
}

TEST(ChunkPool, ASmallReadWithNoneIdleTakesABufferOfItsOwnSize) {
  const auto pool = std::make_shared<ChunkPool>();
  std::vector<Chunk> held;
  for (int i = 0; i < 20; ++i) held.push_back(chunk_take(kChunkSize, pool));
  ASSERT_EQ(pool->idle(), 0u);
  for (const std::size_t size : {std::size_t{1}, std::size_t{16 * 1024}}) {
    SCOPED_TRACE(size);
    {
      Chunk small = chunk_take(size, pool);
      EXPECT_EQ(small.size(), size);
    }
    EXPECT_EQ(pool->idle(), 0u);  // not a pooled buffer, so not kept
  }
  {
    Chunk large = chunk_take(kChunkSize / 2, pool);  // a large read still takes a pooled size
  }
  EXPECT_EQ(pool->idle(), 1u);
  held.clear();
  EXPECT_EQ(pool->idle(), 16u);
}

// What answers hold is what their chunks' buffers hold, pooled ones counted at their full
// size while in use and not at all once back in the pool.
TEST(ChunkPool, HeldBytesFollowTheBuffersInUse) {
  const auto pool = std::make_shared<ChunkPool>();
  const std::uint64_t before = chunk_bytes_held();
  {
    Chunk small = chunk_take(100, pool);
    EXPECT_EQ(chunk_bytes_held(), before + 100);
    Chunk large = chunk_take(kChunkSize / 2, pool);
    EXPECT_EQ(chunk_bytes_held(), before + 100 + kChunkSize);
    Chunk moved = std::move(large);
    EXPECT_EQ(chunk_bytes_held(), before + 100 + kChunkSize);
    moved = std::move(small);
    EXPECT_EQ(chunk_bytes_held(), before + 100);
  }
  EXPECT_EQ(chunk_bytes_held(), before);
}

// Each server's buffers come back to its own pool; a chunk read without a pool is kept
// by none.
TEST(ChunkPool, TwoServersPoolsKeepTheirBuffersApart) {
  const auto one = std::make_shared<ChunkPool>();
  const auto other = std::make_shared<ChunkPool>();
  { Chunk first = chunk_take(kChunkSize, one); }
  ASSERT_EQ(one->idle(), 1u);
  {
    Chunk second = chunk_take(kChunkSize, other);  // made afresh, not the other's idle one
    EXPECT_EQ(one->idle(), 1u);
    EXPECT_EQ(other->idle(), 0u);
    Chunk unpooled = chunk_take(kChunkSize);
  }
  EXPECT_EQ(one->idle(), 1u);
  EXPECT_EQ(other->idle(), 1u);
}

}  // namespace
}  // namespace ferrun_server::api::body_stream_test
