// Two attacks on the descriptors and the body budget of the real program: `ferrun_cli
// serve` on 127.0.0.1 with Bonjour off and the demo clips, run under `prlimit --nofile`.
//   descriptors: attacker processes open idle TCP connections (20,000 unless given) from
//     many loopback addresses, each below the per-address bound, and open a new one for
//     every one the server closes, for a bounded time; meanwhile a client from 127.0.0.1
//     asks `GET /v1/library` 20 times, each on a new connection given 1 s, 250 ms apart.
//   bodies: 16 connections from 127.0.0.2 announce a progress body at the size limit and
//     send nothing, 16 from 127.0.0.3 send all but a little of theirs and stall; meanwhile
//     `PUT /v1/items/<id>/progress` from 127.0.0.1, 5 times.
// Prints, for each, the server's resident memory before, at its peak and after, and what
// the legitimate client got. The attackers run in processes of their own, so that the
// memory read is the server's alone.
//
//   connection_bounds_bench [--nofile N] [--connections N] [--seconds N] [--program PATH]
//       (4096 descriptors for the server, 20,000 connections, 30 s of descriptor attack,
//       the ferrun_cli of this build; another build's program gives figures to compare)
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/help.hpp"
#include "bench/support/load_helpers.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_server/http/message.hpp"

// Starts the server program as a child, waits until its library lists a part, then puts the two
// loads on it one after the other and prints the figures of each. The server's pid and port go to
// both loads, and the part found at the start names the item that the progress requests write to.
// Both loads use the same helpers: a socket bound to a chosen loopback address, a timed request
// read to its close, and a thread that samples resident memory. The children of the descriptor
// load report over pipes, one line once their connections are open and one at the end. The
// server's log is read last, before its directory is removed.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ferrun_bench::read_line;
using ferrun_bench::write_line;

constexpr int kAttackers = 4;
// With the defaults each of the 4 processes opens 5,000 connections, which makes 25 source
// addresses per process.
constexpr int kPerAddress = 200;  // below the server's bound per address
constexpr int kTries = 20;
// Twenty tries of up to 1 s with this pause take about 25 s at worst, which is below the default
// hold of 30 s.
constexpr auto kTryEvery = 250ms;
// Serves both as the time limit of each library request and as the threshold for counting its
// answer as in time.
constexpr auto kAnswerGoal = 1s;
constexpr auto kRampLimit = 15s;  // connections not opened by then count as failed
constexpr int kWithheldBodies = 16;
constexpr int kStalledBodies = 16;
constexpr int kPuts = 5;

const char* const kHelp =
    "connection_bounds_bench [--nofile N] [--connections N] [--seconds N] [--program PATH]\n"
    "  Runs ferrun_cli serve (127.0.0.1, Bonjour off, demo clips) under prlimit --nofile=N\n"
    "  (4096) and attacks it: N idle TCP connections (20000) from many loopback addresses,\n"
    "  renewed as the server closes them, for N seconds (30), while GET /v1/library is asked\n"
    "  20 times (each given 1 s); then stalled progress bodies while PUT progress is asked 5 "
    "times. Prints the\n"
    "  server's resident memory before, at its peak and after, and the client's results.\n"
    "  --program runs another ferrun_cli (another build's) instead of this build's.\n";

// ---- the server ----

struct Server {
  // prlimit replaces itself with the program it is given, so this pid is the server's own and can
  // be used for memory readings and signals.
  pid_t pid = -1;
  std::uint16_t port = 0;
  // Read end of the server's standard output. It stays open while the server runs, since writes to
  // a pipe without a reader fail.
  int out = -1;
};

