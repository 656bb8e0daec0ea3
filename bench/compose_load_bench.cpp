// The whole composed backend under load on 127.0.0.1 (DNS-SD advertising off): a library of
// 2,000 copies of a few generated clips, 200 kept-alive TCP connections and 20 QUIC
// connections reading random media ranges, and 50 event streams, while new clips keep
// arriving in the library's folder; then the backend's own shutdown, which must say "bye"
// on every stream. The clients run in a child process, so that the resident memory measured
// is the backend's alone. Prints requests/s, latency percentiles, bytes/s, resident memory
// at the start and the end, and the counts of error answers and lost connections (the goal
// is zero for both and a flat memory curve).
//
// Run time: `--seconds N` or FERRUN_BENCH_SECONDS (60 s by default). The load starts once
// every clip is probed, or after `--library-seconds N` (FERRUN_BENCH_LIBRARY_SECONDS, 900 s
// by default) on what the library lists by then: probing and thumbnails for 2,000 clips take
// long on a busy machine.
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "bench/support/help.hpp"
#include "bench/support/http_client.hpp"
#include "bench/support/load_helpers.hpp"
#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_gui/compose/backend.hpp"
#include "ferrun_gui/compose/shutdown.hpp"
#include "ferrun_gui/testing/backend_fixture.hpp"
#include "ferrun_gui/testing/http_client.hpp"
#include "ferrun_server/serve/transport_options.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace compose = ferrun_gui::compose;
namespace library = ferrun_core::library;
using asio::ip::tcp;
using ferrun_bench::read_line;
using ferrun_bench::rss_mib;
using ferrun_bench::take_count;
using ferrun_bench::wait_until;
using ferrun_bench::write_line;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every copy is expected to be listed as one part: server_main waits until the library holds at
// least this many parts, all ready.
constexpr int kClips = 2'000;
constexpr int kTcpReaders = 200;
constexpr int kQuicReaders = 20;
constexpr int kEventStreams = 50;
constexpr int kServerThreads = 4;
constexpr int kClientThreads = 4;
// 16,384 bytes. A file with less than that left after the random start gives a shorter body, which
// range_ok allows for.
constexpr std::size_t kRangeBytes = 16 * 1024;
constexpr auto kDefaultLoad = 60s;
constexpr auto kAddEvery = 500ms;     // a new clip in the folder this often under load
constexpr auto kLibraryLimit = 900s;  // for the 2,000 clips to be probed, by default
constexpr auto kStreamLimit = 30s;    // for the streams to open, and for their "bye"
constexpr auto kRequestLimit = 30s;   // one request that takes longer counts as lost
constexpr auto kSlack = 60s;          // beyond the load time, for the readers to end

// ---- client side (child process) ----

struct ReaderResult {
  // One entry for each answer received, wrong ones included, in order of arrival; percentiles need
  // the sorted copy that client_main makes.
  std::vector<std::uint32_t> latency_us;
  std::uint64_t bytes = 0;
  int errors = 0;     // an answer other than 206, or a body of the wrong length
  bool lost = false;  // the connection ended or failed before the load time was over
};

// One range request: random start in the first half of the smallest clip (the served size
// may differ a little from the file's, since the headers are patched while sent).
struct RangeAsk {
  std::string target;
  // Zero-based offset of the first byte asked for.
  std::size_t first = 0;
  std::size_t length = 0;
};

// `media` must not be empty, since its size is a divisor here; client_main leaves with code 3
// before any reader starts if it is.
RangeAsk pick_range(const std::vector<std::string>& media, std::size_t smallest,
                    std::mt19937& rng) {
  // At least 1, so that the modulo below has no zero divisor even for a file of 0 or 1 bytes. With
  // a smallest clip of 100,000 bytes the start lies in 0 to 49,999.
  const std::size_t span = std::max<std::size_t>(smallest / 2, 1);
  RangeAsk ask;
  ask.target = media[rng() % media.size()];
  ask.first = rng() % span;
  ask.length = kRangeBytes;
  return ask;
}

