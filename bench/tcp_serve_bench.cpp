// Many clients at once against the server's real TCP listener and connection serving on
// 127.0.0.1: 200 kept-alive connections each doing small GETs one after another (the
// transport statistics and an item's detail, alternately) while 50 event streams stay
// open and receive library changes, then a stop that sends every stream its "bye".
// The clients run in a child process of their own, so that the resident memory measured
// is the server's alone. Prints requests/s, latency percentiles, resident memory, and
// the count of error answers and dropped connections (both should be 0).
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bench/support/help.hpp"
#include "bench/support/http_client.hpp"
#include "bench/support/load_helpers.hpp"
#include "bench/support/titles_library.hpp"
#include "ferrun_server/api/router.hpp"
#include "ferrun_server/testing/app_fixture.hpp"
#include "ferrun_server/testing/server_runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using ferrun_bench::read_line;
using ferrun_bench::rss_mib;
using ferrun_bench::take_count;
using ferrun_bench::wait_until;
using ferrun_bench::write_line;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Together with kRequestsPerConnection this fixes the full load at 200 x 500 = 100,000 requests,
// and server_main calls the run clean only if exactly that many were answered.
constexpr int kConnections = 200;
constexpr int kRequestsPerConnection = 500;
constexpr int kEventStreams = 50;
constexpr int kServerThreads = 4;
constexpr int kClientThreads = 4;
constexpr std::size_t kTitles = 1'000;
// Checked only between requests, so a connection may pass it by the length of one exchange;
// client_main waits 10 s longer than this to let such exchanges end.
constexpr auto kLoadLimit = 120s;     // the request phase ends here even if unfinished
constexpr auto kStreamLimit = 30s;    // for the streams' first event, and for their "bye"
constexpr auto kLibraryTick = 100ms;  // how often the server's library "changes" under load

// The serving lanes of the server (--lanes), set before the fork.
std::size_t server_lanes = 0;

// ---- client side (child process) ----

struct ConnectionResult {
  // In microseconds, one entry per answer read, errors included. Its size is therefore also the
  // connection's count of answered requests, which client_main adds up.
  std::vector<std::uint32_t> latency_us;  // the first is the connection's first request
  int errors = 0;                         // answers other than 200
  bool dropped = false;
};

// Runs one client connection, sending the next request only after the previous answer is in. The
// parameters are taken by value because the coroutine outlives the loop pass that spawned it;
// `out` is shared with client_main, which reads it after the coroutine has finished.
asio::awaitable<void> run_connection(std::uint16_t port, std::vector<std::string> targets,
                                     Clock::time_point until,
                                     std::shared_ptr<ConnectionResult> out) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                             asio::as_tuple(asio::use_awaitable));
  if (cec) {
    out->dropped = true;
    co_return;
  }
  // Without this, Nagle's algorithm could hold back a small request while earlier data is
  // unacknowledged, and the latencies would include that wait.
  socket.set_option(tcp::no_delay(true));
  // One buffer serves the whole connection, since a read may take in bytes beyond the answer being
  // parsed, and those belong to the next one.
  boost::beast::flat_buffer buffer;
  out->latency_us.reserve(kRequestsPerConnection);
  // A connection stopped by the time limit is marked neither as an error nor as dropped. It shows
  // up only as a request total below the expected one.
  for (int i = 0; i < kRequestsPerConnection && Clock::now() < until; ++i) {
    // With two targets, even values of i ask for the first and odd ones for the second, so a full
    // run sends 250 of each per connection.
    const std::string request = "GET " + targets[static_cast<std::size_t>(i) % targets.size()] +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    auto answer = co_await ferrun_bench::timed_exchange(socket, buffer, request);
    if (!answer) {
      out->dropped = true;
      co_return;
    }
    const auto& response = answer->response;
    out->latency_us.push_back(answer->latency_us);
    if (response.result_int() != 200) ++out->errors;
    // An answer that announces a close counts as a drop even after the last request, because the
    // server is expected to keep the connection open throughout. The answer itself has already
    // been counted above.
    if (!response.keep_alive()) {
      out->dropped = true;
      co_return;
    }
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

// Written by a stream's coroutine and polled by client_main's thread while the stream runs, hence
// the atomics. `dropped` is a plain bool, so it may be read only once `ended` is seen true.
struct StreamResult {
  std::atomic<int> library_events{0};
  std::atomic<bool> got_bye{false};
  std::atomic<bool> ended{false};
  bool dropped = false;  // ended before its "bye"
};

// Counts the occurrences of `needle` in `text` and drops what was searched, keeping a tail
// that may hold the start of the next occurrence.
asio::awaitable<void> run_stream(std::uint16_t port, std::shared_ptr<StreamResult> out) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                             asio::as_tuple(asio::use_awaitable));
  const std::string request =
      "GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  // A failed connect skips both the write and the read loop and falls through to the end, so the
  // stream is still marked as ended and dropped and client_main does not wait for it in vain.
  boost::system::error_code ec = cec;
  if (!ec)
    std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(request),
                                                           asio::as_tuple(asio::use_awaitable));
  // Each search consumes the text it has looked through, so the two need copies of their own: with
  // a single string, the search for library events could discard a "bye" that arrived in the same
  // chunk.
  std::string library_tail;
  std::string bye_tail;
  std::array<char, 16384> chunk{};
  while (!ec) {
    auto [rec, n] =
        co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    library_tail.append(chunk.data(), n);
    bye_tail.append(chunk.data(), n);
    out->library_events += take_count(library_tail, "event: library\n");
    if (take_count(bye_tail, "event: bye\n") > 0) {
      out->got_bye = true;
      break;
    }
    // Taken over only after the chunk has been searched, so bytes delivered together with an error
    // or end of stream still count.
    ec = rec;
  }
  out->dropped = !out->got_bye;
  // Stored last: a reader that sees `ended` also sees the final value of `dropped`.
  out->ended = true;
}

