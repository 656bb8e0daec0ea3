// One connection downloading 1 GiB over loopback: QUIC with CUBIC, QUIC with BBR, and
// plain TCP beside them in the same run. Reports MB/s (10^6 bytes per second) and, for
// QUIC, the sender's packet counts, path MTU, round trip and congestion window. Then the
// same over the product's path: the server's real QUIC listener and media route sending a
// 1 GiB MP4 as an HTTP answer on one stream to our client; and 64 streams at a time on one
// connection asking for 1 KiB ranges of it (requests/s, and the processor time of client
// and server per request).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "bench/support/downloads.hpp"
#include "bench/support/nginx.hpp"
#include "ferrun_server/serve/transport_options.hpp"
#include "ferrun_server/testing/server_runtime.hpp"
#include "ferrun_transport/certificate.hpp"
#include "ferrun_transport/quic/client.hpp"

namespace {

namespace asio = boost::asio;
using namespace ferrun_transport;
using namespace ferrun_transport::quic;

constexpr std::uint64_t kTotal = 1ull << 30;

// User and system time of the whole process (every thread) so far.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(u.ru_utime) + secs(u.ru_stime);
}
constexpr std::size_t kChunk = 2u << 20;  // the size the body streaming writes

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  explicit Runtime(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

asio::awaitable<void> serve_download(std::shared_ptr<QuicEndpoint> endpoint,
                                     std::shared_ptr<QuicStats> server_stats) {
  auto conn = co_await endpoint->accept();
  if (!conn) co_return;
  auto s = co_await quic_accept_stream(conn);
  if (!s) co_return;
  std::vector<char> req(64);
  co_await s->async_read_some(asio::buffer(req), asio::as_tuple(asio::use_awaitable));
  std::vector<char> chunk(kChunk, 'x');
  for (std::uint64_t off = 0; off < kTotal; off += kChunk) {
    co_await asio::async_write(*s, asio::buffer(chunk), asio::use_awaitable);
  }
  co_await s->async_shutdown(asio::use_awaitable);
  *server_stats = conn->stats();
}

asio::awaitable<std::uint64_t> download(std::shared_ptr<QuicConnection> conn) {
  auto s = co_await quic_open_stream(conn);
  if (!s) co_return 0;
  co_await asio::async_write(*s, asio::buffer(std::string("get")), asio::use_awaitable);
  co_await s->async_shutdown(asio::use_awaitable);
  std::vector<char> buf(1 << 20);
  std::uint64_t got = 0;
  for (;;) {
    auto [ec, n] =
        co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got += n;
    if (ec) break;
  }
  co_return got;
}

void BM_QuicDownload(benchmark::State& state) {
  const auto congestion = state.range(0) == 0 ? ferrun_core::settings::Congestion::Cubic
                                              : ferrun_core::settings::Congestion::Bbr;
  for (auto _ : state) {
    state.PauseTiming();
    Runtime rt(4);
    ferrun_core::settings::TransportSettings t;
    t.congestion = congestion;
    auto params = ferrun_server::serve::quic_params_from_settings(t);
    auto cert = transport_self_signed_certificate({"localhost"});
    auto config = quic_server_config(*cert, params, {kAlpn});
    auto server = QuicEndpoint::create_server(
        rt.io.get_executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0), *config,
        4u << 20);
    auto ep = server->first;
    auto server_stats = std::make_shared<QuicStats>();
    auto served = asio::co_spawn(rt.io, serve_download(ep, server_stats), asio::use_future);
    QuicClientOptions options;
    options.trusted_cert_der = cert->cert_der;
    options.params = params;
    auto client =
        asio::co_spawn(rt.io, quic_connect(ep->local_address(), options), asio::use_future).get();
    if (!client) {
      state.SkipWithError(client.error().c_str());
      return;
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const auto got = asio::co_spawn(rt.io, download(client->connection), asio::use_future).get();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    served.wait_for(std::chrono::seconds(10));
    state.counters["MB/s"] = static_cast<double>(got) / secs / 1e6;
    state.counters["bytes"] = static_cast<double>(got);
    state.counters["sent_packets"] = static_cast<double>(server_stats->sent_packets);
    state.counters["lost_packets"] = static_cast<double>(server_stats->lost_packets);
    state.counters["mtu"] = static_cast<double>(server_stats->mtu);
    // The sender's view at the end: with cwnd / rtt it shows whether the congestion
    // window or the round trip (wake-ups on both sides) bounds the rate.
    state.counters["srtt_ms"] = server_stats->rtt_ms;
    state.counters["min_rtt_ms"] = server_stats->min_rtt_ms;
    state.counters["cwnd_kB"] = static_cast<double>(server_stats->cwnd) / 1e3;
    client->connection->close(0, "done");
    ep->close(0, "shutdown");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_QuicDownload)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"bbr"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

asio::awaitable<void> tcp_serve(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  auto sock = co_await acceptor->async_accept(asio::use_awaitable);
  sock.set_option(asio::ip::tcp::no_delay(true));
  std::vector<char> chunk(kChunk, 'x');
  for (std::uint64_t off = 0; off < kTotal; off += kChunk) {
    co_await asio::async_write(sock, asio::buffer(chunk), asio::use_awaitable);
  }
  sock.shutdown(asio::ip::tcp::socket::shutdown_send);
}

asio::awaitable<std::uint64_t> tcp_fetch(asio::ip::tcp::endpoint addr) {
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  co_await sock.async_connect(addr, asio::use_awaitable);
  std::vector<char> buf(1 << 20);
  std::uint64_t got = 0;
  for (;;) {
    auto [ec, n] =
        co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got += n;
    if (ec) break;
  }
  co_return got;
}

void BM_TcpDownload(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Runtime rt(4);
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        rt.io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto addr = acceptor->local_endpoint();
    auto served = asio::co_spawn(rt.io, tcp_serve(acceptor), asio::use_future);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const auto got = asio::co_spawn(rt.io, tcp_fetch(addr), asio::use_future).get();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    served.wait();
    state.counters["MB/s"] = static_cast<double>(got) / secs / 1e6;
    state.counters["bytes"] = static_cast<double>(got);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TcpDownload)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- the product's path: HTTP over a QUIC stream, through the router and media route ----

constexpr int kServerThreads = 4;
constexpr int kClientThreads = 2;
constexpr int kSmallStreams = 64;
constexpr int kSmallRequests = 20'000;
constexpr auto kSmallLimit = std::chrono::seconds(20);

using QuicMediaServer = ferrun_bench::BasicMediaServer<ferrun_server::testing::QuicListen>;

// A 1 GiB MP4 served as stored by the real QUIC listener, our client connected to it.
struct ProductPath {
  ferrun_bench::TempDir dir;
  ferrun_server::testing::QuicListen listen;
  std::optional<QuicMediaServer> server;
  Runtime client_rt{kClientThreads};
  std::optional<QuicClient> client;
  std::string error;

  explicit ProductPath(bool keep_files_open = true) {
    std::filesystem::create_directories(dir.path() / "lib");
    const auto movie = dir.path() / "lib/movie.mp4";
    ferrun_bench::write_movie(movie, kTotal);
    server.emplace(dir.path() / "lib", movie, dir.path() / "cache", kServerThreads, listen,
                   keep_files_open);
    QuicClientOptions options;
    options.trusted_cert_der = listen.cert.cert_der;
    options.params =
        ferrun_server::serve::quic_params_from_settings(ferrun_core::settings::TransportSettings{});
    const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), server->port());
    auto made = asio::co_spawn(client_rt.io, quic_connect(to, options), asio::use_future).get();
    if (made) {
      client = std::move(*made);
    } else {
      error = made.error();
    }
  }
  ~ProductPath() {
    if (client) client->endpoint->close(0, "done");
  }
};

