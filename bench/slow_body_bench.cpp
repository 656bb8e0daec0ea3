// Stalled request bodies: 400 connections on the server's real TCP listener each announce
// a 2 MiB JSON body to `PUT /v1/items/<id>/progress` and send one byte of it, then hold
// the connection. Meanwhile a normal `GET /v1/library` is made on a connection of its
// own. Prints the server's resident memory idle and with the 400 held, how the 400 were
// answered (most are refused at once once the budget of bodies in flight is spent; the
// rest wait for the body time-out), and the library answer's status and time. The
// clients run in a child process, so the memory measured is the server's alone.
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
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
#include "ferrun_server/http/message.hpp"
#include "ferrun_server/testing/app_fixture.hpp"
#include "ferrun_server/testing/server_runtime.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ferrun_bench::read_line;
using ferrun_bench::rss_mib;
using ferrun_bench::wait_until;
using ferrun_bench::write_line;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each held connection needs a socket in the client process and one in the server, so main refuses
// to run with an open-file limit under this count plus 100, here 500.
constexpr int kConnections = 400;
constexpr int kServerThreads = 4;
constexpr int kClientThreads = 2;
constexpr std::size_t kTitles = 1'000;
constexpr auto kHold = 3s;  // how long the bodies are held before memory is read

// ---- client side (child process) ----

struct Held {
  // hold_body works on this from an io thread while client_main reads the flags from the main
  // thread, hence the atomics.
  std::shared_ptr<tcp::socket> socket;
  // True once the whole head and the one body byte are written, whatever the server answers.
  std::atomic<bool> sent{false};
  std::atomic<int> status{0};  // of an answer that came, 0 while none
  // Set when hold_body ends for whatever reason, a failed connect included, so it does not prove
  // that the server closed.
  std::atomic<bool> closed{false};
};

// Arguments are taken by value because the coroutine runs on after client_main's call to co_spawn
// returns; the shared pointer keeps the flags and socket alive until it ends.
asio::awaitable<void> hold_body(std::uint16_t port, std::string item, std::shared_ptr<Held> out) {
  auto socket = out->socket;
  // as_tuple gives errors back as values. A thrown one would end the detached coroutine before
  // closed is set, and client_main would wait out its 30 s.
  auto [ec] = co_await socket->async_connect({asio::ip::make_address("127.0.0.1"), port},
                                             asio::as_tuple(asio::use_awaitable));
  // The doubled brace at the end is fmt's escape for a single one: that is the only body byte
  // sent, against a Content-Length of kRequestBodyLimit.
  const std::string head = fmt::format(
      "PUT /v1/items/{}/progress HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{{",
      item, ferrun_server::http::kRequestBodyLimit);
  if (!ec)
    std::tie(ec, std::ignore) = co_await asio::async_write(*socket, asio::buffer(head),
                                                           asio::as_tuple(asio::use_awaitable));
  out->sent = !ec;
  std::string got;
  std::array<char, 4096> chunk{};
  // Reading keeps the connection open and notes an early answer. The loop ends when the server
  // closes, on an error, or when client_main closes the socket.
  while (!ec) {
    auto [rec, n] =
        co_await socket->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // Appended before the error is looked at, so bytes that arrived are kept; got also joins a
    // status line split over two reads.
    got.append(chunk.data(), n);
    // "HTTP/1.1 " is 9 characters, so the code sits at 9 to 11 and 12 bytes are needed: "HTTP/1.1
    // 503" gives 503. Only the first status is kept.
    if (out->status == 0 && got.size() >= 12 && got.starts_with("HTTP/1.1 "))
      out->status = std::stoi(got.substr(9, 3));
    ec = rec;
  }
  out->closed = true;
}