// A 206 whose body is the asked length, or what is left of the file after the start.
bool range_ok(int status, const std::string& content_range, std::size_t got, const RangeAsk& ask) {
  // The total comes from the answer's own Content-Range, the number after the slash, not from the
  // file on disk. For a start of 40,000 and "bytes 40000-49999/50000" the body must hold
  // min(16384, 10000) = 10,000 bytes. A total of "*" reads as 0 and so fails the next check, which
  // also keeps the subtraction from wrapping round.
  if (status != 206) return false;
  const auto slash = content_range.rfind('/');
  if (slash == std::string::npos) return false;
  const auto total = std::strtoull(content_range.c_str() + slash + 1, nullptr, 10);
  if (total <= ask.first) return false;
  return got == std::min<std::size_t>(ask.length, total - ask.first);
}

// The first wrong answer of the run, told in full so that a count of errors can be read.
void tell_first_error(int status, const std::string& content_range, std::size_t got,
                      const RangeAsk& ask) {
  // Shared by the TCP and QUIC readers on all client threads; the exchange lets exactly one of
  // them print.
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  std::fprintf(
      stderr,
      "first error answer: %s bytes=%zu+%zu -> status %d, content-range \"%s\", %zu body bytes\n",
      ask.target.c_str(), ask.first, ask.length, status, content_range.c_str(), got);
}

// The end of an HTTP range is inclusive, hence the minus one: a start of 100 and a length of
// 16,384 give "bytes=100-16483". The line carries its own CRLF, so a caller adds only the blank
// line that ends the headers.
std::string range_header(const RangeAsk& ask) {
  return fmt::format("Range: bytes={}-{}\r\n", ask.first, ask.first + ask.length - 1);
}