// One request on a stream of its own, read to the stream's end; the bytes of the answer's body, or
// none when the stream failed or the answer was not `status`.
asio::awaitable<std::optional<std::uint64_t>> http_over_stream(std::shared_ptr<QuicConnection> conn,
                                                               std::string request,
                                                               std::string_view status,
                                                               std::vector<char>& buf) {
  auto s = co_await quic_open_stream(conn);
  if (!s) co_return std::nullopt;
  auto [wec, wn] =
      co_await asio::async_write(*s, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return std::nullopt;
  // The server ends its half once ours has ended.
  auto [sec] = co_await s->async_shutdown(asio::as_tuple(asio::use_awaitable));
  if (sec) co_return std::nullopt;
  std::string head;
  std::uint64_t body = 0;
  bool in_body = false;
  for (;;) {
    auto [ec, n] =
        co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (in_body) {
      body += n;
    } else {
      head.append(buf.data(), n);
      const auto end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        if (!head.starts_with(status)) co_return std::nullopt;
        body = head.size() - end - 4;
        in_body = true;
      }
    }
    if (ec == asio::error::eof) break;
    if (ec) co_return std::nullopt;
  }
  if (!in_body) co_return std::nullopt;
  co_return body;
}

std::string get_request(const std::string& extra = {}) {
  return "GET " + ferrun_server::testing::media_target(0) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         extra + "\r\n";
}

