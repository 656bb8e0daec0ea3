// One connection downloading 1 GiB over loopback: QUIC with CUBIC, QUIC with BBR, and
// plain TCP beside them in the same run. Reports MB/s (10^6 bytes per second) and, for
// QUIC, the sender's packet counts, path MTU, round trip and congestion window.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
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

#include "ferrun_transport/certificate.hpp"
#include "ferrun_transport/quic/client.hpp"

namespace {

namespace asio = boost::asio;
using namespace ferrun_transport;
using namespace ferrun_transport::quic;

constexpr std::uint64_t kTotal = 1ull << 30;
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
  const auto congestion = state.range(0) == 0 ? Congestion::Cubic : Congestion::Bbr;
  for (auto _ : state) {
    state.PauseTiming();
    Runtime rt(4);
    ferrun_core::settings::TransportSettings t;
    t.congestion = congestion;
    auto params = quic_params_from_settings(t);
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

}  // namespace

BENCHMARK_MAIN();