// Returns once the server has printed its TCP address. On success the caller owns the process and
// the pipe end in the result.
std::optional<Server> start_server(const std::filesystem::path& dir, int nofile,
                                   const std::string& program) {
  ferrun_core::settings::Settings settings;
  settings.network.advertise_bonjour = false;
  std::filesystem::create_directories(dir / "data/config");
  // The temporary stream is closed at the end of this statement, so the settings are on disk
  // before the server is spawned.
  std::ofstream(dir / "data/config/settings.json")
      << ferrun_core::settings::settings_to_json(settings).value();
  int pipe_fds[2];
  // Both ends close on exec. The copy made on descriptor 1 by the dup2 action does not carry that
  // flag, so the server keeps only its standard output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  const auto log = (dir / "server.log").string();
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Soft and hard limit are the same, so an unprivileged server cannot raise its soft limit above
  // the number under test.
  const std::string limit = fmt::format("--nofile={}:{}", nofile, nofile);
  const std::string demo = (dir / "demo").string();
  const std::string data = (dir / "data").string();
  // Port 0 lets the kernel pick a free port; the number is read back from the server's output
  // below.
  std::vector<std::string> words{"prlimit",  limit,        "--", program,  "serve", "--demo-folder",
                                 demo,       "--data-dir", data, "--port", "0",     "--bind",
                                 "127.0.0.1"};
  // The pointers refer into the strings of words, which must stay unchanged until the spawn call
  // has returned.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  Server server;
  const int spawned =
      ::posix_spawnp(&server.pid, "prlimit", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) return std::nullopt;
  server.out = pipe_fds[0];
  // Looks at ten lines at most and stops at the first empty one. Without an address line by then,
  // the child is killed and the start counts as failed.
  for (int i = 0; i < 10; ++i) {
    const auto line = read_line(server.out);
    if (line.starts_with("tcp  127.0.0.1:")) {
      server.port = static_cast<std::uint16_t>(std::stoul(line.substr(line.rfind(':') + 1)));
      return server;
    }
    if (line.empty()) break;
  }
  ::kill(server.pid, SIGKILL);
  return std::nullopt;
}