void BM_QuicProductDownload(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    ProductPath path;
    if (!path.client) {
      state.SkipWithError(path.error.c_str());
      return;
    }
    auto conn = path.client->connection;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const auto got =
        asio::co_spawn(
            path.client_rt.io,
            [conn]() -> asio::awaitable<std::optional<std::uint64_t>> {
              std::vector<char> buf(1 << 20);
              co_return co_await http_over_stream(conn, get_request(), "HTTP/1.1 200", buf);
            },
            asio::use_future)
            .get();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    if (!got || *got != kTotal) {
      state.SkipWithError("the download failed or was short");
      return;
    }
    state.counters["MB/s"] = static_cast<double>(*got) / secs / 1e6;
    state.counters["bytes"] = static_cast<double>(*got);
    const auto stats = conn->stats();
    state.counters["srtt_ms"] = stats.rtt_ms;
    state.counters["cwnd_kB"] = static_cast<double>(stats.cwnd) / 1e3;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_QuicProductDownload)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Each of 64 workers asks for a 1 KiB range on a new stream as soon as its last answer
// came, until 20,000 answers came (or 20 s passed); with the served file kept open between
// answers (kept:1, as the server runs) and opened afresh for each (kept:0).
void BM_QuicProductSmallStreams(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    ProductPath path(state.range(0) != 0);
    if (!path.client) {
      state.SkipWithError(path.error.c_str());
      return;
    }
    auto conn = path.client->connection;
    auto done = std::make_shared<std::atomic<int>>(0);
    auto failed = std::make_shared<std::atomic<int>>(0);
    const auto until = std::chrono::steady_clock::now() + kSmallLimit;
    const auto worker = [conn, done, failed, until]() -> asio::awaitable<void> {
      std::vector<char> buf(16 * 1024);
      const std::string request = get_request("Range: bytes=0-1023\r\n");
      while (done->load() < kSmallRequests && std::chrono::steady_clock::now() < until) {
        const auto got = co_await http_over_stream(conn, request, "HTTP/1.1 206", buf);
        if (!got || *got != 1024) {
          ++*failed;
          co_return;
        }
        ++*done;
      }
    };
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    std::vector<std::future<void>> workers;
    // The workers run on the client connection's strand, as the server's sessions run on
    // theirs: each step of a request is then a call there, not a hand-off between threads,
    // so the client costs little beside the server it measures.
    for (int i = 0; i < kSmallStreams; ++i)
      workers.push_back(asio::co_spawn(conn->strand(), worker(), asio::use_future));
    for (auto& w : workers) w.wait();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = process_cpu_seconds() - cpu_start;
    state.PauseTiming();
    if (failed->load() != 0) {
      state.SkipWithError("a request failed");
      return;
    }
    state.counters["req/s"] = done->load() / secs;
    state.counters["requests"] = done->load();
    // Client and server together: on a loaded machine the rate follows the share of the
    // processors the run gets, the processor time per request much less so.
    state.counters["cpu_us/req"] = cpu / done->load() * 1e6;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_QuicProductSmallStreams)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"kept"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