// One kept-alive connection that sends a request only after the previous answer has come. `until`
// is checked between requests, so the last exchange may run past it; client_main's slack covers
// that. The shared pointers keep the media list and the result alive for as long as the coroutine
// runs.
asio::awaitable<void> tcp_reader(tcp::endpoint server,
                                 std::shared_ptr<const std::vector<std::string>> media,
                                 std::size_t smallest, unsigned seed, Clock::time_point until,
                                 std::shared_ptr<ReaderResult> out) {
  std::mt19937 rng(seed);
  tcp::socket socket(co_await asio::this_coro::executor);
  // as_tuple hands the error back as a value; without it a refused connection would throw out of
  // the coroutine instead of being counted as lost.
  auto [cec] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    out->lost = true;
    co_return;
  }
  // Turns off Nagle's algorithm, so that small requests are not held back and the delay counted as
  // server latency.
  socket.set_option(tcp::no_delay(true));
  // Lives as long as the connection: a read may take in bytes beyond the current response, and
  // those belong to the next one.
  boost::beast::flat_buffer buffer;
  while (Clock::now() < until) {
    const auto ask = pick_range(*media, smallest, rng);
    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", ask.target, range_header(ask));
    // No answer ends this reader for good. It does not connect again, so one reader adds at most
    // one to the lost connections, and the failed request adds no latency.
    auto answer = co_await ferrun_bench::timed_exchange(socket, buffer, request);
    if (!answer) {
      out->lost = true;
      co_return;
    }
    const auto& response = answer->response;
    out->latency_us.push_back(answer->latency_us);
    out->bytes += response.body().size();
    const std::string content_range(response[bhttp::field::content_range]);
    if (!range_ok(response.result_int(), content_range, response.body().size(), ask)) {
      // A wrong answer does not end the connection. Its latency and bytes are already counted, so
      // the request totals include the error answers.
      ++out->errors;
      tell_first_error(response.result_int(), content_range, response.body().size(), ask);
    }
    // The load is meant to run on kept-alive connections, so a server that announces a close
    // counts as a lost connection, even when the answer itself was right.
    if (!response.keep_alive()) {
      out->lost = true;
      co_return;
    }
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

// One QUIC connection; each range is one request on a bidirectional stream of its own.
asio::awaitable<void> quic_reader(asio::ip::udp::endpoint server,
                                  std::shared_ptr<const std::vector<std::string>> media,
                                  std::size_t smallest, unsigned seed, Clock::time_point until,
                                  std::shared_ptr<ReaderResult> out) {
  std::mt19937 rng(seed);
  ferrun_transport::quic::QuicClientOptions options;
  // The transport parameters are those of default-constructed settings, passed through the
  // server's own conversion instead of being written out here.
  options.params =
      ferrun_server::serve::quic_params_from_settings(ferrun_core::settings::Settings{}.transport);
  auto client = co_await ferrun_transport::quic::quic_connect(server, options);
  if (!client) {
    out->lost = true;
    co_return;
  }
  while (Clock::now() < until) {
    const auto ask = pick_range(*media, smallest, rng);
    // Taken before the exchange and read after the whole body is in, so the latency covers the
    // complete answer and not just its first byte.
    const auto start = Clock::now();
    auto answer = co_await compose::testing::quic_exchange(
        client->connection,
        ferrun_core::test::http_request("GET", ask.target, {}, range_header(ask)));
    // Status 0 stands for no answer at all. This breaks instead of returning, so that the endpoint
    // is still closed below; the failed connect above has no client to close.
    if (answer.status == 0) {
      out->lost = true;
      break;
    }
    out->latency_us.push_back(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    out->bytes += answer.body.size();
    if (!range_ok(answer.status, answer.headers["content-range"], answer.body.size(), ask)) {
      ++out->errors;
      tell_first_error(answer.status, answer.headers["content-range"], answer.body.size(), ask);
    }
  }
  client->endpoint->close(0, "done");
}

// Atomic because client_main polls these from its own thread while the coroutines write them on
// the client's runtime threads.
struct StreamResult {
  std::atomic<int> events{0};
  std::atomic<bool> got_bye{false};
  std::atomic<bool> ended{false};
};

// Counts the occurrences of `needle` in `text` and drops what was searched, keeping a tail
// that may hold the start of the next occurrence.
asio::awaitable<void> event_stream(tcp::endpoint server, std::shared_ptr<StreamResult> out) {
  // Holds one event stream open until "bye", the end of the connection or an error. Whichever
  // comes first, `ended` is set on the way out, and client_main's waits rely on that.
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
  const std::string request =
      "GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  // Carries the outcome from step to step: a failed connect skips both the write and the read loop
  // and goes straight to `ended`.
  boost::system::error_code ec = cec;
  if (!ec) {
    std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(request),
                                                           asio::as_tuple(asio::use_awaitable));
  }
  // Two copies of the same text, since counting one needle drops text in which the other could
  // still be found.
  std::string event_tail;
  std::string bye_tail;
  std::array<char, 16384> chunk{};
  while (!ec) {
    auto [rec, n] =
        co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    event_tail.append(chunk.data(), n);
    bye_tail.append(chunk.data(), n);
    // The leading newline lets only lines that begin with "event: " count, not the same words
    // inside a data line. The first event matches too, because the response headers before it end
    // in a newline.
    out->events += take_count(event_tail, "\nevent: ");
    if (take_count(bye_tail, "event: bye\n") > 0) {
      out->got_bye = true;
      break;
    }
    // Looked at only after the received bytes were searched. A server that closes without "bye"
    // shows up here as an end-of-file error and leaves `got_bye` false.
    ec = rec;
  }
  // Set after `got_bye`, so whoever sees `ended` can read the final value of `got_bye`.
  out->ended = true;
}

// The media address of every part of a probed item, from the listing itself (an item not
// yet probed rightly answers 409).
std::vector<std::string> media_targets(const std::string& listing) {
  std::vector<std::string> out;
  // With exceptions off, text that is not JSON gives a discarded value. That is no object, so the
  // result is an empty list and client_main stops with code 3.
  const auto json = nlohmann::json::parse(listing, nullptr, false);
  if (!json.is_object() || !json.contains("items")) return out;
  for (const auto& item : json["items"]) {
    // An item that names no state is taken as ready.
    if (item.value("state", std::string("ready")) != "ready") continue;
    for (const auto& part : item["parts"]) {
      out.push_back(fmt::format("/v1/items/{}/parts/{}/media", item["id"].get<std::string>(),
                                part["id"].get<std::string>()));
    }
  }
  return out;
}

// Reads "<tcp port> <quic port> <seconds> <smallest clip size>", opens the streams, runs
// the load, reports "loaded …", waits for every stream's "bye", reports "streams …".
int client_main(int from_server, int to_server) {
  // Runs in the child and blocks on its first line until server_main has a listening backend to
  // offer. It returns 2 when that line lacks its four numbers, 3 when there is no media to read,
  // and 0 after both reports are written, even if they hold errors: the verdict is server_main's.
  unsigned tcp_port = 0, quic_port = 0, seconds = 0;
  std::size_t smallest = 0;
  if (std::sscanf(read_line(from_server).c_str(), "%u %u %u %zu", &tcp_port, &quic_port, &seconds,
                  &smallest) != 4) {
    return 2;
  }
  const auto loopback = asio::ip::make_address("127.0.0.1");
  const tcp::endpoint tcp_server(loopback, static_cast<std::uint16_t>(tcp_port));
  const asio::ip::udp::endpoint quic_server(loopback, static_cast<std::uint16_t>(quic_port));

  asio::io_context io;
  // Keeps io.run() from returning while no coroutine has been started yet.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClientThreads; ++i) threads.emplace_back([&io] { io.run(); });
  // Every return after this point must go through here: destroying a thread that is still joinable
  // ends the process. Stopping before joining also abandons coroutines that have not ended, so a
  // stuck reader cannot hold up the exit.
  const auto finish = [&](int code) {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    return code;
  };

  auto listing =
      asio::co_spawn(io,
                     compose::testing::tcp_exchange(
                         tcp_server, ferrun_core::test::http_request("GET", "/v1/library")),
                     asio::use_future);
  if (listing.wait_for(kStreamLimit) != std::future_status::ready) return finish(3);
  // One read-only list, shared by all 220 readers.
  const auto media =
      std::make_shared<const std::vector<std::string>>(media_targets(listing.get().body));
  if (media->empty()) return finish(3);

  // Each result is owned both by this vector and by its coroutine, so neither depends on the
  // other's lifetime.
  std::vector<std::shared_ptr<StreamResult>> streams;
  for (int i = 0; i < kEventStreams; ++i) {
    streams.push_back(std::make_shared<StreamResult>());
    asio::co_spawn(io, event_stream(tcp_server, streams.back()), asio::detached);
  }
  // A stream has opened once its first event (the server's hello or a library change) came.
  const bool streams_open = wait_until(
      [&] {
        // A stream that has already ended also satisfies the wait, so a refused connection does
        // not use up the whole limit. If it ended without a "bye", the second report shows it.
        return std::all_of(streams.begin(), streams.end(),
                           [](const auto& s) { return s->events > 0 || s->ended; });
      },
      kStreamLimit);

  std::vector<std::shared_ptr<ReaderResult>> readers;
  std::atomic<int> finished{0};
  // The clock starts only after the wait for the streams, and all readers share one deadline, so
  // opening the streams takes nothing from the load time.
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  // Called on a runtime thread when a reader ends, whether it returned or threw. It refers to a
  // local variable, which holds because `finish` joins those threads before this function returns.
  const auto count_end = [&finished](std::exception_ptr) { ++finished; };
  for (int i = 0; i < kTcpReaders + kQuicReaders; ++i) {
    readers.push_back(std::make_shared<ReaderResult>());
    // Seeds 1 to 220: each reader has its own sequence of picks, and the sequences come out the
    // same in every run over the same listing.
    const auto seed = static_cast<unsigned>(i + 1);
    // Indices 0 to 199 are TCP and 200 to 219 QUIC; the two calls of `summarize` below split the
    // results at the same place.
    if (i < kTcpReaders) {
      asio::co_spawn(io, tcp_reader(tcp_server, media, smallest, seed, until, readers.back()),
                     count_end);
    } else {
      asio::co_spawn(io, quic_reader(quic_server, media, smallest, seed, until, readers.back()),
                     count_end);
    }
  }
  const int total_readers = kTcpReaders + kQuicReaders;
  wait_until([&] { return finished == total_readers; }, std::chrono::seconds(seconds) + kSlack);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  // Merges the readers in [from, to) into seven numbers: requests, bytes, p50, p99, longest,
  // errors, lost. The order is a contract with parse_figures, which reads them by position.
  // Percentiles are taken over all requests together, not averaged over readers.
  const auto summarize = [&](int from, int to) {
    std::vector<std::uint32_t> all;
    std::uint64_t bytes = 0;
    int errors = 0, lost = 0;
    for (int i = from; i < to; ++i) {
      const auto& r = *readers[static_cast<std::size_t>(i)];
      all.insert(all.end(), r.latency_us.begin(), r.latency_us.end());
      bytes += r.bytes;
      errors += r.errors;
      lost += r.lost ? 1 : 0;
    }
    std::sort(all.begin(), all.end());
    return fmt::format("{} {} {} {} {} {} {}", all.size(), bytes,
                       ferrun_bench::percentile(all, 0.5), ferrun_bench::percentile(all, 0.99),
                       all.empty() ? 0 : all.back(), errors, lost);
  };
  // Summed before the shutdown is set off, so the "bye" events of an orderly run are not in this
  // figure.
  int events = 0;
  for (const auto& s : streams) events += s->events;
  const int unfinished = total_readers - finished;
  // The word "loaded" and 19 numbers: the elapsed time, seven for TCP, seven for QUIC, and four
  // more. Sending it also tells server_main to begin the shutdown, so the streams must still be
  // open at this point.
  write_line(to_server,
             fmt::format("loaded {:.6f} {} {} {} {} {} {}", elapsed, summarize(0, kTcpReaders),
                         summarize(kTcpReaders, total_readers), unfinished, streams_open ? 1 : 0,
                         events, media->size()));

  wait_until(
      [&] {
        return std::all_of(streams.begin(), streams.end(),
                           [](const auto& s) { return s->ended.load(); });
      },
      kStreamLimit);
  int byes = 0;
  for (const auto& s : streams) byes += s->got_bye ? 1 : 0;
  write_line(to_server, fmt::format("streams {}", byes));
  return finish(0);
}

// ---- server side (this process) ----

// A positive count of seconds from `--<option> N` or the environment, else `fallback`.
std::chrono::seconds seconds_option(int argc, char** argv, std::string_view option, const char* env,
                                    std::chrono::seconds fallback) {
  // The environment is read first and the command line overwrites it, so the option wins; if it is
  // given twice, the last one counts. An option at the very end without a value is ignored.
  const char* text = std::getenv(env);
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == std::string("--") + std::string(option)) text = argv[i + 1];
  }
  if (text == nullptr) return fallback;
  // "90" gives 90 seconds; "abc", "0" and "-5" all give the fallback.
  const long value = std::strtol(text, nullptr, 10);
  return value > 0 ? std::chrono::seconds(value) : fallback;
}

