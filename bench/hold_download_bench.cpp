// Downloads that never read, against the real program: `ferrun_cli serve` is started on
// 127.0.0.1 with Bonjour off under prlimit, serving one large generated MP4; then N TCP
// downloads of it are opened with a small receive buffer and never read, while a
// legitimate client downloads the whole file; and, when qattack is given, one QUIC
// connection opens S streams of the file with a 16 KiB window and never reads them (the
// legitimate client downloads over TCP meanwhile). nginx (sendfile on, 127.0.0.1, one
// worker) takes the same TCP attack in the same run. Prints resident memory before, at
// its peak during the attack, and after the attackers left, for each.
//
//   hold_download_bench [--downloads N] [--streams S] [--conns C] [--hold SECONDS]
//                       [--mib SIZE] [--qattack PATH]
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/help.hpp"
#include "bench/support/nginx.hpp"
#include "bench/support/resident.hpp"
#include "bench/support/spawn.hpp"
#include "ferrun_core/settings/settings.hpp"

// Runs the phases strictly one after another, since each reads the resident memory of one process.
// The clip comes first because its exact size decides whether a download was whole; the server
// then has to list it before its media path is known. tcp_attack measures both servers the same
// way, with PeakWatch sampling on a thread of its own while the main thread opens, holds and
// closes the sockets. The first server is stopped before nginx starts, so the two do not compete.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::string_view kHelp =
    "hold_download_bench [--downloads N] [--streams S] [--conns C] [--hold SECONDS]\n"
    "                    [--mib SIZE] [--qattack PATH]\n"
    "Starts ferrun_cli serve on 127.0.0.1 (Bonjour off, under prlimit) with one generated\n"
    "MP4 of about SIZE MiB (default 256), opens N TCP downloads (default 100) that never\n"
    "read and holds them SECONDS (default 10) while another client downloads the file, and\n"
    "prints the server's resident memory before, at its peak and after; the same for nginx.\n"
    "With --qattack (the quic-go peer), also S (default 64) non-reading QUIC streams on each\n"
    "of C (default 1) connections, with a 16 KiB window.\n";

