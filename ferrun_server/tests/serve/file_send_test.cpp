// What a media answer holds while its peer does not read, over real loopback connections
// through the real router: TCP downloads that never read hold no file bytes in memory
// while another client downloads the whole file; QUIC streams that never read hold no
// more than their windows take while another connection downloads the file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_core/mp4/plan_cache.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/api/body_stream.hpp"
#include "ferrun_server/serve/file_send.hpp"
#include "ferrun_server/tests/support/library_fixture.hpp"
#include "ferrun_server/tests/support/quic_loopback.hpp"

namespace ferrun_server::file_send_test {
namespace {

namespace asio = boost::asio;
namespace quic = ferrun_transport::quic;
using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::request_text;

constexpr std::uint64_t kFileSize = 24ull << 20;

template <class F>
bool eventually(F done, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

char byte_at(std::uint64_t at) {
  return static_cast<char>((at * 2654435761u) >> 13);
}

// A library of one large file whose every byte is known.
struct OneLargeFile {
  OneLargeFile() {
    auto fs = std::make_shared<ferrun_core::fs::RealFileSystem>();
    base = fs->canonicalize(dir.path()).value();
    const auto path = base / "movie.mkv";
    {
      std::string block(1 << 20, '\0');
      std::ofstream out(path, std::ios::binary);
      for (std::uint64_t at = 0; at < kFileSize; at += block.size()) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = byte_at(at + i);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    const auto meta = fs->file_meta(path).value();
    app.roots->send(std::make_shared<const ferrun_core::AllowedRoots>(
        ferrun_core::AllowedRoots{{base}, base / "cache"}));
    state = app.make_state();
    state->fs = fs;
    state->plan_cache = ferrun_core::mp4::mp4_plan_cache_new();
    state->library = testing::library_with_entries(
        app.clock, app.sink,
        {ferrun_core::library::fixture::file_entry(base.string(), "movie.mkv", meta.size,
                                                   meta.modified_ms)});
    const auto snap = ferrun_core::library::library_snapshot_current(*state->library);
    target = fmt::format("/v1/items/{}/parts/{}/media", snap->items.at(0).id,
                         snap->items.at(0).parts.at(0).id);
  }

  ferrun_core::testing::TempDir dir;
  std::filesystem::path base;
  testing::AppFixture app;
  std::shared_ptr<api::AppState> state;
  std::string target;
};

// The first byte of `body` that differs from the file's bytes from `from`, if any.
std::optional<std::uint64_t> first_mismatch(std::string_view body, std::uint64_t from) {
  for (std::uint64_t i = 0; i < body.size(); ++i) {
    if (body[i] != byte_at(from + i)) return from + i;
  }
  return std::nullopt;
}

TEST(FileSend, TcpDownloadsThatNeverReadHoldNoFileBytes) {
  constexpr std::size_t kStalled = 24;
  OneLargeFile library;
  testing::LoopbackServer server(library.state, library.app);
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), server.port());
  const std::string request = request_text("GET", library.target);

  asio::io_context io;
  std::vector<tcp::socket> stalled;
  for (std::size_t i = 0; i < kStalled; ++i) {
    tcp::socket s(io);
    s.open(tcp::v4());
    s.set_option(asio::socket_base::receive_buffer_size(4096));
    s.connect(to);
    asio::write(s, asio::buffer(request));
    stalled.push_back(std::move(s));
  }
  // Each answer has begun: its status line arrived (and nothing more is read).
  for (auto& s : stalled) {
    char first[12];
    asio::read(s, asio::buffer(first));
    ASSERT_EQ(std::string_view(first, sizeof first), "HTTP/1.1 200");
  }

  // Meanwhile another client is served the whole file, byte for byte.
  {
    tcp::socket s(io);
    s.connect(to);
    asio::write(s, asio::buffer(request_text("GET", library.target, {}, "Connection: close\r\n")));
    std::string all;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(all), ec);
    ASSERT_EQ(ec, asio::error::eof);
    const auto body_at = all.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    const std::string_view body = std::string_view(all).substr(body_at + 4);
    ASSERT_EQ(body.size(), kFileSize);
    EXPECT_FALSE(first_mismatch(body, 0).has_value());
  }

