// Resident memory of the whole windowed program at N titles: QuorvelServer with its window
// on a virtual X server (Mesa's software OpenGL) over a generated library (N hard links of
// one small clip, ten to a folder, each its own title), Bonjour off, with the stand-in
// ffprobe and ffmpeg. The program listens on every interface, so the bench first moves
// itself and everything it starts into a network namespace of its own with only loopback.
// Prints the program's resident size once the intake is done (all titles listed as probed
// and the program idle), after a few gzip listings and after a few identity listings, each
// with where it sits: the allocator's heaps, other anonymous mappings, the GL driver's
// files (Mesa and LLVM), the program's and other files, and shared memory.
//
// Options: --titles N (20,000), --program PATH (another build's QuorvelServer),
// --listings N (requests of each form, 3), --limit-seconds N (600).
#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/generated_library.hpp"
#include "bench/support/help.hpp"
#include "bench/support/http_client.hpp"
#include "bench/support/resident.hpp"
#include "bench/support/spawn.hpp"
#include "ferrun_core/json/value.hpp"
#include "ferrun_core/probe/parse.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_gui/testing/window_harness.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHelp =
    "window_resident_bench [--titles N] [--program PATH] [--listings N] [--limit-seconds N]\n"
    "  Runs QuorvelServer (its own network namespace, Bonjour off, Xvfb, software GL) over N\n"
    "  generated titles with a stand-in ffprobe and prints its resident memory, and where it\n"
    "  sits, once all are probed, after gzip listings and after identity listings.\n";

// A network namespace of this process's own (a user namespace too when not root), with
// loopback up: nothing the bench starts can reach or be reached from outside.
bool network_namespace_enter() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  int flags = CLONE_NEWNET;
  if (uid != 0) flags |= CLONE_NEWUSER;
  if (::unshare(flags) != 0) return false;
  if (uid != 0) {
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << fmt::format("0 {} 1", uid);
    std::ofstream("/proc/self/gid_map") << fmt::format("0 {} 1", gid);
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// The TCP port something listens on in this namespace (only the program does).
std::optional<std::uint16_t> listening_port() {
  for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state != "0A") continue;
      return static_cast<std::uint16_t>(
          std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return std::nullopt;
}

// Rss of the process's mappings by kind, in MiB. The allocator's heaps are [heap] and the
// anonymous mappings its arenas take (64 MiB apart, aligned to 64 MiB).
std::string breakdown_of(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, double> kib;
  std::string kind;
  for (std::string line; std::getline(smaps, line);) {
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    if (dash != std::string::npos && space != std::string::npos && dash < space &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      const std::uint64_t start = std::stoull(line.substr(0, dash), nullptr, 16);
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, path;
      fields >> range >> perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, path);
      if (path == "[heap]" || (path.empty() && start % (64u << 20) == 0)) {
        kind = "allocator heaps";
      } else if (path.empty() || path.starts_with("[stack")) {
        kind = "other anonymous";
      } else if (path.starts_with("/SYSV") || path.starts_with("/dev/shm")) {
        kind = "shared memory";
      } else if (path.find("/dri/") != std::string::npos ||
                 path.find("libLLVM") != std::string::npos) {
        kind = "GL driver files";
      } else if (path.starts_with("[")) {
        kind = "other anonymous";
      } else {
        kind = "other files";
      }
    } else if (line.starts_with("Rss:")) {
      kib[kind] += std::stod(line.substr(4));
    }
  }
  std::string out;
  for (const auto& [name, size] : kib) {
    out += fmt::format("{}{} {:.1f}", out.empty() ? "" : ", ", name, size / 1024.0);
  }
  return out;
}

