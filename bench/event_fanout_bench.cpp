// Event fan-out under many open streams: for N open `/v1/events` streams (250, 1,000,
// 5,000) on the server's real TCP listener, one library change: a real
// `PUT /v1/items/<id>/progress` and its library event. Prints the server's CPU time spent on the
// change (from the PUT's start until every stream has the new revision), the PUT's own answer time,
// how long until the last stream had the event, and the server's resident memory before
// the streams open, with them open, and 10 s after they closed. The clients run in a
// child process, so the CPU time and memory measured are the server's alone; the PUT has
// a thread of its own there, so that its answer time is not the time the stream clients
// take to read their events. Other stream counts may be given as arguments:
//   event_fanout_bench [N...]
#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "bench/support/help.hpp"
#include "bench/support/load_helpers.hpp"
#include "bench/support/titles_library.hpp"
#include "ferrun_server/api/router.hpp"
#include "ferrun_server/testing/app_fixture.hpp"
#include "ferrun_server/testing/server_runtime.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ferrun_bench::read_line;
using ferrun_bench::rss_mib;
using ferrun_bench::take_count;
using ferrun_bench::wait_until;
using ferrun_bench::write_line;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::vector<int> stream_counts{250, 1'000, 5'000};
constexpr int kServerThreads = 4;
constexpr int kClientThreads = 2;
constexpr std::size_t kTitles = 1'000;
constexpr auto kPhaseLimit = 60s;  // for the streams to open, for the event to reach them all
constexpr auto kSettleAfterClose = 10s;

// ---- client side (child process) ----

struct Stream {
  std::atomic<int> library_events{0};
  std::atomic<bool> ended{false};
  std::shared_ptr<tcp::socket> socket;
};

asio::awaitable<void> run_stream(std::uint16_t port, std::shared_ptr<Stream> out) {
  auto socket = out->socket;
  auto [ec] = co_await socket->async_connect({asio::ip::make_address("127.0.0.1"), port},
                                             asio::as_tuple(asio::use_awaitable));
  const std::string request = "GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (!ec)
    std::tie(ec, std::ignore) = co_await asio::async_write(*socket, asio::buffer(request),
                                                           asio::as_tuple(asio::use_awaitable));
  std::string tail;
  std::array<char, 4096> chunk{};
  while (!ec) {
    auto [rec, n] =
        co_await socket->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    tail.append(chunk.data(), n);
    out->library_events += take_count(tail, "event: library\n");
    ec = rec;
  }
  out->ended = true;
}

// One PUT on its own connection; its answer time in microseconds, or -1.
asio::awaitable<long> put_progress(std::uint16_t port, std::string item, std::string part,
                                   int round) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                             asio::as_tuple(asio::use_awaitable));
  if (cec) co_return -1;
  const std::string body = fmt::format(
      R"({{"position_sec":{}.5,"duration_sec":5400.0,"finished":false,"updated_ms":0,"part_ids":["{}"]}})",
      round * 60, part);
  const std::string request = fmt::format(
      "PUT /v1/items/{}/progress HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      item, body.size(), body);
  boost::beast::flat_buffer buffer;
  auto answer = co_await ferrun_bench::timed_exchange(socket, buffer, request);
  if (!answer) co_return -1;
  if (answer->response.result_int() != 200) {
    std::fprintf(stderr, "PUT answered %u: %s\n", answer->response.result_int(),
                 answer->response.body().c_str());
    co_return -1;
  }
  co_return static_cast<long>(answer->latency_us);
}

int client_main(int from_server, int to_server) {
  unsigned port = 0;
  char item[64] = {};
  char part[64] = {};
  if (std::sscanf(read_line(from_server).c_str(), "%u %63s %63s", &port, item, part) != 3) return 2;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClientThreads; ++i) threads.emplace_back([&io] { io.run(); });
  asio::io_context put_io;
  auto put_guard = asio::make_work_guard(put_io);
  std::thread put_thread([&put_io] { put_io.run(); });
  int round = 0;
  for (const int count : stream_counts) {
    ++round;
    // Only once the server has measured the round before: its streams are all gone.
    read_line(from_server);  // "open"
    std::vector<std::shared_ptr<Stream>> streams;
    for (int i = 0; i < count; ++i) {
      streams.push_back(std::make_shared<Stream>());
      streams.back()->socket = std::make_shared<tcp::socket>(io);
      asio::co_spawn(io, run_stream(static_cast<std::uint16_t>(port), streams.back()),
                     asio::detached);
    }
    const auto all_have = [&](int events) {
      return std::all_of(streams.begin(), streams.end(), [events](const auto& s) {
        return s->library_events >= events || s->ended;
      });
    };
    const bool opened = wait_until([&] { return all_have(1); }, kPhaseLimit);
    std::this_thread::sleep_for(1s);  // past the coalescing window of the opening event
    write_line(to_server, fmt::format("open {}", opened ? 1 : 0));
    read_line(from_server);  // "go"
    const auto start = Clock::now();
    auto answered =
        asio::co_spawn(put_io, put_progress(static_cast<std::uint16_t>(port), item, part, round),
                       asio::use_future);
    const bool reached = wait_until([&] { return all_have(2); }, kPhaseLimit);
    const auto spread_us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    const long answer_us =
        answered.wait_for(kPhaseLimit) == std::future_status::ready ? answered.get() : -1;
    int ended = 0;
    for (const auto& s : streams) ended += s->ended ? 1 : 0;
    write_line(to_server,
               fmt::format("changed {} {} {} {}", answer_us, spread_us, reached ? 1 : 0, ended));
    read_line(from_server);  // "close"
    asio::post(io, [&streams] {
      for (auto& s : streams) {
        boost::system::error_code ignored;
        s->socket->close(ignored);
      }
    });
    wait_until(
        [&] {
          return std::all_of(streams.begin(), streams.end(),
                             [](const auto& s) { return s->ended.load(); });
        },
        kPhaseLimit);
    streams.clear();
    write_line(to_server, "closed");
  }
  put_guard.reset();
  put_thread.join();
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}