// Gives the HTTP status and the latency in microseconds, or -1 for both when the connect or the
// exchange fails.
asio::awaitable<std::pair<int, long>> get_library(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                             asio::as_tuple(asio::use_awaitable));
  if (cec) co_return std::pair{-1, -1L};
  boost::beast::flat_buffer buffer;
  auto answer = co_await ferrun_bench::timed_exchange(
      socket, buffer, "GET /v1/library HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  if (!answer) co_return std::pair{-1, -1L};
  co_return std::pair{answer->response.result_int(), static_cast<long>(answer->latency_us)};
}

// Runs in step with server_main, a line at a time: port and item in, "held" out, "library" in,
// "done" with the figures out, "close" in. Changing the order on one side leaves the other waiting
// for the wrong line.
int client_main(int from_server, int to_server) {
  unsigned port = 0;
  char item[64] = {};
  // 63 characters at most, which leaves room in item for the closing zero.
  if (std::sscanf(read_line(from_server).c_str(), "%u %63s", &port, item) != 2) return 2;
  asio::io_context io;
  // Without the guard, io.run() could return before the first coroutine is spawned, and the
  // threads would be gone.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClientThreads; ++i) threads.emplace_back([&io] { io.run(); });
  std::vector<std::shared_ptr<Held>> held;
  for (int i = 0; i < kConnections; ++i) {
    held.push_back(std::make_shared<Held>());
    // The socket must be in place before the spawn, as hold_body copies the pointer when it
    // starts.
    held.back()->socket = std::make_shared<tcp::socket>(io);
    asio::co_spawn(io, hold_body(static_cast<std::uint16_t>(port), item, held.back()),
                   asio::detached);
  }
  // A connection that failed before sending counts as settled through closed, so it does not hold
  // up the rest.
  wait_until(
      [&] {
        return std::all_of(held.begin(), held.end(),
                           [](const auto& h) { return h->sent || h->closed; });
      },
      30s);
  std::this_thread::sleep_for(kHold);
  write_line(to_server, "held");
  read_line(from_server);  // "library"
  auto library =
      asio::co_spawn(io, get_library(static_cast<std::uint16_t>(port)), asio::use_future);
  // get() is called only on a ready future, so a library request that hangs is reported as -1
  // after 30 s instead of blocking the run.
  const auto [status, latency_us] =
      library.wait_for(30s) == std::future_status::ready ? library.get() : std::pair{-1, -1L};
  int refused_busy = 0, open = 0, other = 0;
  for (const auto& h : held) {
    // 503 is tested first, so a refusal counts as one whether or not its connection has closed
    // yet. A connection closed with another status, or with none, falls to other; the three counts
    // add up to kConnections.
    if (h->status == 503) {
      ++refused_busy;
    } else if (!h->closed) {
      ++open;
    } else {
      ++other;
    }
  }
  // The order of the fields must match the sscanf in server_main.
  write_line(to_server,
             fmt::format("done {} {} {} {} {}", status, latency_us, refused_busy, open, other));
  read_line(from_server);  // "close"
  // Closing a socket makes its pending read fail, which ends hold_body and sets closed, the flag
  // waited for next.
  asio::post(io, [&held] {
    for (auto& h : held) {
      boost::system::error_code ignored;
      h->socket->close(ignored);
    }
  });
  wait_until(
      [&] {
        return std::all_of(held.begin(), held.end(),
                           [](const auto& h) { return h->closed.load(); });
      },
      30s);
  // stop() makes run() return even if a coroutine is still pending. The threads must be joined
  // before io and held go out of scope.
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}

// ---- server side (this process) ----

