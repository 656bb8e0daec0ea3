// Resident memory of the whole console program at N titles: `ferrun_cli serve` on
// 127.0.0.1 with Bonjour off over a generated library (N hard links of one small clip, ten
// to a folder, each its own title), default settings otherwise (thumbnails and the VR check
// on). ffprobe is a stand-in that answers at once with the clip's real answer; ffmpeg is a
// stand-in too unless `--ffmpeg real` (then thumbnails are made, which takes minutes at
// 20,000). Prints the program's resident size (VmRSS, and Rss/Anonymous of smaps_rollup)
// once the intake is done (all titles listed as probed and the program idle), after a few
// gzip listings and after a few identity listings.
//
// Options: --titles N (20,000), --program PATH (another build's ferrun_cli), --ffmpeg
// stand-in|real, --listings N (requests of each form, 3), --limit-seconds N (600).
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/generated_library.hpp"
#include "bench/support/help.hpp"
#include "bench/support/http_client.hpp"
#include "bench/support/load_helpers.hpp"
#include "bench/support/resident.hpp"
#include "ferrun_core/json/value.hpp"
#include "ferrun_core/probe/parse.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHelp =
    "cli_resident_bench [--titles N] [--program PATH] [--ffmpeg stand-in|real] [--listings N]\n"
    "                   [--limit-seconds N]\n"
    "  Runs ferrun_cli serve (127.0.0.1, Bonjour off) over N generated titles with a stand-in\n"
    "  ffprobe and prints its resident memory once all are probed, after gzip listings and\n"
    "  after identity listings.\n";

