// One peer holding the server's QUIC handshake slots, against the real program: `ferrun_cli
// serve` on 127.0.0.1 (port 0, Bonjour off, under prlimit), and an outside sender of
// half-finished handshakes from 127.0.0.1 that answers every Retry and never finishes
// (qhold.py of the hostile-peer tools, given on the command line). Meanwhile clients of
// ours from other loopback addresses (127.0.0.2 to .6, in turn) connect anew twice a
// second and ask for /v1/ping on a stream. Prints how long they took to connect before and
// during the hold, how many were served within 1 s, what the sender saw, and the server's
// resident memory.
//
//   quic_handshake_hold_bench QHOLD_PY [--seconds N] [--per-round N] [--program PATH]
//     --seconds    how long the sender holds (30)
//     --per-round  half-handshakes it starts every 3 s (900: 300 Initials a second)
//     --program    the ferrun_cli to run (the one built beside this benchmark)
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "bench/support/help.hpp"
#include "bench/support/resident.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/testing/netns.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/serve/transport_options.hpp"
#include "ferrun_transport/quic/client.hpp"

namespace {

namespace asio = boost::asio;
namespace quic = ferrun_transport::quic;
using Clock = std::chrono::steady_clock;
using ferrun_core::test::LineChild;
using namespace std::chrono_literals;

constexpr auto kProbeEvery = 500ms;
constexpr auto kProbeLimit = 10s;  // a client not connected by then counts as not served
constexpr int kQuietProbes = 10;
constexpr int kClientAddresses = 5;  // 127.0.0.2 and on
constexpr auto kHoldSettle = 2s;     // the sender's first round is under way before probing

constexpr std::string_view kHelp =
    "quic_handshake_hold_bench QHOLD_PY [--seconds N] [--per-round N] [--program PATH]\n"
    "  Runs ferrun_cli serve on 127.0.0.1 (port 0, Bonjour off, under prlimit) while QHOLD_PY\n"
    "  (the hostile-peer tools' qhold.py) holds half-finished QUIC handshakes from 127.0.0.1,\n"
    "  and clients from 127.0.0.2-6 connect twice a second: their connect times before and\n"
    "  during the hold, how many within 1 s, what the sender saw, the server's memory.\n";

struct Probe {
  std::optional<double> connect_ms;  // none: not connected within kProbeLimit
  bool answered = false;             // /v1/ping answered 204 on a stream
};

asio::awaitable<Probe> probe(asio::ip::udp::endpoint server, quic::QuicClientOptions options,
                             asio::ip::address from) {
  Probe out;
  const auto start = Clock::now();
  auto client = co_await quic::quic_connect(server, options, from);
  if (!client) co_return out;
  out.connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (auto s = co_await quic::quic_open_stream(client->connection)) {
    const std::string request = "GET /v1/ping HTTP/1.1\r\nHost: localhost\r\n\r\n";
    co_await asio::async_write(*s, asio::buffer(request), asio::use_awaitable);
    co_await s->async_shutdown(asio::as_tuple(asio::use_awaitable));
    std::string answer;
    std::vector<char> buf(4096);
    for (;;) {
      auto [ec, n] =
          co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      answer.append(buf.data(), n);
      if (ec || answer.find("\r\n\r\n") != std::string::npos) break;
    }
    out.answered = answer.starts_with("HTTP/1.1 204");
  }
  client->endpoint->close(0, "done");
  co_return out;
}

struct Summary {
  int tried = 0;
  int connected = 0;
  int answered = 0;
  int within_1s = 0;
  double median = 0;
  double worst = 0;
};

Summary summarize(const std::vector<Probe>& probes) {
  Summary s;
  std::vector<double> ms;
  for (const auto& p : probes) {
    ++s.tried;
    if (p.answered) ++s.answered;
    if (!p.connect_ms) continue;
    ++s.connected;
    ms.push_back(*p.connect_ms);
    if (*p.connect_ms <= 1000.0) ++s.within_1s;
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    s.median = ms[ms.size() / 2];
    s.worst = ms.back();
  }
  return s;
}

void print(const char* label, const Summary& s) {
  std::printf(
      "%s: %d of %d connected (%d within 1 s), %d answered /v1/ping; connect median %.1f ms, "
      "worst %.1f ms\n",
      label, s.connected, s.tried, s.within_1s, s.answered, s.median, s.worst);
}

int run(const std::string& qhold, const std::string& program, int seconds, int per_round) {
  ferrun_core::testing::TempDir tmp;
  const auto data = tmp / "portable";
  ferrun_core::settings::Settings settings;
  settings.network.advertise_bonjour = false;
  ferrun_core::testing::write_file(data / "config/settings.json",
                                   ferrun_core::settings::settings_to_json(settings).value());
  // Bounded, so that a server that gives way under the hold cannot take the machine down.
  LineChild server({"prlimit", "--as=8589934592", "--nofile=4096", program, "serve", "--data-dir",
                    data.string(), "--port", "0", "--bind", "127.0.0.1"});
  if (!server.started() ||
      server.read_line(60s) != "Quorvel Server is running; press Ctrl+C to stop.") {
    std::fprintf(stderr, "the server did not start: %s\n", server.error_output().c_str());
    return 1;
  }
  const auto tcp = server.read_line(10s);
  const auto udp = server.read_line(10s);
  if (!tcp || !udp || !udp->starts_with("quic 127.0.0.1:")) {
    std::fprintf(stderr, "no QUIC listener: %s\n", server.error_output().c_str());
    return 1;
  }
  const auto port = static_cast<std::uint16_t>(std::stoul(udp->substr(udp->rfind(':') + 1)));
  const asio::ip::udp::endpoint address(asio::ip::make_address("127.0.0.1"), port);
  std::printf("server: %s, %s\n", tcp->c_str(), udp->c_str());

  quic::QuicClientOptions options;  // the benchmark does not check the certificate
  options.params =
      ferrun_server::serve::quic_params_from_settings(ferrun_core::settings::TransportSettings{});
  ferrun_core::testing::ThreadedRuntime rt(2);
  int next_address = 0;
  auto probe_once = [&]() {
    const auto from = asio::ip::make_address(fmt::format("127.0.0.{}", 2 + next_address));
    next_address = (next_address + 1) % kClientAddresses;
    // Left to finish in the background when late: it counts as not served.
    auto got = asio::co_spawn(rt.executor(), probe(address, options, from), asio::use_future);
    return got.wait_for(kProbeLimit) == std::future_status::ready ? got.get() : Probe{};
  };

  std::vector<Probe> quiet;
  for (int i = 0; i < kQuietProbes; ++i) quiet.push_back(probe_once());
  const double rss_idle = ferrun_bench::resident_mib(server.pid());

  ::setenv("BIND", "127.0.0.1", 1);
  LineChild holder(
      {"python3", qhold, std::to_string(port), std::to_string(seconds), std::to_string(per_round)});
  if (!holder.started()) {
    std::fprintf(stderr, "could not start %s\n", qhold.c_str());
    return 1;
  }
  const auto hold_start = Clock::now();
  const auto hold_end = hold_start + std::chrono::seconds(seconds);
  std::atomic<bool> sampling{true};
  std::atomic<double> peak{rss_idle};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), ferrun_bench::resident_mib(server.pid()));
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_until(hold_start + kHoldSettle);
  std::vector<Probe> held;
  while (Clock::now() + kProbeEvery < hold_end) {
    const auto next = Clock::now() + kProbeEvery;
    held.push_back(probe_once());
    std::this_thread::sleep_until(next);
  }
  std::string report;
  while (auto line = holder.read_line(std::chrono::seconds(seconds) + 30s)) report += *line + " ";
  holder.wait_exit(10s);
  sampling = false;
  sampler.join();

  std::printf("sender: %d half-handshakes every 3 s for %d s from 127.0.0.1; it reports: %s\n",
              per_round, seconds, report.c_str());
  print("quiet server", summarize(quiet));
  print("during the hold", summarize(held));
  std::printf("server resident: %.1f MiB before the hold, peak %.1f MiB, %.1f MiB after\n",
              rss_idle, peak.load(), ferrun_bench::resident_mib(server.pid()));
  std::fflush(stdout);

  ::kill(server.pid(), SIGINT);
  if (!server.wait_exit(30s)) {
    std::fprintf(stderr, "the server did not stop\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (ferrun_bench::help_asked(argc, argv, kHelp)) return 0;
  if (argc < 2 || std::string_view(argv[1]).starts_with("--")) {
    std::fwrite(kHelp.data(), 1, kHelp.size(), stderr);
    return 2;
  }
  const int seconds = ferrun_bench::int_option(argc, argv, "seconds", 30);
  const int per_round = ferrun_bench::int_option(argc, argv, "per-round", 900);
  return run(argv[1], ferrun_bench::string_option(argc, argv, "program", FERRUN_CLI_PROGRAM),
             seconds, per_round);
}