// Signals a child and reaps it, polling every 20 ms. False means that it outlived the 20 s and had
// to be killed. A pid of 0 or less is turned away first, because kill would take it as a process
// group or as every process it may signal.
bool stop(pid_t pid, int signal = SIGINT) {
  if (pid <= 0) return true;
  ::kill(pid, signal);
  const auto until = Clock::now() + 20s;
  int status = 0;
  // Zero means still running. The pid once reaped, or -1 on an error, ends the loop.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Returns a connected blocking socket that the caller must close, or -1. With receive_buffer at 0
// the system's own buffer sizing stays in force.
int connect_loopback(std::uint16_t port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect, because the window scale is agreed in the handshake. A small fixed buffer
  // fills soon, and the rest of the answer then has to wait on the server's side.
  if (receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  // A recv that gets nothing for 20 s fails, so a silent server ends the read loops instead of
  // hanging the bench.
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One send call is enough for these short requests on a blocking socket; a partial send counts as
// failure. MSG_NOSIGNAL turns a connection closed by the peer into an error instead of a SIGPIPE
// that would end the bench.
bool send_all(int fd, std::string_view bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// With close set, the end of the connection marks the end of the answer, so the readers need not
// parse a length. Without it the connection is persistent, as HTTP/1.1 has it by default.
std::string get_request(std::string_view target, bool close) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", target,
                     close ? "Connection: close\r\n" : "");
}

// A whole answer to a GET, read to the server's close; empty when none came.
std::string fetch(std::uint16_t port, std::string_view target) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string raw;
  if (send_all(fd, get_request(target, true))) {
    std::vector<char> chunk(1 << 20);
    for (;;) {
      const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      // Zero is the server's close, a negative value an error or the timeout. Either way what came
      // so far is returned, so an answer may be cut short.
      if (n <= 0) break;
      raw.append(chunk.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return raw;
}

// Bytes of the body of a whole download and how long it took.
struct Download {
  std::uint64_t body = 0;
  double seconds = 0;
  bool complete = false;
};

// Counts the body without keeping it. If connecting or sending fails, the result keeps its zeros,
// and callers test seconds before dividing by it. The time includes the connect and the wait for
// the first byte.
Download download(std::uint16_t port, std::string_view target, std::uint64_t size) {
  const auto start = Clock::now();
  const int fd = connect_loopback(port);
  Download d;
  if (fd < 0 || !send_all(fd, get_request(target, true))) {
    if (fd >= 0) ::close(fd);
    return d;
  }
  std::vector<char> chunk(1 << 20);
  std::uint64_t total = 0;
  std::string head;
  bool in_body = false;
  for (;;) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    if (in_body) {
      total += static_cast<std::uint64_t>(n);
      continue;
    }
    head.append(chunk.data(), static_cast<std::size_t>(n));
    // The headers are gathered and searched from the start each time, since the blank line may be
    // split between two reads. Whatever follows it in the same read is already body: with 1,000
    // bytes gathered and the blank line at 196, 800 are counted.
    if (const auto at = head.find("\r\n\r\n"); at != std::string::npos) {
      in_body = true;
      total += head.size() - at - 4;
    }
  }
  ::close(fd);
  d.body = total;
  d.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Judged by length alone: a connection that broke early, or an answer of another length, is not
  // complete.
  d.complete = total == size;
  return d;
}

// In MiB. The growth that matters is peak less before; after shows how much was given back.
struct Memory {
  double before = 0;
  double peak = 0;
  double after = 0;
};

// Samples `pid`'s resident memory until `done` is set; the largest seen.
class PeakWatch {
 public:
  explicit PeakWatch(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
  ~PeakWatch() { finish(); }
  // Can be called more than once: the destructor calls it again and finds nothing to join. The
  // join has to come before the read of peak_, which is a plain double written by the thread.
  double finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  // A spike shorter than the 20 ms between samples can be missed, and finish may wait that long
  // for the loop to see the flag.
  void run() {
    while (!done_) {
      peak_ = std::max(peak_, ferrun_bench::resident_mib(pid_));
      std::this_thread::sleep_for(20ms);
    }
  }
  pid_t pid_;
  std::atomic<bool> done_{false};
  double peak_ = 0;
  // Declared last so that it is constructed last: the thread reads done_ and writes peak_ at once,
  // and both must exist by then.
  std::thread thread_;
};

// N downloads that read their status line and nothing more, held for `hold`, while a
// legitimate client downloads the whole file.
Memory tcp_attack(pid_t pid, std::uint16_t port, std::string_view target, int downloads,
                  std::chrono::seconds hold, std::uint64_t size, Download& legitimate,
                  int& answered) {
  Memory m;
  // Taken before the first connection, so that the sockets' own cost counts as growth.
  m.before = ferrun_bench::resident_mib(pid);
  PeakWatch watch(pid);
  std::vector<int> fds;
  answered = 0;
  for (int i = 0; i < downloads; ++i) {
    const int fd = connect_loopback(port, 4096);
    // A connection that fails is left out, and shows only as answered being lower than downloads.
    if (fd < 0) continue;
    fds.push_back(fd);
    if (!send_all(fd, get_request(target, false))) continue;
  }
  // Runs after all the requests are out, so the downloads are pending together. "HTTP/1.1 200" is
  // exactly 12 characters, and MSG_WAITALL keeps a short first read from being taken for a
  // failure.
  for (const int fd : fds) {
    char status[12];
    if (::recv(fd, status, sizeof status, MSG_WAITALL) == sizeof status &&
        std::string_view(status, sizeof status) == "HTTP/1.1 200")
      ++answered;
  }
  // Fixed before the legitimate download, so that its time is part of the hold: with 10 s and a
  // download of 4 s, 6 s are slept. A download longer than the hold leaves nothing to sleep.
  const auto until = Clock::now() + hold;
  legitimate = download(port, target, size);
  std::this_thread::sleep_until(until);
  // Read while the sockets are still open; the closing and the 3 s that let the server release its
  // memory belong to the after value.
  m.peak = watch.finish();
  for (const int fd : fds) ::close(fd);
  std::this_thread::sleep_for(3s);
  m.after = ferrun_bench::resident_mib(pid);
  return m;
}

void print_memory(std::string_view who, const Memory& m) {
  std::printf("  %-34s before %7.1f MiB  peak %7.1f MiB (+%6.1f)  after %7.1f MiB\n",
              std::string(who).c_str(), m.before, m.peak, m.peak - m.before, m.after);
}

// A real H.264 MP4 of about `mib` MiB, made once per build folder.
std::optional<fs::path> make_clip(int mib) {
  const fs::path dir = fs::path(FERRUN_TEST_BUILD_DIR) / "hold_download_clips";
  fs::create_directories(dir);
  // The size is in the name, so another --mib makes another clip instead of reusing this one. 256
  // gives 256 * 10 / 3 = 853 frames; sizes up to 9 get the minimum of 30.
  const fs::path clip = dir / fmt::format("noise_high_{}mib.mp4", mib);
  if (fs::exists(clip)) return clip;
  // Noise at the finest quantiser barely compresses: about 0.3 MiB a frame at this size.
  const int frames = std::max(30, mib * 10 / 3);
  const fs::path partial = dir / "making.mp4";
  const auto log = dir / "ffmpeg.log";
  const pid_t pid = ferrun_bench::spawn_logged({"ffmpeg",
                                                "-v",
                                                "error",
                                                "-y",
                                                "-f",
                                                "lavfi",
                                                "-i",
                                                "nullsrc=s=640x360:r=30,geq=random(1)*255:128:128",
                                                "-frames:v",
                                                std::to_string(frames),
                                                "-c:v",
                                                "libx264",
                                                "-preset",
                                                "ultrafast",
                                                "-qp",
                                                "0",
                                                "-pix_fmt",
                                                "yuv420p",
                                                "-movflags",
                                                "+faststart",
                                                partial.string()},
                                               log);
  int status = 0;
  // Covers a failed spawn, a failed wait, an ffmpeg ended by a signal and one that exited with an
  // error.
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the clip; see %s\n", log.c_str());
    return std::nullopt;
  }
  // Only a finished file gets the final name. An interrupted run leaves making.mp4, which -y
  // overwrites next time, and never a broken clip that the exists check would accept.
  fs::rename(partial, clip);
  return clip;
}

// The media path of the first playable part, once the library lists one.
std::optional<std::string> await_media(std::uint16_t port) {
  // Also serves as the wait for the server to come up: while it refuses connections, fetch returns
  // an empty string, the status check fails and the loop tries again after 250 ms.
  const auto until = Clock::now() + 120s;
  while (Clock::now() < until) {
    const auto raw = fetch(port, "/v1/library");
    const auto at = raw.find("\r\n\r\n");
    if (raw.starts_with("HTTP/1.1 200") && at != std::string::npos) {
      const auto doc = nlohmann::json::parse(raw.substr(at + 4), nullptr, false);
      for (const auto& item : doc.value("items", nlohmann::json::array())) {
        for (const auto& part : item.value("parts", nlohmann::json::array())) {
          const auto& playable = part["playable"];
          // A part whose playable is not an object gets an empty mode and is passed over, as is
          // one with a mode other than the two accepted here.
          const auto mode = playable.is_object() ? playable.value("mode", "") : "";
          if (mode == "direct" || mode == "patched") return part["media_path"].get<std::string>();
        }
      }
    }
    std::this_thread::sleep_for(250ms);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (ferrun_bench::help_asked(argc, argv, kHelp)) return 0;
  const int downloads = ferrun_bench::int_option(argc, argv, "downloads", 100);
  const int streams = ferrun_bench::int_option(argc, argv, "streams", 64);
  const int conns = ferrun_bench::int_option(argc, argv, "conns", 1);
  const auto hold = std::chrono::seconds(ferrun_bench::int_option(argc, argv, "hold", 10));
  const int mib = ferrun_bench::int_option(argc, argv, "mib", 256);
  const std::string qattack = ferrun_bench::string_option(argc, argv, "qattack");

  const auto clip = make_clip(mib);
  if (!clip) return 1;
  // The real size, not --mib, which the clip only approximates; download compares against it to
  // the byte.
  const std::uint64_t size = fs::file_size(*clip);
  ferrun_bench::TempDir tmp;
  const fs::path library = tmp.path() / "library";
  fs::create_directories(library);
  // A hard link costs no space but cannot cross file systems, and the temporary folder may be on
  // another one than the build folder. The error code keeps that from throwing, and a copy is made
  // instead.
  std::error_code linked;
  fs::create_hard_link(*clip, library / "noise.mp4", linked);
  if (linked) fs::copy_file(*clip, library / "noise.mp4");
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data / "config");
  {
    ferrun_core::settings::Settings settings;
    settings.network.advertise_bonjour = false;
    // A clip of 853 frames at 30 a second lasts only about 28 s, and the smallest one second, so
    // no minimum length may apply.
    settings.library.hide_short_clips_under_sec = 0;
    // The stream is a temporary, closed at the end of this statement, so the settings are on disk
    // before the server starts.
    std::ofstream(data / "config/settings.json")
        << ferrun_core::settings::settings_to_json(settings).value();
  }
  const std::uint16_t port = ferrun_bench::free_loopback_port();
  // A memory attack runs with a ceiling, so that it cannot take the machine down.
  const pid_t server = ferrun_bench::spawn_logged(
      {"prlimit", "--as=17179869184", "--nofile=8192", "--", FERRUN_CLI, "serve", "--data-dir",
       data.string(), "--folder", library.string(), "--bind", "127.0.0.1", "--port",
       std::to_string(port)},
      tmp.path() / "server.log");
  // prlimit replaces itself with the command it is given, so this pid is the server's own, as the
  // memory readings and stop require. The ceiling on address space is 16 GiB.
  if (server <= 0) {
    std::fprintf(stderr, "the server could not be started\n");
    return 1;
  }
  const auto media = await_media(port);
  if (!media) {
    std::fprintf(stderr, "the library listed no playable part; the server said:\n");
    // Printed before returning, because the log lies in the temporary folder.
    std::ifstream log(tmp.path() / "server.log");
    std::fprintf(stderr, "%s\n", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
    stop(server);
    return 1;
  }
  std::this_thread::sleep_for(2s);  // the start's own work settles
  std::printf("hold_download_bench: %d non-reading TCP downloads of a %.0f MiB MP4, held %lld s\n",
              downloads, static_cast<double>(size) / (1 << 20),
              static_cast<long long>(hold.count()));

  Download legitimate;
  int answered = 0;
  const Memory ours = tcp_attack(server, port, *media, downloads, hold, size, legitimate, answered);
  print_memory("ferrun_cli serve, TCP", ours);
  std::printf("  %-34s %d of %d answered 200; legitimate download %s, %.0f MB/s\n", "", answered,
              downloads, legitimate.complete ? "whole" : "CUT SHORT",
              legitimate.seconds > 0
                  ? static_cast<double>(legitimate.body) / 1e6 / legitimate.seconds
                  : 0.0);

  if (!qattack.empty()) {
    Memory q;
    // Measured afresh: the server has been through the TCP attack, and what it kept from that must
    // not count as growth here.
    q.before = ferrun_bench::resident_mib(server);
    const auto peer_log = tmp.path() / "qattack.log";
    std::optional<Download> during;
    {
      PeakWatch watch(server);
      const pid_t peer = ferrun_bench::spawn_logged(
          {qattack, "-mode", "noread", "-conns", std::to_string(conns), "-streams",
           std::to_string(streams), "-hold", fmt::format("{}s", hold.count()), "-window", "16384",
           fmt::format("127.0.0.1:{}", port), *media},
          peer_log);
      // Gives the peer half the hold to open its streams, so that the download runs while they are
      // held: 5 s of the default 10.
      std::this_thread::sleep_for(hold / 2);
      during = download(port, *media, size);
      int status = 0;
      // Counted from the end of the download, so the peer has its whole hold and 30 s more to
      // finish and write its log.
      const auto until = Clock::now() + hold + 30s;
      // Without the check on peer, waitpid would take -1 as any child and could reap the server.
      while (peer > 0 && ::waitpid(peer, &status, WNOHANG) == 0 && Clock::now() < until)
        std::this_thread::sleep_for(50ms);
      if (peer > 0) stop(peer, SIGKILL);
      q.peak = watch.finish();
    }
    std::this_thread::sleep_for(3s);
    q.after = ferrun_bench::resident_mib(server);
    print_memory(fmt::format("ferrun_cli serve, QUIC {}x{} streams", conns, streams), q);
    std::printf(
        "  %-34s legitimate TCP download during it %s, %.0f MB/s\n", "",
        during->complete ? "whole" : "CUT SHORT",
        during->seconds > 0 ? static_cast<double>(during->body) / 1e6 / during->seconds : 0.0);
    // What the attacking peer says it got (streams opened, bytes received).
    std::ifstream said(peer_log);
    for (std::string line; std::getline(said, line);)
      std::printf("  %-34s qattack: %s\n", "", line.c_str());
  }
  // Also frees the machine's memory and processor for the nginx run.
  stop(server);

#ifdef FERRUN_NGINX
  {
    std::optional<ferrun_bench::Nginx> nginx;
    const auto root = tmp.path() / "nginx-root";
    fs::create_directories(root);
    fs::copy_file(*clip, root / "noise.mp4");
    ferrun_bench::start_nginx(nginx, FERRUN_NGINX, tmp.path() / "nginx",
                              fmt::format("root {};", root.string()));
    // Stays empty if nginx did not start; its rows are then left out and the results above still
    // stand.
    if (nginx) {
      Download ok;
      int nginx_answered = 0;
      const Memory theirs = tcp_attack(nginx->pid(), nginx->port(), "/noise.mp4", downloads, hold,
                                       size, ok, nginx_answered);
      print_memory("nginx (sendfile on), TCP", theirs);
      std::printf("  %-34s %d of %d answered 200; legitimate download %s, %.0f MB/s\n", "",
                  nginx_answered, downloads, ok.complete ? "whole" : "CUT SHORT",
                  ok.seconds > 0 ? static_cast<double>(ok.body) / 1e6 / ok.seconds : 0.0);
    }
  }
#endif
  // A download cut short does not change the exit code; it shows only in the printed rows.
  return 0;
}
