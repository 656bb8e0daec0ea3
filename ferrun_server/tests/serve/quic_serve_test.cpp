// QUIC serving over real loopback connections with our own client, through the real
// router and handlers: one exchange per stream, stream credit coming back past the
// stream limit, a large media body and a range, the idle time-out, the close at a stop,
// refused application protocols, bind failures and live parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_core/mp4/plan_cache.hpp"
#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/tests/support/library_fixture.hpp"
#include "ferrun_server/tests/support/quic_loopback.hpp"
#include "ferrun_server/tests/support/raised_exceptions.hpp"
#include "ferrun_transport/quic/registry_handle.hpp"

namespace ferrun_server::quic_serve_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::QuicLoopbackServer;
using testing::QuicTestClient;
using testing::request_text;
namespace quic = ferrun_transport::quic;

// Publishes an edited copy of the current settings; whoever borrowed the old object keeps it
// unchanged. The tests here call it before they build the server, so the listener starts with the
// edited values.
void set_transport(testing::AppFixture& app,
                   const std::function<void(ferrun_core::settings::TransportSettings&)>& edit) {
  auto s = ferrun_core::settings::clone_settings(*app.settings->borrow());
  edit(s.transport);
  app.settings->send(std::make_shared<const ferrun_core::settings::Settings>(std::move(s)));
}

