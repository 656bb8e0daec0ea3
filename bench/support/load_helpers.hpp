// What the load benchmarks share: lines over the pipes between the server process and its
// client child, polling with a limit, counting event lines in a stream read piecemeal, and
// the process's resident memory and CPU time, the open-file limit, and the fork that starts
// the client child.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bench/support/resident.hpp"

namespace ferrun_bench {

// Forks the client child, joined to this process by two pipes, and runs each side:
// `client(from_server, to_server)` in the child (which dies with its parent), then
// `server(to_client, from_client, child)` here. Fork before any thread exists.
template <class Client, class Server>
int run_with_client_child(Client&& client, Server&& server) {
  int down[2];
  int up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return 2;
  const pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(down[1]);
    ::close(up[0]);
    ::_exit(client(down[0], up[1]));
  }
  ::close(down[0]);
  ::close(up[1]);
  return server(down[1], up[0], child);
}

template <class Pred>
bool wait_until(Pred done, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline void write_line(int fd, const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

inline std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Counts `needle` in `text` and drops what was counted, keeping a tail that may hold the
// start of a needle the next read completes.
inline int take_count(std::string& text, std::string_view needle) {
  int count = 0;
  std::size_t at = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, at)) {
    ++count;
    at = pos + needle.size();
  }
  const std::size_t keep = needle.size() - 1;
  text.erase(0, std::max(at, text.size() > keep ? text.size() - keep : 0));
  return count;
}

inline double rss_mib() {
  return resident_mib();
}

// User and system CPU time of the whole process so far.
inline double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(usage.ru_utime) + sec(usage.ru_stime);
}

// Raises the soft limit of open files to the hard one; returns the soft limit now in force.
inline std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
    (void)::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

struct TimedAnswer {
  boost::beast::http::response<boost::beast::http::string_body> response;
  std::uint32_t latency_us = 0;
};

// One request written whole and its answer read on a kept-alive connection; none when
// either failed (the connection is lost).
inline boost::asio::awaitable<std::optional<TimedAnswer>> timed_exchange(
    boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
    const std::string& request) {
  namespace asio = boost::asio;
  const auto start = std::chrono::steady_clock::now();
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request),
                                              asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return std::nullopt;
  TimedAnswer answer;
  auto [rec, rn] = co_await boost::beast::http::async_read(socket, buffer, answer.response,
                                                           asio::as_tuple(asio::use_awaitable));
  (void)rn;
  if (rec) co_return std::nullopt;
  answer.latency_us =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  co_return answer;
}

}  // namespace ferrun_bench