// Reads "<port> <item id>", runs the load, reports "loaded …", waits for the stop's
// "bye" on every stream, then reports "streams …".
int client_main(int from_server, int to_server) {
  unsigned port = 0;
  char item[64] = {};
  // The width 63 leaves room for the terminating zero in the 64-byte buffer. This read also holds
  // the client back until the server is listening and its idle memory has been taken.
  if (std::sscanf(read_line(from_server).c_str(), "%u %63s", &port, item) != 2) return 2;
  const std::vector<std::string> targets{"/v1/transport", std::string("/v1/items/") + item};

  asio::io_context io;
  // The threads start before any coroutine is spawned; without the guard, run() would find no work
  // and return at once.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClientThreads; ++i) threads.emplace_back([&io] { io.run(); });

  std::vector<std::shared_ptr<StreamResult>> streams;
  for (int i = 0; i < kEventStreams; ++i) {
    streams.push_back(std::make_shared<StreamResult>());
    asio::co_spawn(io, run_stream(static_cast<std::uint16_t>(port), streams.back()),
                   asio::detached);
  }
  // An ended stream satisfies the wait too, so one failed connect does not use up the whole limit;
  // it is counted among the dropped streams later. The load starts only after this, with the
  // streams already receiving.
  const bool streams_open = wait_until(
      [&] {
        return std::all_of(streams.begin(), streams.end(),
                           [](const auto& s) { return s->library_events > 0 || s->ended; });
      },
      kStreamLimit);

  std::vector<std::shared_ptr<ConnectionResult>> connections;
  std::atomic<int> finished{0};
  const auto start = Clock::now();
  const auto until = start + kLoadLimit;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(std::make_shared<ConnectionResult>());
    // The completion handler runs whether the coroutine returned or threw, so `finished` counts
    // both. It refers to a local of this function, which is why the threads are joined before
    // returning.
    asio::co_spawn(
        io, run_connection(static_cast<std::uint16_t>(port), targets, until, connections.back()),
        [&finished](std::exception_ptr) { ++finished; });
  }
  // The atomic counter also publishes the results: once it reaches 200, every coroutine's plain
  // fields can be read from this thread.
  wait_until([&] { return finished == kConnections; }, kLoadLimit + 10s);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<std::uint32_t> all;
  std::vector<std::uint32_t> firsts;
  int errors = 0;
  int dropped = 0;
  for (const auto& c : connections) {
    all.insert(all.end(), c->latency_us.begin(), c->latency_us.end());
    if (!c->latency_us.empty()) firsts.push_back(c->latency_us.front());
    errors += c->errors;
    dropped += c->dropped ? 1 : 0;
  }
  // Connections still running when the wait gave up count as dropped.
  dropped += kConnections - finished;
  // Sorting puts the largest value last, which the report below uses as the maximum.
  std::sort(all.begin(), all.end());
  std::sort(firsts.begin(), firsts.end());
  int events_before_stop = 0;
  for (const auto& s : streams) events_before_stop += s->library_events;
  // The order and number of these fields must match the sscanf in server_main, which expects
  // twelve. The line is also the signal on which the server ends its sampling and begins the stop.
  write_line(to_server,
             fmt::format("loaded {} {:.6f} {} {} {} {} {} {} {} {} {} {}", all.size(), seconds,
                         ferrun_bench::percentile(all, 0.5), ferrun_bench::percentile(all, 0.9),
                         ferrun_bench::percentile(all, 0.99), ferrun_bench::percentile(all, 0.999),
                         all.empty() ? 0 : all.back(), firsts.empty() ? 0 : firsts.back(), errors,
                         dropped, streams_open ? 1 : 0, events_before_stop));

  wait_until(
      [&] {
        return std::all_of(streams.begin(), streams.end(),
                           [](const auto& s) { return s->ended.load(); });
      },
      kStreamLimit);
  int byes = 0;
  int dropped_streams = 0;
  for (const auto& s : streams) {
    byes += s->got_bye ? 1 : 0;
    // `ended` is tested first, so `dropped` is not read while the stream's coroutine may still
    // write it.
    dropped_streams += (!s->ended || s->dropped) ? 1 : 0;
  }
  write_line(to_server, fmt::format("streams {} {}", byes, dropped_streams));
  guard.reset();
  // Dropping the guard alone would leave run() waiting for any stream that never ended; stop()
  // makes the threads return regardless, so the joins cannot hang on one.
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}