// Parts of every item in the library, and whether all of them are probed.
std::pair<std::size_t, bool> library_parts(const compose::ComposedBackend& backend) {
  // Count and flag come from one snapshot, so they describe the same moment even while the intake
  // goes on.
  const auto snapshot = library::library_snapshot_current(*backend.library);
  std::size_t parts = 0;
  // Stays true for an empty library, which gives {0, true}; a caller that waits for the intake
  // must therefore check the count as well.
  bool ready = true;
  for (const auto& item : snapshot->items) {
    parts += item.parts.size();
    ready = ready && item.state == ferrun_core::ItemState::Ready;
  }
  return {parts, ready};
}

// Blocks the calling thread for a coroutine that runs on `io`, so it belongs on a thread that does
// not itself run `io`. An empty result means only that the limit passed: the task is not
// cancelled. Where T is itself a result type, the caller has two layers to check, in time and then
// successful.
template <class T>
std::optional<T> run_on(asio::io_context& io, asio::awaitable<T> task, Clock::duration limit) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// What the client measured, as read back from its "loaded" line. The error counts start at -1, so
// that a figure never filled in cannot pass for zero.
struct Figures {
  double seconds = 0;
  struct Side {
    std::size_t requests = 0;
    std::uint64_t bytes = 0;
    unsigned p50 = 0, p99 = 0, max = 0;
    int errors = -1, lost = -1;
  } tcp, quic;
  int unfinished = -1, streams_open = 0, events = 0;
  std::size_t media = 0;
};