// The highest resident size seen since the last reset, sampled every 20 ms.
class PeakWatch {
 public:
  explicit PeakWatch(pid_t pid)
      : thread_([this, pid] {
          while (!done_) {
            const double now = ferrun_bench::resident_mib(pid);
            double seen = peak_.load();
            // Only ever raises the peak. A failed exchange reloads seen, so the loop ends as soon
            // as the stored value is at least the new sample, even if reset ran in between.
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  // The thread sees the flag after its current sample and sleep, so the join takes little more
  // than 20 ms.
  ~PeakWatch() {
    done_ = true;
    thread_.join();
  }
  // Callers pass the reading taken before the load, so that the peak starts from that baseline.
  void reset(double from) { peak_ = from; }
  double peak() const { return peak_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<double> peak_{0};
  // Declared last because members are initialised in this order: the thread reads the flag and the
  // peak as soon as it starts.
  std::thread thread_;
};

// ---- a client socket from a chosen address ----

int connect_from(const std::string& source, std::uint16_t port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500,000 us. On Linux
  // the send timeout also bounds connect.
  timeval tv{.tv_sec = static_cast<time_t>(limit.count() / 1000),
             .tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  // The socket is connected and belongs to the caller, who must close it.
  return fd;
}

// Counts the entries of the process's fd directory in /proc. An error ends the count, so a process
// that cannot be read gives 0.
std::size_t descriptors_of(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

struct Answer {
  // Set only when the server closes the connection, or the read fails, after a status line has
  // arrived.
  int status = 0;  // 0: none within the limit
  // Includes the time to connect, and is filled in for failed requests too.
  double ms = 0;
  std::string body;
};

// One request with "Connection: close" on a new connection, read to the close.
Answer exchange(const std::string& source, std::uint16_t port, const std::string& request,
                std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  Answer answer;
  const int fd = connect_from(source, port, limit);
  if (fd >= 0) {
    std::string got;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[65536];
      for (;;) {
        // The limit runs from before the connect, so each wait gets only what is left: with 1000
        // ms and 300 ms used, poll waits 700 ms at most.
        const auto left =
            limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        pollfd p{fd, POLLIN, 0};
        if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          // In "HTTP/1.1 200 OK" the code starts at offset 9, and atoi stops at the space after
          // it.
          if (got.starts_with("HTTP/1.1 ")) answer.status = std::atoi(got.c_str() + 9);
          break;
        }
        got.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    const auto head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) answer.body = got.substr(head_end + 4);
  }
  answer.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return answer;
}

std::string request(const std::string& method, const std::string& target,
                    const std::string& body = {}) {
  // exchange reads until the server closes, so the request has to ask for the close; a connection
  // kept alive would run into the time limit.
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty()) r += "Content-Type: application/json\r\n";
  if (method == "PUT") r += fmt::format("Content-Length: {}\r\n", body.size());
  return r + "\r\n" + body;
}

struct Part {
  std::string item_id;
  std::string part_id;
};

// Asks for the library until some item has a part, for about two minutes. Failed requests, and
// listings without items or parts, lead to another try 250 ms later.
std::optional<Part> await_part(std::uint16_t port) {
  const auto until = Clock::now() + 120s;
  while (Clock::now() < until) {
    const auto listing = exchange("127.0.0.1", port, request("GET", "/v1/library"), 5000ms);
    if (listing.status == 200) {
      const auto doc = nlohmann::json::parse(listing.body, nullptr, false);
      for (const auto& item : doc.value("items", nlohmann::json::array())) {
        for (const auto& part : item.value("parts", nlohmann::json::array())) {
          return Part{item["id"].get<std::string>(), part["id"].get<std::string>()};
        }
      }
    }
    std::this_thread::sleep_for(250ms);
  }
  return std::nullopt;
}

// ---- the descriptor attack, in child processes ----

std::string attack_source(int attacker, int i) {
  return fmt::format("127.1.{}.{}", attacker + 1, 1 + i / kPerAddress);
}

// Body of one forked child: opens its share of connections, reports, holds and renews them, and
// reports again. It leaves through _exit, so that the child runs none of the exit handlers or
// destructors copied from the parent.
[[noreturn]] void attack_descriptors(int attacker, int count, std::uint16_t port,
                                     std::chrono::seconds hold, int report) {
  ferrun_bench::raise_open_file_limit();
  std::vector<pollfd> fds;
  std::vector<int> index;  // which source each held connection uses
  int failed = 0;
  const auto ramp_until = Clock::now() + kRampLimit;
  for (int i = 0; i < count; ++i) {
    if (Clock::now() > ramp_until) {
      // Counts the connections not tried as failed: stopping at 4,200 of 5,000 adds 800.
      failed += count - i;
      break;
    }
    const int fd = connect_from(attack_source(attacker, i), port, 1000ms);
    if (fd < 0) {
      ++failed;
      continue;
    }
    // POLLRDHUP reports that the server has closed its side, without a read being needed.
    fds.push_back({fd, POLLIN | POLLRDHUP, 0});
    index.push_back(i);
  }
  // Sent before the hold begins, because the parent waits for this line from each child before it
  // starts its requests.
  write_line(report, fmt::format("{} {}", fds.size(), failed));
  const auto until = Clock::now() + hold;
  long renewed = 0;
  long closed = 0;
  while (Clock::now() < until) {
    // The 50 ms timeout lets the loop check its end time even when no connection changes.
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      // These connections have sent nothing, so any event on one, even data to read, is taken as
      // the server ending it.
      if (fds[k].revents == 0) continue;
      ::close(fds[k].fd);
      ++closed;
      // Reuses the source address of the connection just closed, so that an address never holds
      // more than its 200.
      const int fd = connect_from(attack_source(attacker, index[k]), port, 1000ms);
      if (fd >= 0) ++renewed;
      // After a failed reconnect the slot holds -1. poll skips negative descriptors and sets their
      // revents to 0, so the slot stays empty for the rest of the hold.
      fds[k] = {fd, static_cast<short>(fd >= 0 ? POLLIN | POLLRDHUP : 0), 0};
    }
  }
  write_line(report, fmt::format("{} {}", closed, renewed));
  ::_exit(0);
}

void descriptor_attack(const Server& server, int connections, std::chrono::seconds hold) {
  PeakWatch watch(server.pid);
  const double before = ferrun_bench::resident_mib(server.pid);
  watch.reset(before);
  std::vector<pid_t> children;
  std::vector<int> reports;
  for (int a = 0; a < kAttackers; ++a) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    // Empties the stdio buffers before the fork, so that the child gets no copy of output not yet
    // written.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      // Integer division drops a remainder: 10 connections give 2 to each of the 4 children. The
      // call does not return, so only the parent reaches the code below.
      attack_descriptors(a, connections / kAttackers, server.port, hold, p[1]);
    }
    ::close(p[1]);
    children.push_back(pid);
    reports.push_back(p[0]);
  }
  long opened = 0;
  long failed = 0;
  // Blocks until each child has finished opening, so the ramped reading and the requests come
  // after all of them. A line that does not parse adds 0.
  for (const int r : reports) {
    long o = 0;
    long f = 0;
    std::sscanf(read_line(r).c_str(), "%ld %ld", &o, &f);
    opened += o;
    failed += f;
  }
  const double ramped = ferrun_bench::resident_mib(server.pid);
  std::vector<Answer> tries;
  std::vector<std::size_t> open;  // the server's descriptors before each try
  for (int i = 0; i < kTries; ++i) {
    open.push_back(descriptors_of(server.pid));
    tries.push_back(exchange("127.0.0.1", server.port, request("GET", "/v1/library"),
                             std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerGoal)));
    std::this_thread::sleep_for(kTryEvery);
  }
  long closed = 0;
  long renewed = 0;
  // The second line comes only after a child's hold, so this loop also waits for the load to end.
  for (const int r : reports) {
    long c = 0;
    long n = 0;
    std::sscanf(read_line(r).c_str(), "%ld %ld", &c, &n);
    closed += c;
    renewed += n;
    ::close(r);
  }
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
  const double peak = watch.peak();
  // The children have exited and their sockets are closed; this gives the server time to release
  // them before the last reading.
  std::this_thread::sleep_for(3s);
  const double after = ferrun_bench::resident_mib(server.pid);