  // No stalled answer holds more than one small piece of memory (direct files hold none).
  EXPECT_LE(api::chunk_bytes_held(), kStalled * serve::kSocketPiece);
}

// Bytes sent as stored are still bytes of the file that was described: a file that grows
// while its download is under way cuts the answer short instead of completing it.
TEST(FileSend, AFileChangedWhileSentByTcpCutsTheAnswer) {
  OneLargeFile library;
  testing::LoopbackServer server(library.state, library.app);
  asio::io_context io;
  tcp::socket s(io);
  s.open(tcp::v4());
  s.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  s.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  asio::write(s, asio::buffer(request_text("GET", library.target, {}, "Connection: close\r\n")));
  std::string got(1 << 20, '\0');
  asio::read(s, asio::buffer(got));
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200"));
  {
    std::ofstream grow(library.base / "movie.mkv", std::ios::binary | std::ios::app);
    grow << "more";
  }
  boost::system::error_code ec;
  std::string rest;
  asio::read(s, asio::dynamic_buffer(rest), ec);
  const std::uint64_t body = got.size() + rest.size() - (got.find("\r\n\r\n") + 4);
  EXPECT_LT(body, kFileSize);
}

TEST(FileSend, QuicStreamsThatNeverReadHoldNoMoreThanTheirWindows) {
  constexpr std::size_t kStalled = 32;
  constexpr std::uint32_t kWindow = 16 * 1024;
  OneLargeFile library;
  testing::QuicLoopbackServer server(library.state, library.app);

  auto options = testing::quic_client_options(server);
  options.params.stream_window = kWindow;
  testing::QuicTestClient hog(server, options);
  ASSERT_TRUE(hog.connected()) << hog.error;
  const std::string request = request_text("GET", library.target);
  std::vector<std::shared_ptr<quic::QuicBiStream>> streams;
  for (std::size_t i = 0; i < kStalled; ++i) {
    auto opened = hog.rt.block_on([&]() -> asio::awaitable<std::shared_ptr<quic::QuicBiStream>> {
      auto stream = co_await quic::quic_open_stream(hog.connection());
      if (!stream) co_return nullptr;
      auto s = std::make_shared<quic::QuicBiStream>(std::move(*stream));
      co_await asio::async_write(*s, asio::buffer(request), asio::use_awaitable);
      co_await s->async_shutdown(asio::use_awaitable);
      co_return s;
    }());
    ASSERT_TRUE(opened && *opened);
    streams.push_back(*opened);
  }
  // Every stalled stream's window is full: the server sent all it may.
  ASSERT_TRUE(eventually([&] {
    std::uint64_t sent = 0;
    for (const auto& d : library.app.registry->snapshot()) {
      for (const auto& r : d.rows) sent += r.sent;
    }
    return sent >= kStalled * kWindow;
  }));

  // Another connection is served the whole file meanwhile.
  testing::QuicTestClient other(server);
  ASSERT_TRUE(other.connected()) << other.error;
  auto fetched = other.rt.block_on(
      testing::quic_exchange(other.connection(), request_text("GET", library.target)), 120s);
  ASSERT_TRUE(fetched.has_value());
  const auto body_at = fetched->find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  const std::string_view body = std::string_view(*fetched).substr(body_at + 4);
  ASSERT_EQ(body.size(), kFileSize);
  EXPECT_FALSE(first_mismatch(body, 0).has_value());

  // The stalled streams were given no more than their windows take (and one small piece
  // each): the bytes wait in the file, not in the stream's buffers.
  std::optional<std::uint64_t> stalled_sent;
  for (const auto& d : library.app.registry->snapshot()) {
    for (const auto& r : d.rows) {
      if (r.streams_total == kStalled) stalled_sent = r.sent;
    }
  }
  ASSERT_TRUE(stalled_sent.has_value());
  EXPECT_LE(*stalled_sent, kStalled * (kWindow + serve::kPacedPieceFloor + 1024));
  // They hold no piece while they wait for room, and nothing is left leased of the
  // server's read-ahead.
  EXPECT_LE(api::chunk_bytes_held(), kStalled * serve::kPacedPieceFloor);
  EXPECT_EQ(serve::ReadAheadBudget::shared()->held(), 0u);
}

}  // namespace
}  // namespace ferrun_server::file_send_test