// Polls until `done` holds or a generous deadline passes.
template <class F>
bool eventually(F done, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The deadline is looked at only after `done` has failed, so the condition is tested at least
    // once and a late success still counts.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Counts QUIC connections over all devices in a fresh snapshot. Rows of other transports are
// skipped, so 0 means that no QUIC connection is registered, even if the device is still listed.
std::size_t quic_rows(testing::AppFixture& app) {
  std::size_t n = 0;
  for (const auto& d : app.registry->snapshot()) {
    for (const auto& r : d.rows) n += r.kind == ferrun_transport::TransportKind::Quic ? 1 : 0;
  }
  return n;
}

// Index of the first captured line holding every one of `parts`, or npos.
std::size_t line_with(const std::vector<std::string>& lines,
                      std::initializer_list<std::string_view> parts, std::size_t from = 0) {
  // The parts may stand in any order within a line. Passing an earlier hit plus one as `from`
  // turns the search into a check of order between two lines.
  for (std::size_t i = from; i < lines.size(); ++i) {
    bool all = true;
    for (auto p : parts) all = all && lines[i].find(p) != std::string::npos;
    if (all) return i;
  }
  return std::string::npos;
}

// The counters at the end are exact, so they depend on how many exchanges run here: five calls and
// one raw exchange. A call added in between changes the expected 6 in both places.
TEST(QuicServe, ServesOneExchangePerStreamThroughTheRouter) {
  testing::AppFixture app;
  auto state = app.make_state();
  state->library = testing::library_with_files(app.clock, app.sink, {"a.mp4"});
  QuicLoopbackServer server(state, app);
  QuicTestClient client(server);
  ASSERT_TRUE(client.connected()) << client.error;
  EXPECT_EQ(client.connection()->negotiated_alpn(), "vorivoz/1");

  // Only this request carries the client name, yet the device must still show it after five more
  // streams, so the name belongs to the device and not to one request.
  const auto speed = client.call(
      request_text("GET", "/v1/speedtest?bytes=300000", {}, "x-client-name: headset\r\n"));
  EXPECT_EQ(speed.status, 200u);
  EXPECT_EQ(speed.body.size(), 300000u);

  // Ids and the expected listing come from the same library the server reads, so the comparison
  // needs no fixed ids.
  const auto snap = ferrun_core::library::library_snapshot_current(*state->library);
  const std::string item(snap->items.at(0).id.as_str());
  const std::string part(snap->items.at(0).parts.at(0).id.as_str());
  // The listing goes out as the items' pieces in one gathered write.
  const auto listing = client.call(request_text("GET", "/v1/library"));
  EXPECT_EQ(listing.status, 200u);
  const auto body = ferrun_core::library::library_snapshot_json(*snap);
  ASSERT_TRUE(body.has_value());
  // Guards the comparison below: with one or two pieces the listing could match without a gathered
  // write of many pieces being exercised.
  ASSERT_GT((*body)->pieces().size(), 2u);
  EXPECT_EQ(listing.body, (*body)->joined());

  const auto stored = client.call(
      request_text("PUT", "/v1/items/" + item + "/progress",
                   R"({"position_sec":12.5,"finished":false,"part_ids":[")" + part + "\"]}",
                   "Content-Type: application/json\r\n"));
  EXPECT_EQ(stored.status, 200u) << stored.body;
  const auto all = client.call(request_text("GET", "/v1/progress"));
  EXPECT_EQ(all.status, 200u);
  // The answer to the PUT is placed here unchanged, so the progress listing must render the record
  // byte for byte as it was confirmed.
  EXPECT_EQ(all.body, R"({"items":{")" + item + "\":" + stored.body + "}}");

  const auto transport = client.call(request_text("GET", "/v1/transport"));
  EXPECT_EQ(transport.status, 200u);
  // A search with start position 0 that yields 0 is a prefix test. The prefix stops before the
  // round-trip time, which differs from run to run.
  EXPECT_EQ(transport.body.rfind(R"({"kind":"quic","congestion":"bbr","rtt_ms":)", 0), 0u)
      << transport.body;

  // A second request on a stream that already carried one is not answered.
  auto raw = client.rt.block_on(testing::quic_exchange(
      client.connection(),
      request_text("GET", "/v1/speedtest?bytes=10") + request_text("GET", "/v1/progress")));
  ASSERT_TRUE(raw.has_value());
  std::string rest;
  // `rest` receives what is left after the complete answers. Checking that it is empty also rules
  // out a second answer that was begun and cut off.
  const auto answers = testing::parse_responses(*raw, {}, &rest);
  ASSERT_EQ(answers.size(), 1u) << *raw;
  EXPECT_EQ(answers[0].body.size(), 10u);
  EXPECT_TRUE(rest.empty());

  // The client can have the whole answer before the server has finished its bookkeeping for the
  // stream, so the counters are read only once no stream is open.
  ASSERT_TRUE(eventually([&] { return app.registry->totals().open_streams == 0; }));
  const auto devices = app.registry->snapshot();
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_EQ(devices[0].rows.size(), 1u);
  const auto& row = devices[0].rows[0];
  EXPECT_EQ(row.kind, ferrun_transport::TransportKind::Quic);
  // The ignored second request adds neither a stream nor a request, and its stream does not count
  // as failed.
  EXPECT_EQ(row.streams_total, 6u);
  EXPECT_EQ(row.streams_failed, 0u);
  EXPECT_EQ(devices[0].requests, 6u);
  EXPECT_EQ(devices[0].client_name, "headset");
  EXPECT_GT(row.sent, 300000u);
  EXPECT_GT(row.received, 0u);
  ASSERT_TRUE(row.quic_stats.has_value());
  EXPECT_GT(row.quic_stats->sent_packets, 0u);
  EXPECT_GT(row.quic_stats->cwnd, 0u);
  // Over loopback nothing rewrites the source port, so the registered peer must be the client's
  // own UDP socket.
  EXPECT_EQ(row.peer.port(), client.client->endpoint->local_address().port());
  EXPECT_EQ(app.registry->totals().quic_connections, 1u);
}

TEST(QuicServe, StreamCreditComesBackPastTheStreamLimit) {
  testing::AppFixture app;
  set_transport(app, [](auto& t) { t.max_bidi_streams = 3; });
  QuicLoopbackServer server(app.make_state(), app);
  QuicTestClient client(server);
  ASSERT_TRUE(client.connected()) << client.error;

  // Eight times the limit, all at once: most must wait for closed streams to return credit.
  constexpr int kRequests = 24;
  // All exchanges are started before the first one is awaited, so they compete for credit. With 3
  // streams allowed at once, at least 21 of the 24 can open only after another stream has ended.
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kRequests; ++i) {
    answers.push_back(
        asio::co_spawn(client.rt.io(),
                       testing::quic_exchange(client.connection(),
                                              request_text("GET", "/v1/speedtest?bytes=65536")),
                       asio::use_future));
  }
  for (auto& a : answers) {
    // If credit stopped coming back, the remaining answers would never arrive; the bounded wait
    // reports that as a failure where a plain get would block.
    ASSERT_EQ(a.wait_for(ferrun_core::testing::kDeadline), std::future_status::ready);
    const auto rs = testing::parse_responses(a.get());
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 200u);
    EXPECT_EQ(rs[0].body.size(), 65536u);
  }
  ASSERT_TRUE(eventually([&] { return app.registry->totals().open_streams == 0; }));
  // Each request must have had a stream of its own, and waiting for credit must not count as a
  // failure.
  EXPECT_EQ(app.registry->totals().streams_total, std::uint64_t{kRequests});
  EXPECT_EQ(app.registry->totals().streams_failed, 0u);
}

