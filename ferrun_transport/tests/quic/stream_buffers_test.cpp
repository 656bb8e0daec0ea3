// A stream's bookkeeping without a connection: writes taken by the stack in pieces and
// acknowledged in ranges (across chunk edges, stale ranges after newer ones), then a
// stop-sending or an abandoned half; and received bytes coming out of the blocks in
// order through reads of any size.
#include "ferrun_transport/quic/stream_buffers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <string>
#include <vector>

namespace ferrun_transport::quic::stream_buffers_test {
namespace {

// What is done to the send half after a case's acknowledgements are in. Stopping and abandoning
// both leave nothing unacknowledged and nothing to offer; they differ in all_written(), which is
// true after abandon() and false after stop().
enum class Then { Nothing, StopSending, Abandon };

// Bytes from offset up to, but not including, offset + len, counted from the start of the stream:
// {50, 100} covers bytes 50 to 149.
struct Range {
  std::uint64_t offset;
  std::uint64_t len;
};

struct SendCase {
  std::string name;
  // Each chunk is filled with its own index, so a byte seen in an offer tells which chunk it came
  // from.
  std::vector<std::size_t> writes;   // chunk sizes, in order
  std::vector<std::uint64_t> takes;  // what the stack takes, call by call
  std::vector<Range> acks;
  Then then = Then::Nothing;
  // Expected afterwards.
  std::uint64_t newly_acked;       // the sum of what the acknowledgements reported
  // A chunk is handed back only when all of it is acknowledged: 120 bytes acknowledged over chunks
  // of 100 and 200 free just the first.
  std::vector<std::size_t> freed;  // sizes of the chunks handed back, in order
  // An index among the chunks still held, so freeing a chunk ahead of it lowers it. With 400 bytes
  // taken from chunks of 100, 200 and 300 it stands on the third, which is index 1 once the first
  // is freed.
  std::size_t cursor;
  // Where the cursor's chunk starts in the stream, not the first untaken byte: with 400 taken in
  // that example it is 300, and the offer begins 100 bytes further in.
  std::uint64_t cursor_offset;
  // Counts pushed bytes whether or not the stack has taken them: 600 written less 120 acknowledged
  // leaves 480.
  std::uint64_t unacked;
  std::uint64_t offered;  // what the next offer holds
  std::size_t first_vec;  // the length of its first entry (0: none)
};

StreamBuffers::Chunk chunk_of(std::size_t n, std::uint8_t fill) {
  return StreamBuffers::Chunk(n, fill);
}

TEST(StreamBuffers, WritesAcknowledgementsAndStops) {
  const std::vector<SendCase> cases = {
      {"one chunk taken and acknowledged whole",
       {1000},
       {1000},
       {{0, 1000}},
       Then::Nothing,
       1000,
       {1000},
       0,
       1000,
       0,
       0,
       0},
      {"taken across chunk edges, the first chunk acknowledged",
       {100, 200, 300},
       {150, 250},
       {{0, 120}},
       Then::Nothing,
       120,
       {100},
       1,
       300,
       480,
       200,
       200},
      {"acknowledged in pieces, each chunk freed once whole",
       {100, 100, 100},
       {300},
       {{0, 50}, {50, 100}, {150, 150}},
       Then::Nothing,
       300,
       {100, 100, 100},
       0,
       300,
       0,
       0,
       0},
      {"stale and repeated ranges after newer ones add nothing",
       {100, 100},
       {200},
       {{0, 150}, {0, 100}, {50, 50}, {0, 150}},
       Then::Nothing,
       150,
       {100},
       1,
       200,
       50,
       0,
       0},
      {"acknowledged up to the stack's cursor: the chunk it stands on stays",
       {100, 100},
       {50},
       {{0, 50}},
       Then::Nothing,
       50,
       {},
       0,
       0,
       150,
       150,
       50},
      {"a chunk taken whole and acknowledged while the next is in flight",
       {100, 100},
       {150},
       {{0, 100}},
       Then::Nothing,
       100,
       {100},
       0,
       100,
       100,
       50,
       50},
      {"stop-sending drops what is queued and unacknowledged",
       {100, 200, 300},
       {250},
       {{0, 100}},
       Then::StopSending,
       100,
       {100},
       0,
       600,
       0,
       0,
       0},
      {"an abandoned half leaves nothing for the stack",
       {100, 200, 300},
       {250},
       {{0, 100}},
       Then::Abandon,
       100,
       {100},
       0,
       600,
       0,
       0,
       0},
      {"sixteen entries at most in one offer",
       std::vector<std::size_t>(20, 10),
       {},
       {},
       Then::Nothing,
       0,
       {},
       0,
       0,
       200,
       160,
       10},
  };
  // Every case gets fresh buffers and runs the same order: all writes, all takes, then the
  // acknowledgements one by one. No acknowledged range in the table reaches past what was taken.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamBuffers b;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      EXPECT_EQ(b.push(chunk_of(c.writes[i], static_cast<std::uint8_t>(i))), c.writes[i]);
      total += c.writes[i];
    }
    EXPECT_EQ(b.end(), total);
    for (auto n : c.takes) b.written(n);
    std::uint64_t acked = 0;
    std::vector<std::size_t> freed;
    for (const auto& r : c.acks) {
      // Chunks are popped after each range, not once at the end. In the case with pieces, 50 bytes
      // free nothing, 150 free the first chunk, and 300 free the other two.
      acked += b.acknowledged(r.offset, r.len);
      while (auto chunk = b.pop_acknowledged()) freed.push_back(chunk->size());
    }
    // Read before the half is ended, because stop() and abandon() return this amount and leave it
    // at 0. With 600 written and 100 acknowledged both return 500.
    const auto unacked_before = b.unacknowledged();
    if (c.then == Then::StopSending) {
      EXPECT_EQ(b.stop(), unacked_before);
    } else if (c.then == Then::Abandon) {
      EXPECT_EQ(b.abandon(), unacked_before);
    }