// Reads by position what client_main wrote. A field added there needs its place in the format, in
// the arguments and in the count of 19; a line that falls short gives false and may leave `f`
// partly filled.
bool parse_figures(const std::string& line, Figures& f) {
  return std::sscanf(line.c_str(),
                     "loaded %lf %zu %lu %u %u %u %d %d %zu %lu %u %u %u %d %d %d %d %d %zu",
                     &f.seconds, &f.tcp.requests, &f.tcp.bytes, &f.tcp.p50, &f.tcp.p99, &f.tcp.max,
                     &f.tcp.errors, &f.tcp.lost, &f.quic.requests, &f.quic.bytes, &f.quic.p50,
                     &f.quic.p99, &f.quic.max, &f.quic.errors, &f.quic.lost, &f.unfinished,
                     &f.streams_open, &f.events, &f.media) == 19;
}

// Runs the bench from the parent: makes the clips, composes the backend, waits for the intake,
// lets the child load it, shuts it down and prints the figures. The child must be reaped on each
// way out, through `give_up` before the load and directly after it.
int server_main(int to_client, int from_client, pid_t child, std::chrono::seconds load,
                std::chrono::seconds library_limit) {
  const auto reap = [child] {
    int status = 0;
    // With WNOHANG, waitpid answers 0 as long as the child runs, so the wait ends once it has
    // exited; after 30 seconds it is killed instead.
    if (wait_until([&] { return ::waitpid(child, &status, WNOHANG) != 0; }, 30s)) return status;
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return status;
  };
  // The child may be blocked waiting for its first line, which will not come after a failure here,
  // so it is killed before it is reaped.
  const auto give_up = [&](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    ::kill(child, SIGKILL);
    reap();
    return 1;
  };

  ferrun_core::testing::TempDir dir;
  const auto videos = dir / "videos";
  // The originals lie outside the library's folder: they are not listed themselves, and the feeder
  // can copy from them during the load.
  const auto spare = dir / "spare";
  std::filesystem::create_directories(videos);
  std::filesystem::create_directories(spare);
  std::vector<std::filesystem::path> clips;
  for (const auto* pattern : {"testsrc", "testsrc2", "smptebars"}) {
    const auto made = compose::testing::small_clip(std::string("load_") + pattern, pattern);
    if (made.empty()) return give_up("ffmpeg could not make the clips");
    clips.push_back(spare / made.filename());
    std::filesystem::copy_file(made, clips.back());
  }
  std::size_t smallest = SIZE_MAX;
  for (const auto& c : clips)
    smallest = std::min<std::size_t>(smallest, std::filesystem::file_size(c));
  // The three clips take turns: copies 0, 3, 6 and so on are of the first. Of 2,000 copies, 667
  // each are of the first two and 666 of the third.
  for (int i = 0; i < kClips; ++i) {
    std::filesystem::copy_file(clips[static_cast<std::size_t>(i) % clips.size()],
                               videos / fmt::format("Clip {:04d}.mp4", i));
  }

  // Declared outside the block below, so that it outlives the io_context and the backend that use
  // it.
  ferrun_core::sync::BlockingPool pool(8);
  int code = 0;
  {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < kServerThreads; ++i) threads.emplace_back([&io] { io.run(); });
    // The pool is joined while the runtime threads still run, so work that finishes there can
    // still hand its result back. Must be called on each path out of this block, since the threads
    // have to be joined before they are destroyed.
    const auto stop_runtime = [&] {
      pool.join();
      guard.reset();
      io.stop();
      for (auto& t : threads) t.join();
    };

    const compose::BackendConfig config{.dirs = compose::testing::dirs_under(dir.path()),
                                        .settings = compose::testing::loopback_settings(videos),
                                        .default_device_name = "Bench PC",
                                        .listen_address = asio::ip::make_address("127.0.0.1"),
                                        .log_target = std::string(compose::kCliLogTarget)};
    const auto composing = Clock::now();
    auto composed = run_on(io, compose::compose_backend(config, pool.get_executor()), 120s);
    // No value means the 120 seconds passed; a value without a backend means that composing itself
    // failed. The message below tells the two apart.
    if (!composed || !composed->has_value()) {
      stop_runtime();
      return give_up(composed ? "compose failed: " + composed->error().message()
                              : "compose did not finish");
    }
    const compose::ComposedBackend backend = **composed;
    // Both conditions are needed: the flag alone is true for an empty library, and the count alone
    // is reached before probing is over. When the limit passes first, the load still runs on
    // whatever is listed.
    const bool probed = wait_until(
        [&] {
          const auto [parts, ready] = library_parts(backend);
          return parts >= static_cast<std::size_t>(kClips) && ready;
        },
        library_limit);
    const auto [parts_start, ready_start] = library_parts(backend);
    const double probe_seconds = std::chrono::duration<double>(Clock::now() - composing).count();
    const auto status = ferrun_server::engine::server_handle_status(backend.server);
    // A partly probed library is enough to go on; an empty one or a missing port is not.
    if (parts_start == 0 || !status.tcp_address || !status.quic_address) {
      // Before the runtime stops, because the shutdown is itself a coroutine that needs those
      // threads.
      run_on(io, compose::backend_shutdown(backend), 60s);
      stop_runtime();
      return give_up(fmt::format("the library holds {} of {} clips, or the server is not listening",
                                 library_parts(backend).first, kClips));
    }
    // Jobs still waiting when the load begins compete with it for the processor, so the report
    // names them beside the figures.
    const auto queued = backend.jobs->queue()->status();

    // Measured after the intake and before the first reader, as the base against which growth
    // under load is seen.
    const double rss_start = rss_mib();
    std::atomic<bool> loading{true};
    std::atomic<double> rss_peak{rss_start};
    std::atomic<int> added{0};
    // Adds clips and samples memory until `loading` is cleared. Only this thread writes
    // `rss_peak`, so the separate load and store lose no update.
    std::thread feeder([&] {
      auto next_add = Clock::now();
      while (loading) {
        rss_peak = std::max(rss_peak.load(), rss_mib());
        if (Clock::now() >= next_add) {
          // Written under a hidden name and renamed, as a copy tool finishing would.
          const int n = added++;
          const auto partial = videos / fmt::format(".arriving {:04d}.mp4", n);
          std::error_code ec;
          std::filesystem::copy_file(clips[static_cast<std::size_t>(n) % clips.size()], partial,
                                     ec);
          // The error_code forms are used because an exception leaving this thread would end the
          // whole program. A copy that failed is not renamed, so no broken clip appears under a
          // visible name.
          if (!ec)
            std::filesystem::rename(partial, videos / fmt::format("Arrived {:04d}.mp4", n), ec);
          // Steps from the planned time and not from now, so a slow copy does not stretch the
          // rhythm: 60 seconds at 500 ms come to about 120 clips.
          next_add += kAddEvery;
        }
        std::this_thread::sleep_for(20ms);
      }
    });

    // Sets off the load: the child has been waiting for this line. Ports, seconds and smallest
    // size must keep the order that client_main scans.
    write_line(to_client, fmt::format("{} {} {} {}", status.tcp_address->port(),
                                      status.quic_address->port(), load.count(), smallest));
    const std::string loaded = read_line(from_client);
    // The feeder is stopped and joined before the end figure is taken, so no copy is under way
    // during that reading or the shutdown.
    loading = false;
    feeder.join();
    const double rss_end = rss_mib();
    const auto [parts_after, ready_after] = library_parts(backend);

    const auto stopping = Clock::now();
    // Started while the child still holds its event streams open, since the "bye" on each of them
    // is part of what is tested.
    const auto stopped = run_on(io, compose::backend_shutdown(backend), 60s);
    const double stop_seconds = std::chrono::duration<double>(Clock::now() - stopping).count();
    // Only now can the second report be complete: the child writes it once all streams have ended
    // or its limit has passed. Reaping comes after this, as the child exits right after writing.
    const std::string streamed = read_line(from_client);
    const int child_status = reap();
    stop_runtime();

    Figures f;
    int byes = -1;
    // Both reports must be whole, or there are no figures to judge. A plain return is enough,
    // since the child is reaped and the runtime stopped by now.
    if (!parse_figures(loaded, f) || std::sscanf(streamed.c_str(), "streams %d", &byes) != 1) {
      std::fprintf(stderr, "the client process did not report (exit status %d)\n", child_status);
      return 1;
    }
    // Gives 0 instead of dividing by zero when the client reports no elapsed time.
    const auto rate = [&](double value) { return f.seconds > 0 ? value / f.seconds : 0.0; };
    const auto mib = [](double bytes) { return bytes / (1024.0 * 1024.0); };
    fmt::print(
        "Composed backend on 127.0.0.1 ({} runtime threads, DNS-SD off); clients in a separate "
        "process\n",
        kServerThreads);
    fmt::print(
        "  library           {} of {} clips listed after {:.1f} s ({}); {} probed parts read; {} "
        "jobs "
        "queued, {} running at the start\n",
        parts_start, kClips, probe_seconds,
        probed && ready_start ? "all probed" : "load started before all were probed", f.media,
        queued.queued_total, queued.running.size());
    fmt::print(
        "  load              {:.1f} s: {} TCP range readers, {} QUIC range readers ({} KiB "
        "ranges), {} event "
        "streams\n",
        f.seconds, kTcpReaders, kQuicReaders, kRangeBytes / 1024, kEventStreams);
    for (const auto& [name, side] : {std::pair{"TCP ", f.tcp}, std::pair{"QUIC", f.quic}}) {
      fmt::print(
          "  {}              {} requests = {:.0f} requests/s, {:.1f} MiB/s; latency p50 {:.3f} ms, "
          "p99 "
          "{:.3f} ms, max {:.3f} ms; error answers {}, lost connections {}\n",
          name, side.requests, rate(static_cast<double>(side.requests)),
          mib(rate(static_cast<double>(side.bytes))), side.p50 / 1000.0, side.p99 / 1000.0,
          side.max / 1000.0, side.errors, side.lost);
    }
    fmt::print("  readers           {} did not end in time\n", f.unfinished);
    fmt::print("  event streams     {} open: {}; events received under load: {}\n", kEventStreams,
               f.streams_open ? "all" : "NOT all", f.events);
    fmt::print(
        "  folder            {} clips added under load; the library holds {} parts after it ({})\n",
        added.load(), parts_after, ready_after ? "all probed" : "some not yet probed");
    fmt::print("  shutdown          {:.2f} s, {}; \"bye\" on {} of {} streams\n", stop_seconds,
               !stopped               ? "did not finish"
               : stopped->has_value() ? "clean"
                                      : stopped->error().message(),
               byes, kEventStreams);
    fmt::print("  backend RSS       start {:.1f} MiB, peak {:.1f} MiB, end {:.1f} MiB\n", rss_start,
               rss_peak.load(), rss_end);
    // The verdict takes in the client's counts, the streams and the shutdown. Memory growth and a
    // library not fully probed are printed but do not change the exit code.
    const bool clean = f.tcp.errors == 0 && f.tcp.lost == 0 && f.quic.errors == 0 &&
                       f.quic.lost == 0 && f.unfinished == 0 && f.streams_open &&
                       byes == kEventStreams && stopped && stopped->has_value();
    if (!clean)
      std::fprintf(stderr, "errors, lost connections or an unclean stop: see the figures above\n");
    code = clean ? 0 : 1;
  }
  return code;
}

