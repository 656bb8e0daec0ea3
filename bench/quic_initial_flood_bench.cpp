// Bursts of client Initials against the server's QUIC endpoint on 127.0.0.1 (the real
// endpoint, its production handshake limits, and an accept loop that awaits each
// handshake as the server's does): each burst is 20,000 valid Initials with fresh
// connection ids (encrypted by the stack as a client would, from a client that never goes
// on), sent in about 1.3 s. Meanwhile a client of ours connects anew every 50 ms and has
// a request answered on a stream. The flood and that
// client run in a child process, so that the resident memory measured is the server's
// alone. Prints, per burst: resident memory at idle, its peak, 30 s after the burst, the
// server's CPU time, and how fast the client was served during the burst.
//
//   quic_initial_flood_bench [bursts]     (3 unless given)
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench/support/help.hpp"
#include "bench/support/load_helpers.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_server/serve/transport_options.hpp"
#include "ferrun_transport/certificate.hpp"
#include "ferrun_transport/quic/client.hpp"
#include "ferrun_transport/testing/raw_initial.hpp"

namespace {

namespace asio = boost::asio;
namespace quic = ferrun_transport::quic;
using ferrun_bench::read_line;
using ferrun_bench::rss_mib;
using ferrun_bench::write_line;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kInitials = 20'000;
constexpr int kPerTick = 100;   // Initials sent together
constexpr auto kTick = 6500us;  // 200 ticks: about 1.3 s a burst
constexpr auto kProbeEvery = 50ms;
constexpr auto kAfter = 30s;
constexpr int kServerThreads = 4;

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Answers every stream: reads the request to its end and writes "pong".
asio::awaitable<void> answer(std::shared_ptr<quic::QuicBiStream> s) {
  std::vector<char> buf(4096);
  for (;;) {
    auto [ec, n] =
        co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  co_await asio::async_write(*s, asio::buffer(std::string("pong")), asio::use_awaitable);
  co_await s->async_shutdown(asio::as_tuple(asio::use_awaitable));
}

// As the server's accept loop: a task per connection that awaits the handshake and ends
// when it fails, then one task per stream.
asio::awaitable<void> serve(std::shared_ptr<quic::QuicEndpoint> endpoint) {
  for (;;) {
    auto conn = co_await endpoint->accept();
    if (!conn) co_return;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<quic::QuicConnection> c) -> asio::awaitable<void> {
          if (co_await c->async_handshake(asio::use_awaitable)) co_return;
          for (;;) {
            auto stream = co_await quic::quic_accept_stream(c);
            if (!stream) co_return;
            asio::co_spawn(co_await asio::this_coro::executor,
                           answer(std::make_shared<quic::QuicBiStream>(std::move(*stream))),
                           asio::detached);
          }
        }(std::move(conn)),
        asio::detached);
  }
}

// ---- the child: the flood and the probing client ----

asio::awaitable<bool> ping(asio::ip::udp::endpoint to, quic::QuicClientOptions options) {
  auto client = co_await quic::quic_connect(to, options);
  if (!client) co_return false;
  bool ok = false;
  {
    auto s = co_await quic::quic_open_stream(client->connection);
    if (s) {
      const std::string request = "ping";
      co_await asio::async_write(*s, asio::buffer(request), asio::use_awaitable);
      co_await s->async_shutdown(asio::use_awaitable);
      std::string answer;
      std::vector<char> buf(4096);
      for (;;) {
        auto [ec, n] =
            co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        answer.append(buf.data(), n);
        if (ec) break;
      }
      ok = answer == "pong";
    }
  }
  client->endpoint->close(0, "done");
  co_return ok;
}

