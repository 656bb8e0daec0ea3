// File bodies read on demand: pieces follow the range and the size asked for, the opening
// read goes first, nothing is read before it is asked for, a read that fails midway ends
// the body with one warning, and a body let go of holds nothing.
#include "ferrun_server/api/file_body.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_server/tests/api/bytes_support.hpp"

namespace ferrun_server::api::file_body_test {
namespace {

using test::BytesFile;
using test::Drained;

std::string pattern(std::uint64_t start, std::uint64_t count) {
  std::string out(count, '\0');
  for (std::uint64_t i = 0; i < count; ++i) out[i] = static_cast<char>(start + i);
  return out;
}

class FileBodies : public ::testing::Test {
 protected:
  boost::asio::thread_pool pool{2};
  ferrun_core::testing::ThreadedRuntime rt{pool, 2};

  BodyRuntime runtime() { return {rt.executor(), pool.get_executor()}; }

  // Every piece of `body`, each asked for with at most `most` bytes.
  std::optional<Drained> drain(FileBody& body, std::size_t most) {
    return rt.block_on([](FileBody& b, std::size_t at_most) -> boost::asio::awaitable<Drained> {
      Drained out;
      for (;;) {
        auto piece = co_await b.next_at_most(at_most);
        if (!piece) {
          out.error = piece.error().message;
          co_return out;
        }
        if (piece->empty()) co_return out;
        out.chunk_sizes.push_back(piece->size());
        out.bytes.append(*piece);
      }
    }(body, most));
  }
};

TEST_F(FileBodies, PiecesFollowTheRangeAndTheSizeAskedFor) {
  struct Case {
    std::string name;
    std::uint64_t len, start, count;
    std::size_t most;
    std::size_t head;  // bytes of the opening read
    std::vector<std::size_t> pieces;
    int reads;  // of the file, after the opening read
  };
  const Case cases[] = {
      {"exactly one chunk", kChunkSize, 0, kChunkSize, kChunkSize, 0, {kChunkSize}, 1},
      {"one byte more", kChunkSize + 1, 0, kChunkSize + 1, kChunkSize, 0, {kChunkSize, 1}, 2},
      {"an inner range in small pieces", 10'000, 10, 2'500, 1'000, 0, {1'000, 1'000, 500}, 3},
      {"the opening read first", 10'000, 100, 3'000, 1'000, 1'500, {1'000, 500, 1'000, 500}, 2},
      {"an opening read of the whole range", 500, 5, 100, 1'000, 100, {100}, 0},
      {"a size of zero counts as one", 10, 2, 3, 0, 0, {1, 1, 1}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = BytesFile::virtual_of(c.len);
    std::optional<BodyHead> head;
    if (c.head > 0) head = read_chunk_blocking(*file, c.start, c.head);
    const int opened = file->reads();
    FileBody body(runtime(), file, c.start, c.count, std::move(head));
    EXPECT_EQ(body.size(), c.count);
    auto drained = drain(body, c.most);
    ASSERT_TRUE(drained);
    EXPECT_FALSE(drained->error);
    EXPECT_EQ(drained->chunk_sizes, c.pieces);
    EXPECT_EQ(drained->bytes, pattern(c.start, c.count));
    EXPECT_EQ(file->reads() - opened, c.reads);
    EXPECT_EQ(body.remaining(), 0u);
  }
}

// A body reads its file only as its writer asks: a peer that takes nothing makes the server
// read nothing more.
TEST_F(FileBodies, NothingIsReadBeforeItIsAskedFor) {
  auto file = BytesFile::virtual_of(64 * kChunkSize);
  FileBody body(runtime(), file, 0, file->len());
  EXPECT_EQ(file->reads(), 0);
  auto first = rt.block_on(body.next());
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->size(), kChunkSize);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(file->reads(), 1);
}

TEST_F(FileBodies, AReadFailureEndsTheBodyAfterEarlierPiecesWithOneWarning) {
  ferrun_core::testing::LogCapture logs;
  auto file = BytesFile::virtual_of(3 * 1024);
  file->fail_from_read(2);
  FileBody body(runtime(), file, 0, 3 * 1024);
  auto drained = drain(body, 1024);
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->chunk_sizes, (std::vector<std::size_t>{1024}));
  ASSERT_TRUE(drained->error);
  // Asked again, the body gives the same error and reads nothing more.
  auto again = rt.block_on(body.next());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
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

// A writer waiting for its peer lets go of the piece and of what is left of the opening
// read; the bytes let go of are read again, in order, when asked for.
TEST_F(FileBodies, ABodyLetGoOfHoldsNothingAndGoesOnWhereItWas) {
  const std::uint64_t held_before = chunk_bytes_held();
  auto file = BytesFile::virtual_of(100'000);
  FileBody body(runtime(), file, 7, 50'000, read_chunk_blocking(*file, 7, 4'096));
  auto first = rt.block_on(body.next_at_most(1'000));
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(std::string(**first), pattern(7, 1'000));
  EXPECT_GT(chunk_bytes_held(), held_before);
  body.let_go();
  EXPECT_EQ(chunk_bytes_held(), held_before);
  body.skip(500);  // as a writer that sent those bytes itself
  auto rest = drain(body, kChunkSize);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->bytes, pattern(7 + 1'500, 50'000 - 1'500));
}

}  // namespace
}  // namespace ferrun_server::api::file_body_test