// ---- server side (this process) ----

// The machine's load over 1, 5 and 15 minutes, as /proc/loadavg gives it.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

int server_main(int to_client, int from_client, pid_t child, std::uint64_t fd_limit) {
  ferrun_server::testing::AppFixture app;
  auto state = app.make_state();
  state->library = ferrun_bench::titles_library(
      kTitles, app.clock, std::make_shared<ferrun_core::ChannelEventSink>(app.events));
  // Streams that closed give their memory back, as in the composed server.
  state->memory = std::make_shared<ferrun_core::sync::MemoryUpkeep>(
      app.blocking.get_executor(), app.blocking.get_executor(), [] { ::malloc_trim(0); });
  const auto snapshot = ferrun_core::library::library_snapshot_current(*state->library);
  const auto& first = *snapshot->items.begin();
  auto server = std::make_unique<ferrun_server::testing::ServerRuntime>(
      ferrun_server::serve::ServeContext{ferrun_server::api::api_router(state), app.registry,
                                         app.settings->subscribe()},
      *app.settings->borrow(), kServerThreads);
  write_line(to_client, fmt::format("{} {} {}", server->port(), first.id.as_str(),
                                    first.parts.front().id.as_str()));

  fmt::print(
      "Event fan-out on 127.0.0.1, {} runtime threads, {} titles; clients in a separate process; "
      "open-file limit {}; load average {}\n",
      kServerThreads, kTitles, fd_limit, load_average());
  fmt::print("  {:>6}  {:>14}  {:>12}  {:>14}  {:>11}  {:>11}  {:>13}\n", "streams",
             "CPU/change ms", "PUT answer ms", "all streams ms", "RSS before", "RSS open",
             "RSS +10 s");
  bool clean = true;
  std::uint64_t changes = 0;
  for (const int count : stream_counts) {
    const double rss_before = rss_mib();
    write_line(to_client, "open");
    int opened = 0;
    std::sscanf(read_line(from_client).c_str(), "open %d", &opened);
    const double cpu0 = ferrun_bench::cpu_seconds();
    write_line(to_client, "go");
    // The library handle of this synthetic library announces no change of its own: the
    // change the PUT made is announced as the library does, on the event channel.
    app.events.send(ferrun_core::LibraryEvent(
        ferrun_core::LibraryEvent::Library{snapshot->revision + ++changes}));
    long answer_us = -1, spread_us = -1;
    int reached = 0, ended = 0;
    const int got = std::sscanf(read_line(from_client).c_str(), "changed %ld %ld %d %d", &answer_us,
                                &spread_us, &reached, &ended);
    const double cpu_ms = (ferrun_bench::cpu_seconds() - cpu0) * 1000.0;
    const double rss_open = rss_mib();
    write_line(to_client, "close");
    read_line(from_client);  // "closed"
    std::this_thread::sleep_for(kSettleAfterClose);
    const double rss_after = rss_mib();
    fmt::print(
        "  {:>6}  {:>14.1f}  {:>12.1f}  {:>14.1f}  {:>7.1f} MiB  {:>7.1f} MiB  {:>9.1f} MiB{}\n",
        count, cpu_ms, answer_us / 1000.0, spread_us / 1000.0, rss_before, rss_open, rss_after,
        (got == 4 && opened && reached && ended == 0 && answer_us >= 0)
            ? ""
            : "   (incomplete: see stderr)");
    if (got != 4 || !opened || !reached || ended != 0 || answer_us < 0) {
      std::fprintf(stderr, "%d streams: opened %d, reached %d, ended early %d, PUT answer %ld\n",
                   count, opened, reached, ended, answer_us);
      clean = false;
    }
  }
  state->shutdown.trigger();
  server->stop_and_wait(std::chrono::seconds(20));
  int status = 0;
  const auto until = Clock::now() + 30s;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() >= until) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return clean ? 0 : 1;
}

constexpr std::string_view kHelp =
    "event_fanout_bench\n"
    "  One library change fanned out to 250, 1,000 and 5,000 open /v1/events streams on\n"
    "  127.0.0.1: the server's CPU time, the PUT's answer time, the time to the last stream\n"
    "  and resident memory. Options: STREAMS... (counts of streams, default 250 1000 5000).\n";

}  // namespace

int main(int argc, char** argv) {
  if (ferrun_bench::help_asked(argc, argv, kHelp)) return 0;
  if (argc > 1) {
    stream_counts.clear();
    for (int i = 1; i < argc; ++i) {
      const int n = std::atoi(argv[i]);
      if (n <= 0) {
        std::fprintf(stderr, "usage: %s [STREAMS...]  (default: 250 1000 5000)\n", argv[0]);
        return 2;
      }
      stream_counts.push_back(n);
    }
  }
  // Each side holds one descriptor per stream: the largest count and some to spare.
  const auto fd_limit = ferrun_bench::raise_open_file_limit();
  const int most = *std::max_element(stream_counts.begin(), stream_counts.end());
  if (fd_limit < static_cast<std::uint64_t>(most) + 200) {
    std::fprintf(stderr, "the open-file limit (%llu) is below what %d streams need\n",
                 static_cast<unsigned long long>(fd_limit), most);
    return 2;
  }
  return ferrun_bench::run_with_client_child(
      client_main, [&fd_limit](int to_client, int from_client, pid_t child) {
        return server_main(to_client, from_client, child, fd_limit);
      });
}