// Bytes of the media file: a table of pseudo-random bytes repeated with a period that no
// buffer or packet size divides, so that a lost, repeated or misplaced piece shows.
constexpr std::size_t kPeriod = 1'000'003;
// Built on the first call and then shared; initialisation of a local static is thread-safe, which
// matters as both the test thread and a client coroutine use it. The fixed seed gives the same
// bytes in each run.
const std::vector<std::uint8_t>& pattern() {
  static const std::vector<std::uint8_t> table = [] {
    std::vector<std::uint8_t> t(kPeriod);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& b : t) {
      // An xorshift step: the state must not start at zero, or it would stay zero and the table
      // would hold nothing but zeros.
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    return t;
  }();
  return table;
}

// Whether `data` equals the pattern from offset `at`.
bool matches_pattern(const char* data, std::size_t n, std::uint64_t at) {
  const auto& table = pattern();
  while (n > 0) {
    const std::size_t in = static_cast<std::size_t>(at % kPeriod);
    // Compares up to the end of the table, then wraps. For at = 1,000,000 and n = 10, the first
    // run is 3 bytes from the table's end, and the second is 7 bytes from its start.
    const std::size_t run = std::min(n, kPeriod - in);
    if (std::memcmp(data, table.data() + in, run) != 0) return false;
    data += run;
    n -= run;
    at += run;
  }
  return true;
}

// Result of a checked download. The body itself is not kept, only its length and whether it
// matched, so a large file costs no memory here.
struct CheckedBody {
  testing::ParsedResponse head;
  std::uint64_t bytes = 0;
  // Body offset at which the first differing chunk begins, not of the exact byte; empty while
  // everything matched.
  std::optional<std::uint64_t> first_mismatch;
};

// Reads one answer, comparing its body with the pattern from `first` on.
asio::awaitable<CheckedBody> fetch_checked(std::shared_ptr<quic::QuicConnection> conn,
                                           std::string request, std::uint64_t first) {
  auto stream = co_await quic::quic_open_stream(conn);
  // Failures leave this coroutine as exceptions, which the caller meets when it takes the result.
  if (!stream) throw std::runtime_error(stream.error().message());
  co_await asio::async_write(*stream, asio::buffer(request), asio::use_awaitable);
  // Ends only our sending direction, which tells the server that the request is complete; the
  // answer is still read on the same stream.
  co_await stream->async_shutdown(asio::use_awaitable);
  CheckedBody out;
  std::string head;
  bool in_body = false;
  std::vector<char> buf(1 << 20);
  auto check = [&](const char* data, std::size_t n) {
    // `first` shifts the comparison for a range: body byte 0 of a range from 5000 must equal
    // pattern byte 5000. After one mismatch the comparing stops, but counting goes on, so the
    // length can still be judged.
    if (!out.first_mismatch && !matches_pattern(data, n, first + out.bytes))
      out.first_mismatch = out.bytes;
    out.bytes += n;
  };
  for (;;) {
    // The error comes back as a value together with the byte count, so bytes delivered along with
    // the end of the stream are handled before the loop leaves.
    auto [ec, n] =
        co_await stream->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (in_body) {
      check(buf.data(), n);
    } else {
      // The head may arrive in several reads, so it is collected and searched as a whole; a blank
      // line split between two reads is still found.
      head.append(buf.data(), n);
      if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
        in_body = true;
        // Only the head goes to the parser; the body announced by its content-length is checked
        // apart.
        auto parsed = testing::parse_responses(head.substr(0, end + 4), {true});
        if (!parsed.empty()) out.head = parsed[0];
        // The read that completes the head may already hold body bytes. With 200 bytes collected
        // and the blank line found at 150, the body starts at 154 and 46 bytes are checked here.
        check(head.data() + end + 4, head.size() - end - 4);
      }
    }
    // End of stream is the normal exit. If it comes before a blank line, `head` keeps its defaults
    // and `bytes` stays 0, which fails the callers' checks.
    if (ec == asio::error::eof) break;
    if (ec) throw boost::system::system_error(ec);
  }
  co_return out;
}