// Runs `args` to the end with stdout into `out` (when given); its exit status.
int run_program(const std::vector<std::string>& args, const std::string& out = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!out.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Server {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

std::optional<Server> server_start(const std::filesystem::path& dir, const std::string& program,
                                   const std::filesystem::path& ffprobe,
                                   const std::filesystem::path& ffmpeg) {
  ferrun_core::settings::Settings settings;
  settings.network.advertise_bonjour = false;
  settings.tools.ffprobe_path = ffprobe;
  settings.tools.ffmpeg_path = ffmpeg;
  std::filesystem::create_directories(dir / "data/config");
  std::ofstream(dir / "data/config/settings.json")
      << ferrun_core::settings::settings_to_json(settings).value();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  const auto log = (dir / "server.log").string();
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string videos = (dir / "videos").string();
  const std::string data = (dir / "data").string();
  std::vector<std::string> words{program, "serve",  "--folder", videos,   "--data-dir",
                                 data,    "--port", "0",        "--bind", "127.0.0.1"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  Server server;
  const int spawned =
      ::posix_spawn(&server.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  for (int i = 0; i < 10; ++i) {
    const auto line = ferrun_bench::read_line(pipe_fds[0]);
    if (line.starts_with("tcp  127.0.0.1:")) {
      server.port = static_cast<std::uint16_t>(std::stoul(line.substr(line.rfind(':') + 1)));
      ::close(pipe_fds[0]);
      return server;
    }
    if (line.empty()) break;
  }
  ::close(pipe_fds[0]);
  ::kill(server.pid, SIGKILL);
  ::waitpid(server.pid, nullptr, 0);
  return std::nullopt;
}

// Rss and Anonymous of smaps_rollup, in MiB.
std::string rollup_of(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  double rss = 0;
  double anon = 0;
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Rss:")) rss = std::stod(line.substr(4)) / 1024.0;
    if (line.starts_with("Anonymous:")) anon = std::stod(line.substr(10)) / 1024.0;
  }
  return fmt::format("Rss {:.1f} MiB, anonymous {:.1f} MiB", rss, anon);
}

void print_resident(std::string_view when, pid_t pid) {
  fmt::print("  {:34} VmRSS {:6.1f} MiB ({})\n", when, ferrun_bench::resident_mib(pid),
             rollup_of(pid));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (ferrun_bench::help_asked(argc, argv, kHelp)) return 0;
  const int titles = ferrun_bench::int_option(argc, argv, "titles", 20'000);
  const std::string program = ferrun_bench::string_option(argc, argv, "program", FERRUN_CLI);
  const std::string ffmpeg_kind = ferrun_bench::string_option(argc, argv, "ffmpeg", "stand-in");
  const int listings = ferrun_bench::int_option(argc, argv, "listings", 3);
  const auto limit =
      std::chrono::seconds(ferrun_bench::int_option(argc, argv, "limit-seconds", 600));

  ferrun_core::testing::TempDir dir;
  const auto clip = dir / "clip.mp4";
  if (!ferrun_bench::long_clip_make(clip, dir / "ffmpeg.log")) {
    std::fprintf(stderr, "ffmpeg could not make the clip\n");
    return 1;
  }
  // The stand-in answers "-version" and, for anything else, the real answer for the clip.
  auto probe_args = ferrun_core::probe::ffprobe_args(clip);
  probe_args.insert(probe_args.begin(), "ffprobe");
  if (run_program(probe_args, (dir / "ffprobe.json").string()) != 0) {
    std::fprintf(stderr, "ffprobe could not read the clip\n");
    return 1;
  }
  std::filesystem::copy_file(FERRUN_STAND_IN, dir / "ffprobe");
  std::filesystem::path ffmpeg = "ffmpeg";
  if (ffmpeg_kind != "real") {
    // Thumbnail and VR-check jobs run it and fail: no picture comes out.
    ffmpeg = dir / "ffmpeg";
    std::filesystem::copy_file(FERRUN_STAND_IN, ffmpeg);
    std::filesystem::copy_file(dir / "ffprobe.json", dir / "ffmpeg.json");
  }
  ferrun_bench::library_generate(dir / "videos", clip, titles);

  fmt::print("{} serve over {} titles (stand-in ffprobe, {} ffmpeg)\n", program, titles,
             ffmpeg_kind == "real" ? "real" : "stand-in");
  const auto started = Clock::now();
  auto server = server_start(dir.path(), program, dir / "ffprobe", ffmpeg);
  if (!server) {
    std::fprintf(stderr, "the server did not start (see %s)\n", (dir / "server.log").c_str());
    return 1;
  }
  print_resident("started", server->pid);

  // Done: idle for five seconds in a row (under 2 % of a processor) after the intake's
  // work (a millisecond of processor time a title at least; files wait to settle first),
  // then every title listed with its video. The listing is asked only then: once asked,
  // bodies are built for every revision for a while, which is not what is measured here.
  bool done = false;
  double peak = 0;
  const double intake_cpu = 0.001 * titles;
  while (!done && Clock::now() - started < limit) {
    int quiet = 0;
    double before = ferrun_bench::cpu_seconds_of(server->pid);
    while ((quiet < 5 || before < intake_cpu) && Clock::now() - started < limit) {
      std::this_thread::sleep_for(1s);
      peak = std::max(peak, ferrun_bench::resident_mib(server->pid));
      const double now = ferrun_bench::cpu_seconds_of(server->pid);
      quiet = now - before < 0.02 ? quiet + 1 : 0;
      before = now;
    }
    if (quiet < 5) break;
    print_resident("idle", server->pid);
    ferrun_bench::BlockingClient client(server->port);
    const auto probed = ferrun_bench::probed_items(client.get("/v1/library").body);
    fmt::print("  {} of {} titles listed as probed\n", probed.value_or(0), titles);
    std::fflush(stdout);
    done = probed && *probed == static_cast<std::size_t>(titles);
  }
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  if (done) {
    fmt::print("  intake done in {:.0f} s; peak VmRSS sampled each second {:.1f} MiB\n", took,
               peak);
    ferrun_bench::BlockingClient client(server->port);
    std::size_t gzip_bytes = 0;
    std::size_t identity_bytes = 0;
    for (int i = 0; i < listings; ++i) {
      gzip_bytes = client.get("/v1/library", {{"accept-encoding", "gzip"}}).body.size();
    }
    std::this_thread::sleep_for(1s);
    print_resident(fmt::format("after {} gzip listings", listings), server->pid);
    for (int i = 0; i < listings; ++i) identity_bytes = client.get("/v1/library").body.size();
    std::this_thread::sleep_for(1s);
    print_resident(fmt::format("after {} identity listings", listings), server->pid);
    fmt::print("  bodies: gzip {} bytes, identity {} bytes\n", gzip_bytes, identity_bytes);
  } else {
    fmt::print("  not all titles probed within {:.0f} s\n", took);
  }
  ::kill(server->pid, SIGINT);
  int status = 0;
  ::waitpid(server->pid, &status, 0);
  return done ? 0 : 1;
}
