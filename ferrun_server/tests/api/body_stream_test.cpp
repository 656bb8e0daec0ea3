// The chunk pool: buffers back for reuse, short reads of their own size, held bytes counted.
#include <gtest/gtest.h>

#include <vector>

#include "ferrun_server/api/body_stream.hpp"

namespace ferrun_server::api::body_stream_test {
namespace {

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
