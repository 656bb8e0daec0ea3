// The Connections page over a real backend host on loopback: a QUIC client of our own and
// a TCP client each download a clip and keep their connection open, and the page lists
// both under the one client address with their transport.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <nlohmann/json.hpp>

#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_gui/compose/host.hpp"
#include "ferrun_gui/panels/connections/text.hpp"
#include "ferrun_gui/testing/backend_fixture.hpp"
#include "ferrun_gui/testing/http_client.hpp"
#include "ferrun_gui/testing/window_harness.hpp"
#include "ferrun_server/serve/transport_options.hpp"

namespace ferrun_gui::panels::connections_live_test {
namespace {

namespace asio = boost::asio;
namespace compose = ferrun_gui::compose;
using compose::testing::wait_long;
using ferrun_transport::TransportKind;

// A Running status is not enough: both addresses are optional, and the test dereferences them
// without a further check once this has returned true.
bool is_running(const compose::HostSnapshot& s) {
  return std::holds_alternative<ferrun_core::ServerStatus::Running>(s.server.status.value) &&
         s.server.tcp_address && s.server.quic_address;
}

// One request on a connection that stays open afterwards; the body read by its length.
asio::awaitable<std::size_t> keep_alive_download(asio::ip::tcp::socket& socket,
                                                 std::string target) {
  // HTTP/1.1 keeps a connection open unless a Connection header says otherwise, so none is sent.
  // The string lives in the coroutine's frame and stays valid while the write is suspended.
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  asio::streambuf buf;
  // The read may go past the blank line, so buf can already hold the start of the body; head_len
  // counts up to the end of the blank line.
  const auto head_len =
      co_await asio::async_read_until(socket, buf, "\r\n\r\n", asio::use_awaitable);
  std::string head(asio::buffers_begin(buf.data()),
                   asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(head_len));
  // With the head dropped, buf.size() counts body bytes alone, which the arithmetic below relies
  // on.
  buf.consume(head_len);
  std::size_t length = 0;
  std::string lower = head;
  // Header names are case-insensitive, so the search runs on a lower-case copy.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
  const auto at = lower.find("content-length:");
  // 15 is the length of "content-length:". stoul skips the space and stops at the carriage return,
  // so "content-length: 4096" gives 4096.
  if (at != std::string::npos) length = std::stoul(lower.substr(at + 15));
  // Reads just what has not arrived yet: of 1000 bytes with 300 already in buf, 700. The test also
  // keeps the unsigned subtraction from wrapping. Reading to the end of the stream would hang,
  // since the connection stays open.
  if (buf.size() < length) {
    co_await asio::async_read(socket, buf, asio::transfer_exactly(length - buf.size()),
                              asio::use_awaitable);
  }
  // Without a length header nothing more is read, and this is whatever came along with the head.
  co_return buf.size();
}

// The result points into `clients`, so it is valid while that vector lives unchanged.
const ferrun_transport::ConnectionSnapshot* client_with_both(
    const std::vector<ferrun_transport::ConnectionSnapshot>& clients) {
  // The flags start afresh for each client: one client with TCP and another with QUIC do not count
  // as a match.
  for (const auto& c : clients) {
    bool tcp = false, quic = false;
    for (const auto& row : c.rows) {
      tcp = tcp || row.kind == TransportKind::Tcp;
      quic = quic || row.kind == TransportKind::Quic;
    }
    if (tcp && quic) return &c;
  }
  return nullptr;
}

// The steps depend on each other: the host must run before the library can be asked, the library
// gives the media path, and both downloads must be done before the byte counts are compared and
// the page is drawn.
TEST(ConnectionsLive, AQuicAndATcpDownloadAreListedWithTheirTransport) {
  ferrun_core::testing::TempDir tmp;
  const auto videos = tmp / "videos";
  std::filesystem::create_directories(videos);
  const auto clip = compose::testing::small_clip("connections_live", "testsrc");
  ASSERT_FALSE(clip.empty());
  std::filesystem::copy_file(clip, videos / "Harbour at Dawn.mp4");

  compose::HostConfig config;
  config.backend.dirs = compose::testing::dirs_under(tmp / "app");
  config.backend.settings = compose::testing::loopback_settings(videos);
  config.backend.default_device_name = "Test PC";
  config.backend.listen_address = asio::ip::make_address("127.0.0.1");
  config.repaint = [] {};
  config.refresh_checks_at_start = false;
  auto host = std::make_unique<compose::BackendHost>(
      config, std::make_unique<compose::HostRuntime>(compose::RuntimeOptions{
                  .workers = 2, .blocking_threads = 4, .thread_name = "server-rt"}));
  ASSERT_TRUE(wait_long([&] { return is_running(host->snapshot()); }));
  // A copy taken once the host runs; its addresses serve for every request below.
  const auto server = host->snapshot().server;

  ferrun_core::testing::ThreadedRuntime rt(2);
  std::string media;
  // Polls until the item has a part. The checks for empty arrays come before the indexing by 0, so
  // an unfinished scan means another try.
  ASSERT_TRUE(wait_long([&] {
    auto listing = rt.block_on(compose::testing::tcp_exchange(
        *server.tcp_address, compose::testing::http_request("GET", "/v1/library")));
    if (!listing || listing->status != 200) return false;
    const auto json = nlohmann::json::parse(listing->body);
    if (json["items"].empty() || json["items"][0]["parts"].empty()) return false;
    media = "/v1/items/" + json["items"][0]["id"].get<std::string>() + "/parts/" +
            json["items"][0]["parts"][0]["id"].get<std::string>() + "/media";
    return true;
  }));
  // The source clip's size is the measure for both bodies and for the rows' sent counts.
  const auto clip_size = std::filesystem::file_size(clip);
  // The clip is served once it has been probed.
  ASSERT_TRUE(wait_long([&] {
    auto answer = rt.block_on(compose::testing::tcp_exchange(
        *server.tcp_address, compose::testing::http_request("GET", media)));
    return answer && answer->status == 200;
  }));

  ferrun_transport::quic::QuicClientOptions options;
  options.params =
      ferrun_server::serve::quic_params_from_settings(ferrun_core::settings::Settings{}.transport);
  auto quic = rt.block_on(ferrun_transport::quic::quic_connect(*server.quic_address, options));
  // Two layers: the outcome of running the coroutine, then that of the connection attempt. Both
  // must hold before (*quic)-> is used.
  ASSERT_TRUE(quic && *quic);
  auto quic_answer = rt.block_on(compose::testing::quic_exchange(
      (*quic)->connection, compose::testing::http_request("GET", media)));
  ASSERT_TRUE(quic_answer);
  EXPECT_EQ(quic_answer->status, 200);
  EXPECT_EQ(quic_answer->body.size(), clip_size);

  // Declared in the test's scope and passed by reference, so the connection outlives the download
  // and is still open when the snapshots are taken.
  asio::ip::tcp::socket tcp(rt.executor());
  tcp.connect(*server.tcp_address);
  const auto tcp_bytes = rt.block_on(keep_alive_download(tcp, media));
  ASSERT_TRUE(tcp_bytes);
  EXPECT_EQ(*tcp_bytes, clip_size);

  // Both connections stay open, so the registry lists them under the one address. A
  // write is counted when the server's handler for it runs, which can be after the client
  // has read the last byte: the counts are waited for too.
  compose::HostSnapshot snap;
  // Each try overwrites snap, so the checks below see the very snapshot that ended the wait. The
  // comparison is "at least", which leaves room for bytes sent besides the body.
  ASSERT_TRUE(wait_long([&] {
    snap = host->snapshot();
    const auto* device = client_with_both(snap.connections);
    return device != nullptr && std::ranges::all_of(device->rows, [&](const auto& row) {
             return row.sent >= clip_size;
           });
  }));
  // Not null: the wait ended on a snap that holds such a client, and snap has not changed since.
  const auto& device = *client_with_both(snap.connections);
  EXPECT_EQ(client_address_text(device.ip), "127.0.0.1");
  for (const auto& row : device.rows) {
    const auto cells = connection_cells(row, snap.collapsed_connections);
    SCOPED_TRACE(cells.transport);
    if (row.kind == TransportKind::Tcp) {
      EXPECT_EQ(cells.transport, "TCP");
      EXPECT_FALSE(cells.round_trip);
    } else {
      EXPECT_EQ(cells.transport, "QUIC Turbo");
      ASSERT_TRUE(cells.round_trip);
      EXPECT_NE(cells.mtu, "0");
    }
    EXPECT_GE(row.sent, clip_size);
  }

  // The page itself, drawn from the host's own snapshots.
  auto harness = ferrun_gui::testing::WindowHarness::open(snap);
  ASSERT_TRUE(harness) << harness.error();
  auto& h = **harness;
  h.app().panel = app::Panel::Connections;
  h.set_dark(true);
  // Each round hands the window a new snapshot and takes it over with a refresh, so the speed
  // history checked below has had several chances to gather samples.
  for (int i = 0; i < 4; ++i) {
    h.backend().next = host->snapshot();
    h.refresh();
    h.draw(1);
  }
  const auto& shot = h.draw();
  h.save("connections_live");
  ASSERT_EQ(h.app().snapshot.connections.size(), 1u);
  EXPECT_EQ(h.app().snapshot.connections[0].rows.size(), 2u);
  EXPECT_FALSE(
      speed_history_samples(h.app().connections.speed_history, h.app().snapshot.connections[0].ip)
          .empty());
  // A card is drawn: its surface covers a good part of the page.
  int surface = 0;
  for (int y = 0; y < shot.height; ++y) {
    // Starting at 200 leaves out the left strip of the window, whose pixels must not count as a
    // card.
    for (int x = 200; x < shot.width; ++x) {
      surface += ferrun_gui::testing::rgb_at(shot, x, y) == dark_palette().surface ? 1 : 0;
    }
  }
  EXPECT_GT(surface, 10'000);

  boost::system::error_code ec;
  // The error_code overload does not throw, so a failed close cannot fail a test whose checks are
  // done.
  tcp.close(ec);
  (*quic)->endpoint->close(0, "done");
}

}  // namespace
}  // namespace ferrun_gui::panels::connections_live_test