  int within = 0;
  std::vector<double> ms;
  for (const auto& t : tries) {
    if (t.status == 200 && t.ms <= std::chrono::duration<double, std::milli>(kAnswerGoal).count())
      ++within;
    ms.push_back(t.ms);
  }
  // Sorted for the median and the maximum. With 20 tries the median is element 10, the upper of
  // the two middle ones, and tries without an answer count with the time they took.
  std::sort(ms.begin(), ms.end());
  fmt::print("descriptor attack: {} connections asked from {} processes ({} per address), {} s\n",
             connections, kAttackers, kPerAddress, hold.count());
  fmt::print("  opened at once {}, failed {}; closed by the server {}, opened again {}\n", opened,
             failed, closed, renewed);
  fmt::print("  resident MiB: before {:.1f}, ramped {:.1f}, peak {:.1f}, after {:.1f}\n", before,
             ramped, peak, after);
  fmt::print("  GET /v1/library from 127.0.0.1: {} of {} answered 200 within 1 s", within, kTries);
  // 0: no answer within the second.
  fmt::print(" (median {:.1f} ms, max {:.1f} ms)\n", ms[ms.size() / 2], ms.back());
  std::string statuses;
  for (std::size_t i = 0; i < tries.size(); ++i)
    statuses += fmt::format(" {} ({:.0f} ms, {} fds)", tries[i].status, tries[i].ms, open[i]);
  fmt::print("  tries (status, time, server's open descriptors before it):{}\n", statuses);
}

// ---- the body attack ----