int server_main(int to_client, int from_client, pid_t child, std::uint64_t fd_limit) {
  ferrun_server::testing::AppFixture app;
  auto state = app.make_state();
  // Set before the server is started, so no request meets another library.
  state->library = ferrun_bench::titles_library(kTitles, app.clock);
  const auto snapshot = ferrun_core::library::library_snapshot_current(*state->library);
  auto server = std::make_unique<ferrun_server::testing::ServerRuntime>(
      ferrun_server::serve::ServeContext{ferrun_server::api::api_router(state), app.registry,
                                         app.settings->subscribe()},
      *app.settings->borrow(), kServerThreads);
  std::this_thread::sleep_for(500ms);
  // Read before the client is told the port, so none of its connections can be in the idle figure.
  const double rss_idle = rss_mib();
  write_line(to_client,
             fmt::format("{} {}", server->port(), (*snapshot->items.begin()).id.as_str()));
  read_line(from_client);  // "held"
  // Read before the client is let on to its library request, so the figure holds the stalled
  // bodies alone.
  const double rss_held = rss_mib();
  write_line(to_client, "library");
  int status = -1, refused_busy = -1, open = -1, other = -1;
  long latency_us = -1;
  const int got = std::sscanf(read_line(from_client).c_str(), "done %d %ld %d %d %d", &status,
                              &latency_us, &refused_busy, &open, &other);
  // Read before "close" is sent, so the client has not yet hung up on its held connections.
  const double rss_after_library = rss_mib();
  write_line(to_client, "close");
  state->shutdown.trigger();
  server->stop_and_wait(std::chrono::seconds(20));
  int child_status = 0;
  const auto until = Clock::now() + 30s;
  // waitpid gives 0 while the child still runs; its pid, or -1 on an error, ends the loop.
  while (::waitpid(child, &child_status, WNOHANG) == 0) {
    // After 30 s the child is killed, and the second, blocking waitpid collects it so that no
    // zombie stays.
    if (Clock::now() >= until) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &child_status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Tested only now, after the server is stopped and the child collected, so that a failed run
  // cleans up too and child_status is filled in.
  if (got != 5) {
    std::fprintf(stderr, "the client process did not report (exit status %d)\n", child_status);
    return 1;
  }
  fmt::print(
      "Stalled bodies on 127.0.0.1, {} runtime threads, {} titles; clients in a separate process; "
      "open-file limit {}\n",
      kServerThreads, kTitles, fd_limit);
  fmt::print("  {} connections each announcing {} bytes and sending 1, held {} s\n", kConnections,
             ferrun_server::http::kRequestBodyLimit,
             std::chrono::duration_cast<std::chrono::seconds>(kHold).count());
  fmt::print(
      "  answered 503 at once (budget spent) {}, still waiting for their body {}, otherwise ended "
      "{}\n",
      refused_busy, open, other);
  fmt::print("  GET /v1/library meanwhile: status {}, {:.1f} ms\n", status, latency_us / 1000.0);
  fmt::print(
      "  server RSS        idle {:.1f} MiB, bodies held {:.1f} MiB (+{:.1f}), after the library "
      "answer {:.1f} MiB\n",
      rss_idle, rss_held, rss_held - rss_idle, rss_after_library);
  // Only the library answer decides the exit code; the counts of refused and open connections are
  // printed but fail nothing.
  return status == 200 ? 0 : 1;
}

constexpr std::string_view kHelp =
    "slow_body_bench\n"
    "  400 connections that announce a 2 MiB request body and send one byte, beside a normal\n"
    "  GET /v1/library: memory, how the 400 were answered, the listing's status and time. No\n"
    "  options.\n";

}  // namespace

int main(int argc, char** argv) {
  if (ferrun_bench::help_asked(argc, argv, kHelp)) return 0;
  const auto fd_limit = ferrun_bench::raise_open_file_limit();
  if (fd_limit < static_cast<std::uint64_t>(kConnections) + 100) {
    std::fprintf(stderr, "the open-file limit (%llu) is below what %d connections need\n",
                 static_cast<unsigned long long>(fd_limit), kConnections);
    return 2;
  }
  // The callback gets just the two pipe ends and the child's pid, so the lambda brings in the
  // limit for the report.
  return ferrun_bench::run_with_client_child(
      client_main, [&fd_limit](int to_client, int from_client, pid_t child) {
        return server_main(to_client, from_client, child, fd_limit);
      });
}