TEST(QuicServe, MediaBodyArrivesByteExactAndRangesAreServed) {
  constexpr std::uint64_t kSize = 256ull << 20;
  ferrun_core::testing::TempDir dir;
  auto fs = std::make_shared<ferrun_core::fs::RealFileSystem>();
  // The allowed root, the library entry and the written file all use the resolved path, so they
  // agree even if the temporary directory lies behind a symbolic link.
  const auto base = fs->canonicalize(dir.path()).value();
  const auto path = base / "movie.mkv";
  {
    std::ofstream out(path, std::ios::binary);
    const auto& table = pattern();
    for (std::uint64_t at = 0; at < kSize; at += kPeriod) {
      // The size is no multiple of the period: 268 full tables are written, then a last piece of
      // 434,652 bytes.
      const auto n = std::min<std::uint64_t>(kPeriod, kSize - at);
      out.write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(n));
    }
    ASSERT_TRUE(out.good());
  }
  // Read after the output stream has been closed by its scope, so that the size covers all
  // buffered bytes. The library entry takes size and time from here and thus describes the file on
  // disk.
  const auto meta = fs->file_meta(path).value();

  testing::AppFixture app;
  // The root has to cover the directory of the movie, which lies outside whatever the fixture
  // allows by itself.
  app.roots->send(std::make_shared<const ferrun_core::AllowedRoots>(
      ferrun_core::AllowedRoots{{base}, base / "cache"}));
  auto state = app.make_state();
  // The body is read from a real file, so the state gets the real file system in place of the
  // fixture's.
  state->fs = fs;
  state->plan_cache = ferrun_core::mp4::mp4_plan_cache_new();
  state->library =
      testing::library_with_entries(app.clock, app.sink,
                                    {ferrun_core::library::fixture::file_entry(
                                        base.string(), "movie.mkv", meta.size, meta.modified_ms)});
  const auto snap = ferrun_core::library::library_snapshot_current(*state->library);
  ASSERT_EQ(snap->items.size(), 1u);
  const auto target =
      fmt::format("/v1/items/{}/parts/{}/media", snap->items[0].id, snap->items[0].parts.at(0).id);

  QuicLoopbackServer server(state, app);
  QuicTestClient client(server);
  ASSERT_TRUE(client.connected()) << client.error;

  auto fetching = asio::co_spawn(client.rt.io(),
                                 fetch_checked(client.connection(), request_text("GET", target), 0),
                                 asio::use_future);
  // A large transfer under the sanitizers takes a while; the bound only catches a hang.
  ASSERT_EQ(fetching.wait_for(240s), std::future_status::ready);
  std::optional<CheckedBody> whole = fetching.get();
  EXPECT_EQ(whole->head.status, 200u);
  EXPECT_EQ(whole->head.header("content-length"), std::to_string(kSize));
  // The announced length and the bytes received are checked separately, since a body cut short
  // could still carry the right header.
  EXPECT_EQ(whole->bytes, kSize);
  // The message is evaluated only when the check fails, which is when the optional holds a value
  // to print.
  EXPECT_FALSE(whole->first_mismatch.has_value()) << *whole->first_mismatch;

  struct Case {
    std::uint64_t first, last;
  };
  // Both ends are inclusive. The cases are a single byte, a stretch of 3,999,998 bytes starting
  // exactly where the pattern repeats, and the last 777 bytes of the file.
  for (const auto c : {Case{0, 0}, Case{1'000'003, 5'000'000}, Case{kSize - 777, kSize - 1}}) {
    const auto range = std::to_string(c.first) + "-" + std::to_string(c.last);
    SCOPED_TRACE(range);
    auto part = client.rt.block_on(
        fetch_checked(client.connection(),
                      request_text("GET", target, {}, "Range: bytes=" + range + "\r\n"), c.first));
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(part->head.status, 206u);
    EXPECT_EQ(part->head.header("content-range"), "bytes " + range + "/" + std::to_string(kSize));
    EXPECT_EQ(part->bytes, c.last - c.first + 1);
    EXPECT_FALSE(part->first_mismatch.has_value());
  }
}