void print_resident(std::string_view when, pid_t pid) {
  fmt::print("  {:34} VmRSS {:6.1f} MiB ({})\n", when, ferrun_bench::resident_mib(pid),
             breakdown_of(pid));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (ferrun_bench::help_asked(argc, argv, kHelp)) return 0;
  const int titles = ferrun_bench::int_option(argc, argv, "titles", 20'000);
  const std::string program = ferrun_bench::string_option(argc, argv, "program", FERRUN_GUI);
  const int listings = ferrun_bench::int_option(argc, argv, "listings", 3);
  const auto limit =
      std::chrono::seconds(ferrun_bench::int_option(argc, argv, "limit-seconds", 600));
  // Before any thread: a process with threads cannot change its namespaces.
  if (!network_namespace_enter()) {
    std::fprintf(stderr, "no network namespace of its own: %s\n", std::strerror(errno));
    return 1;
  }

  ferrun_core::testing::TempDir dir;
  const auto log = dir / "tools.log";
  const auto clip = dir / "clip.mp4";
  if (!ferrun_bench::long_clip_make(clip, log)) {
    std::fprintf(stderr, "ffmpeg could not make the clip\n");
    return 1;
  }
  auto probe_args = ferrun_core::probe::ffprobe_args(clip);
  probe_args.insert(probe_args.begin(), "ffprobe");
  const auto answer = dir / "ffprobe.json";
  {
    const pid_t pid = [&] {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, answer.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
      std::vector<char*> words;
      for (auto& a : probe_args) words.push_back(a.data());
      words.push_back(nullptr);
      pid_t child = -1;
      if (::posix_spawnp(&child, words[0], &actions, nullptr, words.data(), environ) != 0)
        child = -1;
      posix_spawn_file_actions_destroy(&actions);
      return child;
    }();
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "ffprobe could not read the clip\n");
      return 1;
    }
  }
  // The stand-in answers "-version" and, for anything else, the real answer for the clip;
  // as ffmpeg, the thumbnail and VR-check jobs fail: no picture comes out.
  for (const char* name : {"ffprobe", "ffmpeg"}) {
    std::filesystem::copy_file(FERRUN_STAND_IN, dir / name);
    if (std::string_view(name) == "ffmpeg") std::filesystem::copy_file(answer, dir / "ffmpeg.json");
  }
  ferrun_bench::library_generate(dir / "videos", clip, titles);

  const auto display = ferrun_gui::testing::test_display();
  if (!display) {
    std::fprintf(stderr, "%s\n", display.error().c_str());
    return 1;
  }
  const auto home = dir / "home";
  ferrun_core::settings::Settings settings;
  settings.folders = {{dir / "videos", true}};
  settings.network.port = 0;
  settings.network.advertise_bonjour = false;
  settings.tools.ffprobe_path = dir / "ffprobe";
  settings.tools.ffmpeg_path = dir / "ffmpeg";
  std::filesystem::create_directories(home / "config" / "Quorvel Server");
  std::ofstream(home / "config" / "Quorvel Server" / "settings.json")
      << ferrun_core::settings::settings_to_json(settings).value();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("DISPLAY", fmt::format(":{}", *display).c_str(), 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);

  fmt::print("{} over {} titles (Xvfb :{}, software GL, stand-in ffprobe and ffmpeg)\n", program,
             titles, *display);
  const auto started = Clock::now();
  const pid_t pid = ferrun_bench::spawn_logged({program}, dir / "program.log");
  if (pid < 0) {
    std::fprintf(stderr, "the program did not start\n");
    return 1;
  }
  std::optional<std::uint16_t> port;
  while (!port && Clock::now() - started < 60s) {
    std::this_thread::sleep_for(200ms);
    port = listening_port();
  }
  if (!port) {
    std::fprintf(stderr, "the program listens on no port\n");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return 1;
  }
  print_resident("started", pid);

  // Done as the console's bench decides it: idle for five seconds in a row after a
  // millisecond of processor time a title at least, then every title listed as probed.
  bool done = false;
  double peak = 0;
  const double intake_cpu = 0.001 * titles;
  while (!done && Clock::now() - started < limit) {
    int quiet = 0;
    double before = ferrun_bench::cpu_seconds_of(pid);
    while ((quiet < 5 || before < intake_cpu) && Clock::now() - started < limit) {
      std::this_thread::sleep_for(1s);
      peak = std::max(peak, ferrun_bench::resident_mib(pid));
      const double now = ferrun_bench::cpu_seconds_of(pid);
      quiet = now - before < 0.05 ? quiet + 1 : 0;
      before = now;
    }
    if (quiet < 5) break;
    print_resident("idle", pid);
    ferrun_bench::BlockingClient client(*port);
    const auto probed = ferrun_bench::probed_items(client.get("/v1/library").body);
    fmt::print("  {} of {} titles listed as probed\n", probed.value_or(0), titles);
    std::fflush(stdout);
    done = probed && *probed == static_cast<std::size_t>(titles);
  }
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  if (done) {
    fmt::print("  intake done in {:.0f} s; peak VmRSS sampled each second {:.1f} MiB\n", took,
               peak);
    ferrun_bench::BlockingClient client(*port);
    for (int i = 0; i < listings; ++i) {
      (void)client.get("/v1/library", {{"accept-encoding", "gzip"}});
    }
    std::this_thread::sleep_for(1s);
    print_resident(fmt::format("after {} gzip listings", listings), pid);
    for (int i = 0; i < listings; ++i) (void)client.get("/v1/library");
    std::this_thread::sleep_for(1s);
    print_resident(fmt::format("after {} identity listings", listings), pid);
  } else {
    fmt::print("  not all titles probed within {:.0f} s\n", took);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return done ? 0 : 1;
}