// The numbers are written out here, so they must be changed together with the constants at the
// top.
constexpr std::string_view kHelp =
    "compose_load_bench [--seconds N] [--library-seconds N]\n"
    "  The whole composed backend under load on 127.0.0.1: 200 kept-alive TCP and 20 QUIC\n"
    "  connections reading media ranges and 50 event streams while clips keep arriving, then\n"
    "  the shutdown. --seconds (FERRUN_BENCH_SECONDS, 60): the load; --library-seconds\n"
    "  (FERRUN_BENCH_LIBRARY_SECONDS, 900): the longest wait for the library to be probed.\n";

}  // namespace

int main(int argc, char** argv) {
  // Answered before anything is forked or generated.
  if (ferrun_bench::help_asked(argc, argv, kHelp)) return 0;
  const auto load = seconds_option(argc, argv, "seconds", "FERRUN_BENCH_SECONDS", kDefaultLoad);
  const auto library_limit =
      seconds_option(argc, argv, "library-seconds", "FERRUN_BENCH_LIBRARY_SECONDS", kLibraryLimit);
  // The client side is made only after the fork: no thread exists yet when it happens.
  return ferrun_bench::run_with_client_child(
      client_main, [&load, &library_limit](int to_client, int from_client, pid_t child) {
        // Load time and library limit have the same type, so the compiler would not notice if they
        // were swapped.
        return server_main(to_client, from_client, child, load, library_limit);
      });
}