// The streams of one connection raise no exception on their way: accepting the next one
// while the server may be stopped included.
TEST(QuicServe, StreamsOfOneConnectionRaiseNoException) {
  testing::AppFixture app;
  QuicLoopbackServer server(app.make_state(), app);
  QuicTestClient client(server);
  ASSERT_TRUE(client.connected()) << client.error;
  // The first exchange may set up what later ones reuse; the count starts after it.
  ASSERT_EQ(client.call(request_text("GET", "/v1/ping")).status, 204u);
  // Server and client share this process, so the count is compared around the loop; one exception
  // in 200 exchanges is enough to fail.
  const auto before = testing::raised_exceptions();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(client.call(request_text("GET", "/v1/ping")).status, 204u) << "exchange " << i;
  }
  EXPECT_EQ(testing::raised_exceptions(), before);
}

TEST(QuicServe, ASilentConnectionEndsAtTheIdleTimeoutAndIsUnregistered) {
  ferrun_core::testing::LogCapture logs;
  testing::AppFixture app;
  // Keep-alive traffic would renew the idle timer on a quiet connection, so it is set to 0 next to
  // the short time-out.
  set_transport(app, [](auto& t) {
    t.idle_timeout_seconds = 1;
    t.keep_alive_seconds = 0;
  });
  QuicLoopbackServer server(app.make_state(), app);
  QuicTestClient client(server);
  ASSERT_TRUE(client.connected()) << client.error;
  EXPECT_EQ(client.call(request_text("GET", "/v1/speedtest?bytes=1000")).status, 200u);
  // Makes sure that the connection was registered at all; otherwise the wait for zero rows would
  // pass without proving anything.
  ASSERT_EQ(quic_rows(app), 1u);
  const auto peer = ferrun_transport::peer_address_text(
      quic::quic_peer_address(client.client->endpoint->local_address()));

  // The client sends nothing more.
  ASSERT_TRUE(eventually([&] { return quic_rows(app) == 0; }));
  // The log is read once, after the row has gone, so both lines have to be written before the
  // connection is unregistered.
  const auto lines = logs.lines();
  const auto timeout =
      line_with(lines, {"info ferrun_server::serve: QUIC connection idle timeout", "peer=" + peer});
  ASSERT_NE(timeout, std::string::npos);
  // The search starts behind the time-out line, so the closing summary must follow it.
  // `requests=1` matches the single call above.
  const auto end = line_with(lines,
                             {"info ferrun_server::serve: QUIC connection closed", "peer=" + peer,
                              "requests=1", "lost_packets=", "loss_percent=", "collapsed=false"},
                             timeout + 1);
  EXPECT_NE(end, std::string::npos);
  EXPECT_EQ(app.registry->totals().open_streams, 0u);
}

// Asks for a 1 GiB answer and reads its first bytes; the stream stays open as long as
// the caller holds it.
asio::awaitable<std::shared_ptr<quic::QuicBiStream>> start_unread_download(
    std::shared_ptr<quic::QuicConnection> conn) {
  auto s = co_await quic::quic_open_stream(conn);
  // A stream that cannot be opened gives null, which callers check; later read or write errors are
  // thrown.
  if (!s) co_return nullptr;
  auto stream = std::make_shared<quic::QuicBiStream>(std::move(*s));
  const auto req = request_text("GET", "/v1/speedtest?bytes=1073741824");
  co_await asio::async_write(*stream, asio::buffer(req), asio::use_awaitable);
  std::vector<char> buf(4096);
  // Waiting for the first bytes makes certain that the server is already answering when the caller
  // goes on.
  co_await stream->async_read_some(asio::buffer(buf), asio::use_awaitable);
  co_return stream;
}