    EXPECT_EQ(acked, c.newly_acked);
    EXPECT_EQ(freed, c.freed);
    EXPECT_EQ(b.cursor(), c.cursor);
    EXPECT_EQ(b.cursor_offset(), c.cursor_offset);
    EXPECT_EQ(b.unacknowledged(), c.unacked);
    EXPECT_EQ(b.all_acknowledged(), c.unacked == 0);
    // An empty offer is not enough after a stop: all_written() stays false there although nothing
    // is left to offer.
    EXPECT_EQ(b.all_written(),
              c.then == Then::Abandon || (c.then == Then::Nothing && c.offered == 0));
    std::array<ngtcp2_vec, 16> vecs{};
    // The sixteen slots bound the offer: of twenty chunks of 10 bytes, 160 of the 200 bytes are
    // offered.
    const auto offer = b.offer(vecs);
    EXPECT_EQ(offer.bytes, c.offered);
    EXPECT_EQ(offer.count > 0 ? vecs[0].len : 0u, c.first_vec);
    // The offer starts at the first byte the stack has not taken.
    if (offer.count > 0) {
      // Finds the chunk holding the first untaken byte, counting freed chunks too, unlike
      // cursor(). With 400 written over 100, 200 and 300, the loop passes 100 and 300 and stops at
      // index 2. A chunk taken exactly to its end is passed as well.
      const auto written = b.written_bytes();
      std::size_t index = 0;
      std::uint64_t at = 0;
      while (at + c.writes[index] <= written) at += c.writes[index++];
      EXPECT_EQ(vecs[0].base[0], static_cast<std::uint8_t>(index));
    }
  }
}

// With nothing acknowledged, no chunk is freed, so the cursor simply counts finished chunks: the
// takes end at 250, 500, 750 and 900, and the cursor reads 0, 1, 2 and 3.
TEST(StreamBuffers, TheStackTakingAnOfferMovesTheCursorPastWholeChunks) {
  StreamBuffers b;
  for (std::size_t n : {300u, 300u, 300u}) b.push(chunk_of(n, 0));
  std::array<ngtcp2_vec, 16> vecs{};
  std::uint64_t taken = 0;
  // Packets of 250 bytes, as the stack would seal them from each offer.
  while (!b.all_written()) {
    const auto offer = b.offer(vecs);
    // Ends the test instead of looping forever if bytes remain but the offer is empty.
    ASSERT_GT(offer.count, 0u);
    // The last round has only 150 bytes left to take.
    const auto n = std::min<std::uint64_t>(250, offer.bytes);
    b.written(n);
    taken += n;
    // The cursor's chunk must contain the first untaken byte. After 500 bytes it starts at 300,
    // and 300 <= 500 < 600.
    EXPECT_EQ(b.cursor_offset(), b.cursor() * 300);
    EXPECT_LE(b.cursor_offset(), taken);
    EXPECT_GT(b.cursor_offset() + 300, taken);
  }
  EXPECT_EQ(taken, 900u);
  // One past the last chunk, since all three are still held for acknowledgement.
  EXPECT_EQ(b.cursor(), 3u);
  EXPECT_EQ(b.offer(vecs).count, 0u);
}