int client_main(int from_server, int to_server) {
  const auto port = static_cast<std::uint16_t>(std::stoi(read_line(from_server)));
  const asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  quic::QuicClientOptions options;  // the benchmark does not check the certificate
  options.params =
      ferrun_server::serve::quic_params_from_settings(ferrun_core::settings::TransportSettings{});
  auto config = quic::quic_client_config(options);
  if (!config) return 3;
  const quic::testing::RawInitialMaker maker(*config);
  ferrun_core::testing::ThreadedRuntime rt(2);
  auto probe_once = [&]() -> std::optional<double> {
    const auto start = Clock::now();
    auto ok = rt.block_on(ping(server, options), std::chrono::seconds(10));
    if (!ok || !*ok) return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  // The same client on the quiet server first: what the machine gives it without a flood.
  std::vector<double> quiet;
  for (int i = 0; i < 10; ++i) {
    if (auto ms = probe_once()) quiet.push_back(*ms);
  }
  std::sort(quiet.begin(), quiet.end());
  write_line(to_server, quiet.empty() ? "cold"
                                      : fmt::format("warm {:.1f} {:.1f}", quiet[quiet.size() / 2],
                                                    quiet.back()));

  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  sock.set_option(asio::socket_base::send_buffer_size(8 << 20));
  const auto local = sock.local_endpoint();
  for (;;) {
    const auto command = read_line(from_server);
    if (command != "flood") break;
    // Made before the burst, so that it goes at the rate it is meant to.
    std::vector<std::vector<std::uint8_t>> initials;
    initials.reserve(kInitials);
    for (int i = 0; i < kInitials; ++i) {
      initials.push_back(maker.make(local.data(), static_cast<socklen_t>(local.size()),
                                    server.data(), static_cast<socklen_t>(server.size())));
    }
    std::atomic<bool> flooding{true};
    std::vector<double> served_ms;
    int failed = 0;
    std::thread prober([&] {
      while (flooding) {
        const auto next = Clock::now() + kProbeEvery;
        if (auto ms = probe_once()) {
          served_ms.push_back(*ms);
        } else {
          ++failed;
        }
        std::this_thread::sleep_until(next);
      }
    });
    const auto start = Clock::now();
    int sent = 0;
    auto tick = start;
    for (int i = 0; i < kInitials; i += kPerTick) {
      for (int k = i; k < std::min(kInitials, i + kPerTick); ++k) {
        boost::system::error_code ec;
        sock.send_to(asio::buffer(initials[static_cast<std::size_t>(k)]), server, 0, ec);
        if (!ec) ++sent;
      }
      tick += kTick;
      std::this_thread::sleep_until(tick);
    }
    const double send_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    flooding = false;
    prober.join();
    std::sort(served_ms.begin(), served_ms.end());
    const auto within =
        std::count_if(served_ms.begin(), served_ms.end(), [](double ms) { return ms <= 100.0; });
    write_line(to_server, fmt::format("{} {:.0f} {} {} {} {:.1f} {:.1f}", sent, send_ms,
                                      served_ms.size(), failed, within,
                                      served_ms.empty() ? 0.0 : served_ms[served_ms.size() / 2],
                                      served_ms.empty() ? 0.0 : served_ms.back()));
  }
  return 0;
}

// ---- the server (this process) ----

int server_main(int to_client, int from_client, pid_t child, int bursts) {
  ferrun_core::testing::ThreadedRuntime rt(kServerThreads);
  auto cert = ferrun_transport::transport_self_signed_certificate({"localhost"});
  if (!cert) return 1;
  auto config = quic::quic_server_config(
      *cert,
      ferrun_server::serve::quic_params_from_settings(ferrun_core::settings::TransportSettings{}),
      {quic::kAlpn});
  if (!config) return 1;
  auto made = quic::QuicEndpoint::create_server(
      rt.executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), *config,
      4u << 20);
  if (!made) return 1;
  auto endpoint = made->first;
  asio::co_spawn(rt.executor(), serve(endpoint), asio::detached);
  write_line(to_client, std::to_string(endpoint->local_address().port()));
  const std::string warm = read_line(from_client);
  if (!warm.starts_with("warm ")) {
    std::fprintf(stderr, "the client was not served before the flood\n");
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const double rss_idle = rss_mib();
  std::printf("QUIC Initial flood: %d bursts of %d Initials in about %.1f s, %d server threads\n",
              bursts, kInitials,
              std::chrono::duration<double>(kTick * (kInitials / kPerTick)).count(),
              kServerThreads);
  std::printf("resident at idle: %.1f MiB; the client on the quiet server (median, worst ms): %s\n",
              rss_idle, warm.substr(5).c_str());
  for (int b = 1; b <= bursts; ++b) {
    const double cpu_before = cpu_seconds();
    std::atomic<bool> sampling{true};
    std::atomic<double> peak{rss_mib()};
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak.load(), rss_mib());
        std::this_thread::sleep_for(10ms);
      }
    });
    write_line(to_client, "flood");
    const std::string report = read_line(from_client);
    const auto flood_end = Clock::now();
    const double cpu_burst = cpu_seconds() - cpu_before;
    std::this_thread::sleep_until(flood_end + kAfter);
    sampling = false;
    sampler.join();
    const double cpu_total = cpu_seconds() - cpu_before;
    int sent = 0, served = 0, failed = 0, within = 0;
    double send_ms = 0, median = 0, worst = 0;
    std::sscanf(report.c_str(), "%d %lf %d %d %d %lf %lf", &sent, &send_ms, &served, &failed,
                &within, &median, &worst);
    std::printf(
        "burst %d: %d Initials sent in %.0f ms; resident peak %.1f MiB (+%.1f over idle), "
        "%.0f s later %.1f MiB (+%.1f); server CPU %.2f s during the burst, %.2f s up to %.0f s "
        "after; client during it: %d of %d served, %d within 100 ms, median %.1f ms, worst "
        "%.1f ms\n",
        b, sent, send_ms, peak.load(), peak.load() - rss_idle,
        std::chrono::duration<double>(kAfter).count(), rss_mib(), rss_mib() - rss_idle, cpu_burst,
        cpu_total, std::chrono::duration<double>(kAfter).count(), served, served + failed, within,
        median, worst);
    std::fflush(stdout);
  }
  write_line(to_client, "stop");
  endpoint->close(0, "shutdown");
  rt.block_on(endpoint->wait_idle());
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

constexpr std::string_view kHelp =
    "quic_initial_flood_bench [bursts]\n"
    "  Bursts (3 unless given) of 20,000 client Initials against the QUIC endpoint on\n"
    "  127.0.0.1 while a client of ours keeps being served: memory, CPU time and how the\n"
    "  client fared per burst.\n";

}  // namespace

int main(int argc, char** argv) {
  if (ferrun_bench::help_asked(argc, argv, kHelp)) return 0;
  const int bursts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // Both sides are made only after the fork: no thread exists yet when it happens.
  return ferrun_bench::run_with_client_child(
      client_main, [&bursts](int to_client, int from_client, pid_t child) {
        return server_main(to_client, from_client, child, bursts);
      });
}
