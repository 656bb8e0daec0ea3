// The reference web server the serving benchmarks run beside ours in the same run:
// nginx-light in the foreground, its master and `workers` worker processes, on a free
// port of 127.0.0.1, with a configuration written into a temporary folder of the bench's.
#pragma once

#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

extern char** environ;

namespace ferrun_bench {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ferrun-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(pattern);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::uint16_t free_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

inline bool port_accepts(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// `server` is the body of the configuration's server block after its listen line, for
// example "root /srv;" or "location / { return 204; }". Stopped when this goes.
class Nginx {
 public:
  Nginx(const std::string& program, const std::filesystem::path& dir, const std::string& server,
        int workers = 1)
      : port_(free_loopback_port()) {
    std::filesystem::create_directories(dir / "logs");
    const auto conf = dir / "nginx.conf";
    std::ofstream(conf) << fmt::format(
        "daemon off;\nmaster_process {3};\nworker_processes {4};\n{5}pid {0}/nginx.pid;\n"
        "error_log {0}/logs/error.log;\nevents {{ worker_connections 1024; }}\n"
        "http {{\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_timeout 65;\n"
        "  keepalive_requests 1000000;\n  types {{ video/mp4 mp4; }}\n"
        "  client_body_temp_path {0}/body;\n"
        "  server {{\n    listen 127.0.0.1:{1};\n    {2}\n  }}\n}}\n",
        dir.string(), port_, server, workers > 1 ? "on" : "off", workers,
        // Workers of a master started as root would drop to "nobody", who cannot read the
        // bench's private temporary folder.
        ::geteuid() == 0 ? "user root;\n" : "");
    std::vector<std::string> args{
        program, "-p", dir.string(), "-c", conf.string(), "-e", (dir / "logs/error.log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!port_accepts(port_) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ready_ = port_accepts(port_);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  ~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);  // a master passes it on to its workers
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  // The master (with one worker, the only process).
  pid_t pid() const { return pid_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Starts nginx into `slot`; leaves it empty, saying why, when nginx does not come up.
inline void start_nginx(std::optional<Nginx>& slot, const std::string& program,
                        const std::filesystem::path& dir, const std::string& server,
                        int workers = 1) {
  slot.emplace(program, dir, server, workers);
  if (slot->ready()) return;
  std::fprintf(stderr, "nginx did not start; see %s\n", (dir / "logs/error.log").c_str());
  slot.reset();
}

// The processors this process may run on (what `taskset` left it): the runtime threads of
// ours and the workers of nginx are sized by it, so that both get the same processors.
inline int usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace ferrun_bench