void body_attack(const Server& server, const Part& part) {
  PeakWatch watch(server.pid);
  const double before = ferrun_bench::resident_mib(server.pid);
  watch.reset(before);
  const std::string target = "/v1/items/" + part.item_id + "/progress";
  // Builds the head alone, with whatever length is asked for, so that a body can be announced
  // without being sent.
  const auto announce = [&](std::uint64_t length) {
    return fmt::format(
        "PUT {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n",
        target, length);
  };
  constexpr std::uint64_t kLimit = ferrun_server::http::kRequestBodyLimit;
  // Sockets kept open until the peak is read. Failed connects are left out, so there may be fewer
  // than 32.
  std::vector<int> held;
  for (int i = 0; i < kWithheldBodies; ++i) {
    const int fd = connect_from("127.0.0.2", server.port, 1000ms);
    if (fd < 0) continue;
    const auto head = announce(kLimit);
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  // Spaces are valid JSON whitespace after the opening brace. With that brace, this text comes to
  // 1,023 bytes less than the announced length, so the body remains incomplete.
  const std::string most(kLimit - 1024, ' ');
  for (int i = 0; i < kStalledBodies; ++i) {
    const int fd = connect_from("127.0.0.3", server.port, 1000ms);
    if (fd < 0) continue;
    const auto head = announce(kLimit) + "{";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    (void)::send(fd, most.data(), most.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    held.push_back(fd);
  }
  // Lets the server take in what was sent before the first progress request is timed.
  std::this_thread::sleep_for(1s);
  const std::string progress =
      fmt::format(R"({{"position_sec":1.5,"finished":false,"part_ids":["{}"]}})", part.part_id);
  std::vector<Answer> puts;
  for (int i = 0; i < kPuts; ++i) {
    puts.push_back(exchange("127.0.0.1", server.port, request("PUT", target, progress), 5000ms));
    std::this_thread::sleep_for(500ms);
  }
  const double peak = watch.peak();
  // What the attack's own connections were answered so far (0: nothing yet).
  std::string attack_answers;
  // Reads without waiting. Nothing received, a closed connection and an error all print 0; the
  // buffer's last byte stays zero, so atoi has an end to stop at.
  for (const int fd : held) {
    char buf[64] = {};
    const auto n = ::recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
    attack_answers += fmt::format(" {}", n > 9 ? std::atoi(buf + 9) : 0);
  }
  for (const int fd : held) ::close(fd);
  std::this_thread::sleep_for(3s);
  const double after = ferrun_bench::resident_mib(server.pid);
  fmt::print(
      "body attack: {} bodies of {} bytes announced from 127.0.0.2 and withheld, {} sent but "
      "for 1 KiB from 127.0.0.3 and stalled\n",
      kWithheldBodies, kLimit, kStalledBodies);
  fmt::print("  resident MiB: before {:.1f}, peak {:.1f}, after {:.1f}\n", before, peak, after);
  fmt::print("  the attack's {} connections answered:{}\n", held.size(), attack_answers);
  std::string statuses;
  int ok = 0;
  for (const auto& p : puts) {
    statuses += fmt::format(" {} ({:.1f} ms)", p.status, p.ms);
    if (p.status == 200) ++ok;
  }
  fmt::print("  PUT progress from 127.0.0.1: {} of {} answered 200:{}\n", ok, kPuts, statuses);
  if (!puts.empty()) fmt::print("  first answer's body: {}\n", puts.front().body);
}

}  // namespace

int main(int argc, char** argv) {
  if (ferrun_bench::help_asked(argc, argv, kHelp)) return 0;
  const int nofile = ferrun_bench::int_option(argc, argv, "nofile", 4096);
  const int connections = ferrun_bench::int_option(argc, argv, "connections", 20'000);
  const auto seconds = std::chrono::seconds(ferrun_bench::int_option(argc, argv, "seconds", 30));
  // Done before any child is created, since children inherit the limit; the server's own is then
  // set by prlimit.
  ferrun_bench::raise_open_file_limit();
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("connection_bounds_bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string program =
      ferrun_bench::string_option(argc, argv, "program", FERRUN_CLI_PROGRAM);
  auto server = start_server(dir, nofile, program);
  if (!server) {
    fmt::print(stderr, "the server did not start (see {})\n", (dir / "server.log").string());
    return 1;
  }
  fmt::print("{} serve on 127.0.0.1:{} under prlimit --nofile={}\n", program, server->port, nofile);
  // Also puts the idle memory reading after the library has been filled.
  const auto part = await_part(server->port);
  if (!part) {
    fmt::print(stderr, "the library listed no part\n");
    ::kill(server->pid, SIGKILL);
    return 1;
  }
  fmt::print("idle resident MiB: {:.1f}\n", ferrun_bench::resident_mib(server->pid));
  descriptor_attack(*server, connections, seconds);
  body_attack(*server, *part);
  std::ifstream log(dir / "server.log");
  int accept_failures = 0;
  // The server's standard error goes to this file, so each matching line is one logged failure.
  for (std::string line; std::getline(log, line);) {
    if (line.find("TCP accept failed") != std::string::npos) ++accept_failures;
  }
  fmt::print("server log: {} accept failures\n", accept_failures);
  ::kill(server->pid, SIGINT);
  int status = 0;
  ::waitpid(server->pid, &status, 0);
  // Prints -1 when a signal ended the server instead of a normal exit.
  fmt::print("server exit: {}\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  // Reached only on a full run. The early returns leave the directory in place, so the log named
  // in the start failure message can still be read.
  std::filesystem::remove_all(dir);
  return 0;
}