// ---- server side (this process) ----

int server_main(int to_client, int from_client, pid_t child) {
  ferrun_server::testing::AppFixture app;
  auto state = app.make_state();
  // Replaced before the server is made, so the requests find the titles from the start. The first
  // title's id goes to the client for its item requests.
  state->library = ferrun_bench::titles_library(kTitles, app.clock);
  const auto snapshot = ferrun_core::library::library_snapshot_current(*state->library);
  const std::string item((*snapshot->items.begin()).id.as_str());
  auto server = std::make_unique<ferrun_server::testing::ServerRuntime>(
      ferrun_server::serve::ServeContext{ferrun_server::api::api_router(state), app.registry,
                                         app.settings->subscribe()},
      *app.settings->borrow(), kServerThreads, ferrun_server::testing::TcpListen{}, server_lanes);
  // The client is still blocked waiting for its port line, so this is the server with its library
  // loaded but no connections.
  const double rss_idle = rss_mib();

  std::atomic<bool> loading{true};
  std::atomic<double> rss_peak{rss_idle};
  // Samples memory about every 20 ms and announces a library change every 100 ms. It is the only
  // writer of rss_peak, so a separate load and store are enough. Only the event is sent, with a
  // rising revision; the library itself stays as it is.
  std::thread sampler([&] {
    std::uint64_t revision = snapshot->revision;
    auto next_change = Clock::now();
    while (loading) {
      rss_peak = std::max(rss_peak.load(), rss_mib());
      if (Clock::now() >= next_change) {
        app.events.send(ferrun_core::LibraryEvent(ferrun_core::LibraryEvent::Library{++revision}));
        // Advances from the planned time, not from now, so a late wake-up does not shift the
        // schedule: a change due at 100 ms but sent at 115 ms is still followed by one due at 200
        // ms.
        next_change += kLibraryTick;
      }
      std::this_thread::sleep_for(20ms);
    }
  });

  write_line(to_client, fmt::format("{} {}", server->port(), item));
  const std::string loaded = read_line(from_client);
  loading = false;
  // Joined before the next measurement and the stop, so no more changes are announced from here
  // on. The event streams are still open when rss_after is taken.
  sampler.join();
  const double rss_after = rss_mib();
  // Comes only after the "loaded" line, so the load figures contain nothing of the shutdown. The
  // client answers with its "streams" line once every stream has ended or its own 30 s limit has
  // passed.
  state->shutdown.trigger();
  const bool stopped = server->stop_and_wait(std::chrono::seconds(20));
  const std::string streamed = read_line(from_client);

  int status = 0;
  const auto until = Clock::now() + 30s;
  // With WNOHANG, waitpid returns 0 while the child is still running. After 30 s the child is
  // killed and then reaped with a blocking wait, so the bench cannot hang on it.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() >= until) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  server.reset();

  std::size_t requests = 0;
  double seconds = 0;
  unsigned p50 = 0, p90 = 0, p99 = 0, p999 = 0, pmax = 0, first_max = 0;
  int errors = -1, dropped = -1, streams_open = 0, events = 0;
  const int got = std::sscanf(loaded.c_str(), "loaded %zu %lf %u %u %u %u %u %u %d %d %d %d",
                              &requests, &seconds, &p50, &p90, &p99, &p999, &pmax, &first_max,
                              &errors, &dropped, &streams_open, &events);
  int byes = -1, dropped_streams = -1;
  const int got_streams = std::sscanf(streamed.c_str(), "streams %d %d", &byes, &dropped_streams);
  // A missing or cut-off report ends the bench here, before any figure is printed from default
  // values.
  if (got != 12 || got_streams != 2) {
    std::fprintf(stderr, "the client process did not report (exit status %d)\n", status);
    return 1;
  }
  fmt::print(
      "TCP serving on 127.0.0.1, {} runtime threads and {} lanes; clients in a separate process\n",
      kServerThreads, server_lanes);
  fmt::print(
      "  {} keep-alive connections x {} small GETs (/v1/transport, /v1/items/<id>), {} event "
      "streams open\n",
      kConnections, kRequestsPerConnection, kEventStreams);
  fmt::print("  requests          {} in {:.2f} s = {:.0f} requests/s\n", requests, seconds,
             seconds > 0 ? static_cast<double>(requests) / seconds : 0.0);
  // The client reports whole microseconds; dividing by 1000.0 keeps the fraction, so 1234 prints
  // as 1.234 ms.
  fmt::print(
      "  latency           p50 {:.3f} ms   p90 {:.3f} ms   p99 {:.3f} ms   p99.9 {:.3f} ms   max "
      "{:.3f} ms\n",
      p50 / 1000.0, p90 / 1000.0, p99 / 1000.0, p999 / 1000.0, pmax / 1000.0);
  fmt::print("  first request     on each new connection: max {:.3f} ms\n", first_max / 1000.0);
  fmt::print("  error answers     {}\n", errors);
  fmt::print("  dropped conns     {}\n", dropped);
  fmt::print(
      "  event streams     {} open with their first event: {}; library events received under load: "
      "{}\n",
      kEventStreams, streams_open ? "all" : "NOT all", events);
  fmt::print("  stop              \"bye\" on {} of {} streams, {} streams dropped; drained: {}\n",
             byes, kEventStreams, dropped_streams, stopped ? "yes" : "no");
  fmt::print(
      "  server RSS        idle {:.1f} MiB, peak under load {:.1f} MiB, after load {:.1f} MiB\n",
      rss_idle, rss_peak.load(), rss_after);
  // The request total is compared as well because connections that ran into the time limit raise
  // neither the error nor the drop count.
  const bool clean = errors == 0 && dropped == 0 && streams_open && byes == kEventStreams &&
                     dropped_streams == 0 && stopped &&
                     requests == static_cast<std::size_t>(kConnections) * kRequestsPerConnection;
  if (!clean) std::fprintf(stderr, "errors, drops or an incomplete run: see the figures above\n");
  return clean ? 0 : 1;
}

constexpr std::string_view kHelp =
    "tcp_serve_bench [--lanes N]\n"
    "  200 kept-alive connections each doing 500 small GETs while 50 event streams stay open,\n"
    "  then a stop that says bye on every stream: requests/s, latency percentiles, memory and\n"
    "  the counts of errors and drops. --lanes sets the serving lanes (the programs' count by\n"
    "  default; 0: connections on the runtime's threads).\n";

}  // namespace

int main(int argc, char** argv) {
  if (ferrun_bench::help_asked(argc, argv, kHelp)) return 0;
  // Passed through the global because server_main receives only the pipe ends and the child's pid.
  server_lanes = ferrun_bench::count_option(argc, argv, "lanes")
                     .value_or(ferrun_server::serve::serving_lane_count());
  // Both sides are made only after the fork: no thread exists yet when it happens.
  return ferrun_bench::run_with_client_child(client_main, server_main);
}