TEST(QuicServe, StopClosesConnectionsWithShutdownWithinTheGrace) {
  testing::AppFixture app;
  QuicLoopbackServer server(app.make_state(), app, 30s, 300ms);
  QuicTestClient idle(server);
  QuicTestClient busy(server);
  ASSERT_TRUE(idle.connected() && busy.connected());
  // This exchange is complete before the stop, so the connection is open but has no stream left to
  // wait for.
  EXPECT_EQ(idle.call(request_text("GET", "/v1/speedtest?bytes=10")).status, 200u);
  // A 1 GiB answer that nobody reads: its stream is still writing at the stop.
  auto reading =
      asio::co_spawn(busy.rt.io(), start_unread_download(busy.connection()), asio::use_future);
  ASSERT_EQ(reading.wait_for(ferrun_core::testing::kDeadline), std::future_status::ready);
  // Must live until after the stop: dropping the stream would cancel the download, and the server
  // would have nothing to grant a grace period to.
  const auto unread = reading.get();
  ASSERT_NE(unread, nullptr);
  // Exactly one open stream means that the idle client's exchange has ended and only the unread
  // download remains.
  ASSERT_TRUE(eventually([&] { return app.registry->totals().open_streams == 1; }));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.stop_and_wait());
  const auto took = std::chrono::steady_clock::now() - start;
  // The server was given 300ms; the lower bound leaves 50ms of margin. Without a wait for the busy
  // stream the stop would return far sooner.
  EXPECT_GE(took, 250ms);  // the busy stream had its grace period
  EXPECT_LT(took, 10s);

  for (auto* c : {&idle, &busy}) {
    auto ended = c->rt.block_on(c->connection()->async_wait_closed(asio::use_awaitable));
    // The outer optional tells whether waiting worked, the inner one whether a close reason is
    // known. Both are needed before the fields are read.
    ASSERT_TRUE(ended.has_value() && ended->has_value());
    // Idle and busy clients must see the same deliberate close from the server, not a time-out or
    // a lost connection.
    EXPECT_EQ((*ended)->kind, quic::QuicCloseKind::PeerApplicationClose);
    EXPECT_EQ((*ended)->code, 0u);
    EXPECT_EQ((*ended)->reason, "shutdown");
  }
  EXPECT_EQ(quic_rows(app), 0u);
  EXPECT_TRUE(eventually([&] { return app.registry->totals().open_streams == 0; }));
}

TEST(QuicServe, AClientResettingItsStreamIsNotAFailure) {
  ferrun_core::testing::LogCapture logs;
  testing::AppFixture app;
  QuicLoopbackServer server(app.make_state(), app);
  QuicTestClient client(server);
  ASSERT_TRUE(client.connected()) << client.error;
  auto done =
      client.rt.block_on([](std::shared_ptr<quic::QuicConnection> conn) -> asio::awaitable<bool> {
        auto stream = co_await start_unread_download(std::move(conn));
        co_return stream != nullptr;  // dropped unread: the client asks the server to stop sending
      }(client.connection()));
  ASSERT_TRUE(done.value_or(false));
  ASSERT_TRUE(eventually([&] {
    // No open stream alone would also hold before the stream was counted; the total of 1 shows
    // that it was seen and has ended.
    return app.registry->totals().open_streams == 0 && app.registry->totals().streams_total == 1;
  }));
  // A cancelled download is the client's choice, so it is logged at debug level and leaves the
  // failure counter alone.
  EXPECT_EQ(app.registry->totals().streams_failed, 0u);
  EXPECT_NE(
      line_with(logs.lines(), {"debug ferrun_server::serve: QUIC stream cancelled by the client"}),
      std::string::npos);
  // The connection goes on serving.
  EXPECT_EQ(client.call(request_text("GET", "/v1/speedtest?bytes=10")).status, 200u);
}

