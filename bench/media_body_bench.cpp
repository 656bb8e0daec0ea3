// Serving a 1 GiB MP4 over loopback to curl through the server's real TCP serving and
// media route, as it is and with its header patched while sent, beside nginx serving the
// same file to the same client in the same run. The file is read once first, so that
// both servers send from the page cache. Prints MB/s (10^6 bytes per second) of each
// run, the median per case and the ratio to nginx.
#include <fmt/format.h>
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
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/mp4/config.hpp"
#include "ferrun_core/mp4/plan_cache.hpp"
#include "ferrun_core/testing/box_builder.hpp"
#include "ferrun_core/testing/child_run.hpp"
#include "ferrun_server/testing/app_fixture.hpp"
#include "ferrun_server/testing/media_fixture.hpp"
#include "ferrun_server/testing/server_runtime.hpp"

extern char** environ;

namespace {

namespace mp4 = ferrun_core::mp4;
using namespace std::chrono_literals;

constexpr std::uint64_t kFileSize = 1ULL << 30;
constexpr int kRounds = 3;
constexpr int kServerThreads = 4;
constexpr const char* kCurlLimit = "120";  // seconds per transfer

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ferrun-body-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// ftyp, a movie box with one avc3 video track (which the plan rewrites to avc1), and media
// data of pseudo-random bytes up to 1 GiB in all.
void write_movie(const std::filesystem::path& path) {
  using namespace mp4::test;
  const Bytes head = cat(
      {ftyp(),
       moov({video_track({visual_entry("avc3", {avcc({Bytes{0x67, 0x64}}, {Bytes{0x68}})})})})});
  const std::uint64_t mdat_size = kFileSize - head.size();
  const Bytes mdat_head = cat({be32(1), text("mdat"), be64(mdat_size)});
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  out.write(reinterpret_cast<const char*>(mdat_head.data()),
            static_cast<std::streamsize>(mdat_head.size()));
  std::vector<std::uint64_t> block(1 << 20);  // 8 MiB
  std::mt19937_64 random(42);
  std::uint64_t left = mdat_size - mdat_head.size();
  while (left > 0) {
    for (auto& word : block) word = random();
    const auto n = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

bool planned_patched(const std::filesystem::path& movie) {
  ferrun_core::fs::RealFileSystem real;
  auto file = real.open_random_access(movie);
  if (!file) return false;
  const auto plan = mp4::mp4_plan_file(**file, mp4::kMp4Limits);
  return plan && plan->kind == ferrun_core::PlanKind::Patched;
}

std::uint16_t free_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

bool port_accepts(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// nginx in the foreground as one process, serving `root` on 127.0.0.1 with its usual
// static-file settings; stopped when this goes.
class Nginx {
 public:
  Nginx(const std::string& program, const std::filesystem::path& dir,
        const std::filesystem::path& root)
      : port_(free_loopback_port()) {
    std::filesystem::create_directories(dir / "logs");
    const auto conf = dir / "nginx.conf";
    std::ofstream(conf) << fmt::format(
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid {0}/nginx.pid;\n"
        "error_log {0}/logs/error.log;\nevents {{ worker_connections 64; }}\n"
        "http {{\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_timeout 65;\n"
        "  types {{ video/mp4 mp4; }}\n  client_body_temp_path {0}/body;\n"
        "  server {{\n    listen 127.0.0.1:{1};\n    root {2};\n  }}\n}}\n",
        dir.string(), port_, root.string());
    std::vector<std::string> args{
        program, "-p", dir.string(), "-c", conf.string(), "-e", (dir / "logs/error.log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!port_accepts(port_) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    ready_ = port_accepts(port_);
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

struct Transfer {
  bool ok = false;
  double mb_per_s = 0;
  std::string note;
};

// One curl download to /dev/null; a failure, a wrong status or a short body is not a figure.
Transfer curl_download(const std::string& url, const std::optional<std::string>& range,
                       std::uint64_t expected_bytes) {
  std::vector<std::string> argv{
      "curl",       "-sS",      "-o", "/dev/null",
      "--max-time", kCurlLimit, "-w", "%{http_code} %{size_download} %{time_total}"};
  if (range) {
    argv.push_back("-r");
    argv.push_back(*range);
  }
  argv.push_back(url);
  const auto run = ferrun_core::test::run_child(argv);
  Transfer t;
  unsigned status = 0;
  double bytes = 0;
  double seconds = 0;
  if (run.exit_code != 0 ||
      std::sscanf(run.out.c_str(), "%u %lf %lf", &status, &bytes, &seconds) != 3) {
    t.note = "curl failed: " + run.err;
    return t;
  }
  if (status != (range ? 206u : 200u) || bytes != static_cast<double>(expected_bytes) ||
      seconds <= 0) {
    t.note = fmt::format("status {} with {} bytes", status, bytes);
    return t;
  }
  t.ok = true;
  t.mb_per_s = bytes / seconds / 1e6;
  return t;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  TempDir dir;
  const auto lib = dir.path() / "lib";
  std::filesystem::create_directories(lib);
  const auto movie = lib / "movie.mp4";
  write_movie(movie);

  if (!planned_patched(movie)) {
    std::fprintf(stderr, "the benchmark file was not planned as patched\n");
    return 1;
  }

  ferrun_server::testing::AppFixture app;
  auto state = app.make_state();
  state->fs = std::make_shared<ferrun_core::fs::RealFileSystem>();
  state->plan_cache = mp4::mp4_plan_cache_new();
  app.roots->send(std::make_shared<const ferrun_core::AllowedRoots>(
      ferrun_core::AllowedRoots{{lib}, dir.path() / "cache"}));
  const auto snapshot = ferrun_server::testing::one_file_snapshot(
      movie, {ferrun_core::ServingMode::Direct, ferrun_core::ServingMode::Patched});
  ferrun_server::testing::ServerRuntime server(
      ferrun_server::serve::ServeContext{
          ferrun_server::testing::fixed_media_router(state, snapshot), app.registry,
          app.settings->subscribe()},
      *app.settings->borrow(), kServerThreads);
  const std::string ours = "http://127.0.0.1:" + std::to_string(server.port());

  std::optional<Nginx> nginx;
#ifdef FERRUN_NGINX
  nginx.emplace(FERRUN_NGINX, dir.path() / "nginx", lib);
  if (!nginx->ready()) {
    std::fprintf(stderr, "nginx did not start; see %s\n",
                 (dir.path() / "nginx/logs/error.log").c_str());
    nginx.reset();
  }
#endif

  struct Case {
    std::string name;
    std::string url;
  };
  std::vector<Case> cases;
  if (nginx)
    cases.push_back({"nginx", "http://127.0.0.1:" + std::to_string(nginx->port()) + "/movie.mp4"});
  cases.push_back({"ours, as stored", ours + ferrun_server::testing::media_target(0)});
  cases.push_back({"ours, patched", ours + ferrun_server::testing::media_target(1)});

  struct Shape {
    std::string name;
    std::optional<std::string> range;
    std::uint64_t bytes;
  };
  const std::vector<Shape> shapes{
      {"whole file (200)", std::nullopt, kFileSize},
      {"range 0-536870911 (206)", "0-536870911", kFileSize / 2},
      {"range 268435456- (206)", "268435456-", kFileSize - kFileSize / 4},
  };

  // Into the page cache before anything is timed.
  (void)curl_download(cases.back().url, std::nullopt, kFileSize);

  bool ok = true;
  fmt::print("1 GiB MP4 over 127.0.0.1 to curl; ours with {} runtime threads{}\n", kServerThreads,
             nginx ? ", nginx-light (sendfile on) beside it" : "; nginx not found, ours alone");
  for (const auto& shape : shapes) {
    fmt::print("  {}\n", shape.name);
    std::vector<std::vector<double>> figures(cases.size());
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t c = 0; c < cases.size(); ++c) {
        const auto t = curl_download(cases[c].url, shape.range, shape.bytes);
        if (!t.ok) {
          std::fprintf(stderr, "%s, %s: %s\n", cases[c].name.c_str(), shape.name.c_str(),
                       t.note.c_str());
          ok = false;
          continue;
        }
        figures[c].push_back(t.mb_per_s);
      }
    }
    const double reference = nginx ? median(figures[0]) : 0;
    for (std::size_t c = 0; c < cases.size(); ++c) {
      std::string runs;
      for (double f : figures[c]) runs += fmt::format(" {:7.0f}", f);
      const double m = median(figures[c]);
      fmt::print("    {:16} median {:7.0f} MB/s   runs:{}{}\n", cases[c].name, m, runs,
                 nginx && c != 0 && reference > 0
                     ? fmt::format("   ratio to nginx {:.2f}", m / reference)
                     : "");
    }
  }
  fmt::print("goal: ours >= 0.9 x nginx\n");
  state->shutdown.trigger();
  server.stop_and_wait();
  server.finish();
  return ok ? 0 : 1;
}