// A reproducible byte pattern, so that order and loss both show.
std::vector<std::uint8_t> pattern(std::size_t n, std::size_t from) {
  // The pattern repeats only every 251 bytes, so a shift by a block of 4096 shows. Pieces made
  // with a running start offset join into the same bytes as one long pattern from 0.
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((from + i) * 131 % 251);
  return v;
}

TEST(StreamBuffers, ReceivedBytesComeOutInOrderThroughReadsOfAnySize) {
  struct Case {
    std::string name;
    std::vector<std::size_t> packets;
    // Round k uses entry k modulo the number of entries, so two entries alternate.
    std::vector<std::vector<std::size_t>> reads;  // each read's buffer sizes, repeated
  };
  const std::vector<Case> cases = {
      {"small packets, one small buffer", {10, 20, 30, 5000}, {{7}}},
      {"packets larger than a block", {70000, 1, 70000}, {{65536}}},
      {"scattered buffers across block edges", {4096, 4096, 9000, 3}, {{1, 4095, 2}, {5000}}},
      {"one byte at a time", {3, 1, 2}, {{1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamBuffers b;
    std::size_t sent = 0;
    for (auto n : c.packets) {
      const auto bytes = pattern(n, sent);
      b.append_received(bytes.data(), bytes.size());
      sent += n;
    }
    EXPECT_EQ(b.kept(), sent);
    std::vector<std::uint8_t> got;
    for (std::size_t round = 0; b.kept() > 0; ++round) {
      // Each read has room for at least one byte, so a correct run needs at most as many rounds as
      // there are bytes.
      ASSERT_LT(round, sent + 1) << "the reads make no progress";
      const auto& sizes = c.reads[round % c.reads.size()];
      // Backing memory for one read. The asio buffers only point into it, so clear_read() is
      // called before the round ends and frees it.
      std::vector<std::vector<std::uint8_t>> storage;
      std::vector<boost::asio::mutable_buffer> buffers;
      for (auto n : sizes) storage.emplace_back(n);
      for (auto& s : storage) buffers.emplace_back(s.data(), s.size());
      b.set_read(buffers);
      const std::size_t room = std::accumulate(sizes.begin(), sizes.end(), std::size_t{0});
      EXPECT_EQ(b.read_room(), room);
      const auto moved = b.fill_read_from_kept();
      EXPECT_EQ(b.take_filled(), moved);
      // The room limits every read but possibly the last: 5060 bytes through 7-byte reads give 722
      // full ones and a final 6.
      EXPECT_EQ(moved, std::min<std::size_t>(room, sent - got.size()));
      // The moved bytes fill the buffers in order, so 4098 bytes over 1, 4095 and 2 take each
      // whole, and a short read leaves the later ones unused.
      std::size_t left = moved;
      for (const auto& s : storage) {
        const auto n = std::min(left, s.size());
        got.insert(got.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
        left -= n;
      }
      b.clear_read();
    }
    EXPECT_EQ(got, pattern(sent, 0));
    // The last block stays, emptied, for what comes next.
    EXPECT_EQ(b.kept_blocks(), 1u);
  }
}

TEST(StreamBuffers, APacketFillsAPartlyFilledReadAndTheRestIsKept) {
  StreamBuffers b;
  std::array<std::uint8_t, 4> first{};
  std::array<std::uint8_t, 6> second{};
  // Ten bytes of room over two buffers, filled straight from packets by fill_read() without
  // passing through the kept blocks.
  b.set_read({boost::asio::buffer(first), boost::asio::buffer(second)});
  const auto a = pattern(3, 0);
  EXPECT_EQ(b.fill_read(a.data(), a.size()), 3u);
  const auto rest = pattern(12, 3);
  // Seven more fit (one in the first buffer, six in the second); five are left over.
  const auto fitted = b.fill_read(rest.data(), rest.size());
  EXPECT_EQ(fitted, 7u);
  // Only what did not fit is kept, and only after the read is full; otherwise later bytes could
  // overtake earlier ones.
  b.append_received(rest.data() + fitted, rest.size() - fitted);
  // Both fills add up: 3 + 7.
  EXPECT_EQ(b.take_filled(), 10u);
  std::vector<std::uint8_t> got(first.begin(), first.end());
  got.insert(got.end(), second.begin(), second.end());
  EXPECT_EQ(got, pattern(10, 0));
  EXPECT_EQ(b.kept(), 5u);
  // Dropping releases the last block too, whereas reading everything out leaves one.
  EXPECT_EQ(b.drop_received(), 5u);
  EXPECT_EQ(b.kept(), 0u);
  EXPECT_EQ(b.kept_blocks(), 0u);
}

}  // namespace
}  // namespace ferrun_transport::quic::stream_buffers_test