TEST(QuicServe, ABrokenRequestGetsItsRefusalBeforeTheStreamEnds) {
  ferrun_core::testing::LogCapture logs;
  testing::AppFixture app;
  QuicLoopbackServer server(app.make_state(), app);
  QuicTestClient client(server);
  ASSERT_TRUE(client.connected()) << client.error;
  // Written by hand because the third line has no colon and so is no valid header.
  const auto refused = client.call("GET /v1/progress HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_NE(refused.body.find(R"("code":"bad_request")"), std::string::npos) << refused.body;
  ASSERT_TRUE(eventually([&] { return app.registry->totals().open_streams == 0; }));
  // The client did get a complete answer, yet the stream counts as failed and is logged as a
  // warning, unlike a cancelled one.
  EXPECT_EQ(app.registry->totals().streams_failed, 1u);
  EXPECT_NE(line_with(logs.lines(), {"warning ferrun_server::serve: QUIC stream failed"}),
            std::string::npos);
}

// A body announced whole and stalled after one byte, on a real stream: its route waits
// for it until the body time-out, then the stream gets 408 and ends, and the connection
// goes on serving.
TEST(QuicServe, AStalledBodyIsCutAtTheBodyTimeout) {
  testing::AppFixture app;
  QuicLoopbackServer server(app.make_state(), app, 30s, 1500ms, 200ms);
  QuicTestClient client(server);
  ASSERT_TRUE(client.connected()) << client.error;
  // Announces 2,097,152 body bytes but carries only the opening brace, so the route has to wait
  // for the rest.
  const std::string head =
      "PUT /v1/items/i_aaaaaaaaaaaaaaaa/progress HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "application/json\r\n"
      "Content-Length: 2097152\r\n\r\n{";
  auto raw = client.rt.block_on([](std::shared_ptr<quic::QuicConnection> conn,
                                   std::string bytes) -> asio::awaitable<std::string> {
    auto stream = co_await quic::quic_open_stream(conn);
    // An empty text parses to no answers, so a stream that could not be opened fails the count
    // below.
    if (!stream) co_return std::string();
    co_await asio::async_write(*stream, asio::buffer(bytes), asio::use_awaitable);
    // Without a shutdown the server sees no early end of the body, so only its time-out can end
    // the wait. This read returns once the server has finished its own side.
    co_return co_await quic::testing::read_to_end(*stream);  // our side never finishes
  }(client.connection(), head));
  ASSERT_TRUE(raw.has_value());
  const auto rs = testing::parse_responses(*raw);
  ASSERT_EQ(rs.size(), 1u) << *raw;
  EXPECT_EQ(rs[0].status, 408u);
  EXPECT_EQ(client.call(request_text("GET", "/v1/speedtest?bytes=10")).status, 200u);
}

TEST(QuicServe, AClientWithoutOurApplicationProtocolIsRefused) {
  testing::AppFixture app;
  QuicLoopbackServer server(app.make_state(), app);
  // One foreign protocol and one that shares our name but not the accepted version "vorivoz/1", so
  // a match on the name alone would be caught.
  for (const char* alpn : {"h3", "vorivoz/2"}) {
    SCOPED_TRACE(alpn);
    // All other options stay as for a normal client, which leaves the protocol as the only cause
    // of the refusal.
    auto options = testing::quic_client_options(server);
    options.alpns = {alpn};
    QuicTestClient refused(server, options);
    EXPECT_FALSE(refused.connected());
    EXPECT_FALSE(refused.error.empty());
  }
  // A refused handshake must not leave a registry entry behind.
  EXPECT_EQ(quic_rows(app), 0u);
  // A normal client still gets in, so the refusals neither came from a broken server nor harmed
  // it.
  QuicTestClient welcome(server);
  ASSERT_TRUE(welcome.connected()) << welcome.error;
  EXPECT_EQ(welcome.call(request_text("GET", "/v1/speedtest?bytes=10")).status, 200u);
}

TEST(QuicListener, PortTakenByAnotherProgramIsReported) {
  testing::AppFixture app;
  auto state = app.make_state();
  asio::io_context io;
  // Port 0 lets the system pick a free port. The socket has to stay open until after the bind
  // attempt, as it is what occupies the port.
  asio::ip::udp::socket other(io, {asio::ip::make_address("127.0.0.1"), 0});
  serve::ServeContext ctx{api::api_router(state), app.registry, app.settings->subscribe()};
  auto settings = ferrun_core::settings::clone_settings(*app.settings->borrow());
  // The port is changed in a private copy handed straight to `bind`; the published settings keep
  // their own value.
  settings.network.port = other.local_endpoint().port();
  testing::QuicListen listen;
  const auto bound = listen.bind(io.get_executor(), ctx, settings);
  ASSERT_FALSE(bound.has_value());
  // The full text is compared, so a change of wording in the listener has to be made here too.
  EXPECT_EQ(bound.error(), "QUIC (Turbo) is unavailable, could not listen on UDP port " +
                               std::to_string(settings.network.port) +
                               ": that port is already in use by another program");
}

TEST(QuicListener, BindReportsTheBuffersItAskedForAndGot) {
  ferrun_core::testing::LogCapture logs;
  testing::AppFixture app;
  set_transport(app, [](auto& t) { t.udp_buffer_mib = 2; });
  QuicLoopbackServer server(app.make_state(), app);
  // 2 MiB is 2,097,152 bytes, the same number that the log line must show.
  EXPECT_EQ(server.handle->requested_bytes, 2u * 1'048'576);
  // The system may grant another size than the one requested, so the test asks only for a non-zero
  // value and then expects the log to show the size the handle holds.
  EXPECT_GT(server.handle->recv_bytes, 0u);
  EXPECT_GT(server.handle->send_bytes, 0u);
  const auto addr = "addr=127.0.0.1:" + std::to_string(server.port());
  const auto lines = logs.lines();
  EXPECT_NE(line_with(lines, {"info ferrun_server::listeners: UDP socket buffers", addr,
                              "requested_bytes=2097152",
                              "recv_bytes=" + std::to_string(server.handle->recv_bytes)}),
            std::string::npos);
  EXPECT_NE(line_with(lines, {"info ferrun_server::listeners: listening for QUIC", addr}),
            std::string::npos);
}

TEST(QuicListener, NewParametersReachNewConnectionsOnly) {
  testing::AppFixture app;
  // With 60 seconds the older connection cannot expire during the test, and no keep-alive renews
  // the newer one's timer.
  set_transport(app, [](auto& t) {
    t.idle_timeout_seconds = 60;
    t.keep_alive_seconds = 0;
  });
  QuicLoopbackServer server(app.make_state(), app);
  QuicTestClient before(server);
  ASSERT_TRUE(before.connected()) << before.error;

  // Starts from the current settings, so the idle time-out is the only parameter that differs
  // between the two connections.
  auto changed = serve::quic_params_from_settings(app.settings->borrow()->transport);
  changed.idle_timeout = 300ms;
  ASSERT_TRUE(listeners_apply_quic_params(*server.handle, server.listen.cert, changed).has_value());
  QuicTestClient after(server);
  ASSERT_TRUE(after.connected()) << after.error;
  // A completed exchange shows that the new connection was in service before the test waits for it
  // to vanish.
  ASSERT_EQ(after.call(request_text("GET", "/v1/ping")).status, 204u);

  // Only the connection made under the new parameters times out: the older one, idle for
  // longer, still answers.
  const auto after_port = after.client->endpoint->local_address().port();
  // Both clients come from the same loopback address, so the row is looked up by its port.
  ASSERT_TRUE(eventually([&] {
    for (const auto& d : app.registry->snapshot()) {
      for (const auto& r : d.rows) {
        if (r.peer.port() == after_port) return false;
      }
    }
    return true;
  }));
  EXPECT_EQ(before.call(request_text("GET", "/v1/ping")).status, 204u);
  const auto devices = app.registry->snapshot();
  ASSERT_EQ(quic_rows(app), 1u);
  // The one row left must be the older connection, not merely some connection.
  EXPECT_EQ(devices.at(0).rows.at(0).peer.port(), before.client->endpoint->local_address().port());
}

}  // namespace
}  // namespace ferrun_server::quic_serve_test
