// The whole composed backend over a large generated library (20,000 files in 2,000 folders
// by default, hard links of one tiny clip in the bench's own temp folder), in three runs,
// each in a process of its own so that the memory of one does not count in the next:
//   settling   every file kept settling (the longest settle time): the idle CPU of the
//              backend with nothing to do but watch;
//   stand-in   a stand-in ffprobe that answers at once with a canned answer: results
//              absorbed per second, time to all probed, resident memory sampled every second
//              (peak, end, growth over the last half of the run) with the allocator's bytes
//              in use beside it, idle CPU once all is done;
//   real       the real ffprobe over a 2,000-file subset, beside `xargs -P <max_probe>
//              ffprobe` over the same files in the same run (and `xargs -P <total>` where
//              max_probe is above the queue's limit of jobs running at once); the time is
//              also given from the end of the settle check, which new files wait for and
//              xargs does not, with the jobs that held the queue's slots meanwhile.
// Thumbnails and the VR check are off: what is measured is the intake of probe results.
//
// Options: --files N, --folders N, --real-files N (0 skips the real run), --tail-seconds N
// (sampling once all is probed), --idle-seconds N, --limit-seconds N (per run),
// --stand-in-probes N (max_probe of the stand-in run, 8 by default: starting processes is
// what bounds that run, and `xargs -P N` of the stand-in shows the ceiling), --runs LIST
// (which of settling, stand-in, real to run, comma-separated; all by default), --apart 0
// (runs in the bench's own process, for a heap profiler that does not follow a fork),
// --stand-in-peer-files N (the files the stand-in's `xargs` runs over, 4,000 by default:
// it gives a rate, and over 20,000 it takes minutes), --real-probes LIST (the max_probe of
// each real run, comma-separated, 2,6,8 by default: 2 as in the settings, 6 the queue's
// limit of jobs at once, 8 above it), each run followed by `xargs` at the same width.
// The peers (`xargs`) run at the niceness the backend gives its probes (+10) and on the
// processors the bench was started on, as the backend's children do.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/support/help.hpp"
#include "bench/support/load_helpers.hpp"
#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_core/probe/parse.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_gui/compose/backend.hpp"
#include "ferrun_gui/compose/shutdown.hpp"
#include "ferrun_gui/testing/backend_fixture.hpp"
#include "ferrun_jobs/queue.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace compose = ferrun_gui::compose;
namespace library = ferrun_core::library;
using ferrun_bench::rss_mib;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kServerThreads = 4;

struct Options {
  int files = 20'000;
  int folders = 2'000;
  int real_files = 2'000;
  int tail_seconds = 30;
  int idle_seconds = 15;
  int limit_seconds = 1'800;
  int stand_in_probes = 8;  // max_probe of the stand-in run: its ceiling is the spawn rate
  bool apart = true;        // each run in a child process of its own
  int stand_in_peer_files = 4'000;
  std::vector<int> real_probes{2, 6, 8};  // max_probe of each real run
};

std::string text_option(int argc, char** argv, std::string_view name, std::string fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == std::string("--") + std::string(name)) return argv[i + 1];
  }
  return fallback;
}

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
std::string load_now() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The niceness the backend's low-priority children take beside the bench's own.
constexpr std::string_view kProbeNice = "10";

int int_option(int argc, char** argv, std::string_view name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == std::string("--") + std::string(name)) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return tv(usage.ru_utime) + tv(usage.ru_stime);
}

// The calling thread's own processor time: the sampling loop's, which is the bench's and
// not the backend's (the allocator's statistics walk the whole heap once a second).
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs a program from an argument vector; its standard output goes to `out` when given.
int run_program(const std::vector<std::string>& args, const std::string& out = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!out.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The i-th of the generated files in `folders` folders under `root`.
std::filesystem::path clip_path(const std::filesystem::path& root, int i, int folders) {
  return root / fmt::format("Folder {:04d}", i % folders) / fmt::format("Clip {:05d}.mp4", i);
}

// `count` names in `folders` folders under `root`, each a hard link of `clip` (a copy where
// links cannot be made). Their paths are made again where needed rather than kept: the
// runs' processes are forked from this one, and a list held here would count in theirs.
void library_generate(const std::filesystem::path& root, const std::filesystem::path& clip,
                      int count, int folders) {
  for (int i = 0; i < count; ++i) {
    const auto path = clip_path(root, i, folders);
    if (i < folders) std::filesystem::create_directories(path.parent_path());
    std::error_code ec;
    std::filesystem::create_hard_link(clip, path, ec);
    if (ec) std::filesystem::copy_file(clip, path);
  }
}

// The first `count` generated paths, one a line.
void paths_list_write(const std::filesystem::path& list, const std::filesystem::path& root,
                      int count, int folders) {
  std::ofstream out(list);
  for (int i = 0; i < count; ++i) out << clip_path(root, i, folders).string() << '\n';
}

// Bytes the allocator has handed out and not had back, mapped blocks included.
double heap_in_use_mib() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

struct Count {
  std::size_t parts = 0;
  std::size_t ready = 0;
  std::size_t settled = 0;  // parts past their settle check, the first that probes await
};

Count library_count(const compose::ComposedBackend& backend) {
  const auto snapshot = library::library_snapshot_current(*backend.library);
  Count c;
  for (const auto& item : snapshot->items) {
    c.parts += item.parts.size();
    if (item.state == ferrun_core::ItemState::Ready) c.ready += item.parts.size();
    for (const auto& part : item.parts) {
      if (part.state != ferrun_core::ItemState::Settling) ++c.settled;
    }
  }
  return c;
}

template <class T>
std::optional<T> run_on(asio::io_context& io, asio::awaitable<T> task, Clock::duration limit) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

enum class Run { Settling, StandIn, Real };

struct RunInputs {
  Run run = Run::StandIn;
  std::filesystem::path data;    // the run's own data folder
  std::filesystem::path videos;  // the library folder
  std::optional<std::filesystem::path> ffprobe;
  std::size_t files = 0;
  Options options;
  int probes = 0;  // max_probe of this run
};

// One composed backend, measured; returns the process's exit code.
int run_backend(const RunInputs& in) {
  ferrun_core::sync::BlockingPool pool(8);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < kServerThreads; ++i) threads.emplace_back([&io] { io.run(); });
  const auto stop_runtime = [&] {
    pool.join();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  };

  auto settings = compose::testing::loopback_settings(in.videos);
  settings.jobs.thumbnails = false;
  settings.jobs.detect_vr_content = false;
  settings.tools.ffprobe_path = in.ffprobe;
  settings.jobs.max_probe = static_cast<std::uint32_t>(in.probes);
  if (in.run == Run::Settling) settings.library.settle_seconds = 3'600;
  const compose::BackendConfig config{.dirs = compose::testing::dirs_under(in.data),
                                      .settings = settings,
                                      .default_device_name = "Bench PC",
                                      .listen_address = asio::ip::make_address("127.0.0.1"),
                                      .log_target = std::string(compose::kCliLogTarget)};
  const double rss_before = rss_mib();
  const double cpu_at_start = cpu_seconds();
  double cpu_to_all = 0;  // the backend's own processor time (its children's apart) until then
  double sampler_to_all = 0;
  const auto start = Clock::now();
  auto composed = run_on(io, compose::compose_backend(config, pool.get_executor()), 120s);
  if (!composed || !composed->has_value()) {
    std::fprintf(stderr, "compose failed\n");
    stop_runtime();
    return 1;
  }
  const compose::ComposedBackend backend = **composed;
  const auto limit = start + std::chrono::seconds(in.options.limit_seconds);

  std::optional<double> listed_at;
  std::optional<double> first_ready_at;
  std::optional<double> all_ready_at;
  std::optional<double> settled_at;
  std::uint64_t slot_looks = 0;  // looks at the queue from all settled to all probed
  std::uint64_t probe_slots = 0;
  std::uint64_t plan_slots = 0;
  std::vector<double> rss;   // one sample a second from the start
  std::vector<double> heap;  // the allocator's bytes in use, beside each sample
  Count count;
  auto next_sample = Clock::now();
  auto next_look = next_sample;
  std::optional<Clock::time_point> tail_end;
  double cpu_tail_start = 0;
  double sampler_tail_start = 0;
  while (Clock::now() < limit) {
    // The library is looked at often until all is probed, so that the times read are not
    // rounded up to the memory's one-second samples (a second is a tenth of a short run).
    std::this_thread::sleep_until(std::min(next_sample, next_look));
    const auto now = Clock::now();
    if (now >= next_look) {
      next_look = all_ready_at ? next_sample : now + std::chrono::milliseconds(50);
    }
    if (now >= next_sample) {
      next_sample += 1s;
      rss.push_back(rss_mib());
      heap.push_back(heap_in_use_mib());
    }
    count = library_count(backend);
    if (settled_at && !all_ready_at) {
      // Which jobs hold the queue's slots while the files are probed.
      const auto status = backend.jobs->queue()->status();
      ++slot_looks;
      for (const auto& job : status.running) {
        if (job.stage == library::PipelineStage::Probe) ++probe_slots;
        if (job.stage == library::PipelineStage::Plan) ++plan_slots;
      }
    }
    const double t = seconds_since(start);
    if (!listed_at && count.parts >= in.files) listed_at = t;
    if (!first_ready_at && count.ready > 0) first_ready_at = t;
    if (!settled_at && count.parts >= in.files && count.settled >= in.files) settled_at = t;
    if (in.run == Run::Settling && listed_at) break;
    if (!all_ready_at && count.ready >= in.files) {
      all_ready_at = t;
      sampler_to_all = thread_cpu_seconds();
      cpu_to_all = cpu_seconds() - cpu_at_start - sampler_to_all;
      tail_end = Clock::now() + std::chrono::seconds(in.options.tail_seconds);
      cpu_tail_start = cpu_seconds();
      sampler_tail_start = thread_cpu_seconds();
    }
    if (tail_end && Clock::now() >= *tail_end) break;
  }
  const double rss_end = rss.empty() ? 0 : rss.back();

  const char* name = in.run == Run::Settling  ? "settling"
                     : in.run == Run::StandIn ? "stand-in"
                                              : "real";
  if (in.run == Run::Settling) {
    // Every file is listed and waits out its settle time: nothing runs but the watch.
    std::this_thread::sleep_for(2s);
    const double cpu_start = cpu_seconds();
    const auto idle_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(in.options.idle_seconds));
    const double cpu = (cpu_seconds() - cpu_start) / seconds_since(idle_start);
    fmt::print(
        "  settling   {} files listed after {:.1f} s; idle CPU with every file settling {:.2f} % "
        "of a "
        "core over {} s; RSS {:.1f} MiB\n",
        count.parts, listed_at.value_or(-1), cpu * 100, in.options.idle_seconds, rss_mib());
  } else {
    double peak = 0;
    for (double r : rss) peak = std::max(peak, r);
    const std::size_t half = rss.size() / 2;
    double last_half_max = 0;
    for (std::size_t i = half; i < rss.size(); ++i) last_half_max = std::max(last_half_max, rss[i]);
    const double at_half = rss.empty() ? 0 : rss[half];
    fmt::print(
        "  {:<9}  {} files, {} listed after {:.1f} s, first probed after {:.1f} s, {} of {} probed "
        "{}\n",
        name, in.files, count.parts, listed_at.value_or(-1), first_ready_at.value_or(-1),
        count.ready, in.files,
        all_ready_at ? fmt::format("after {:.1f} s", *all_ready_at)
                     : std::string("(limit reached)"));
    if (all_ready_at && first_ready_at && *all_ready_at > *first_ready_at) {
      fmt::print(
          "             results absorbed {:.0f}/s (from the first probed to the last); {:.1f} s "
          "from the "
          "start to all probed\n",
          static_cast<double>(in.files) / (*all_ready_at - *first_ready_at), *all_ready_at);
    }
    fmt::print(
        "             RSS before compose {:.1f} MiB, peak {:.1f} MiB, end {:.1f} MiB; last half: "
        "at its "
        "start {:.1f} MiB, highest {:.1f} MiB ({:+.1f} MiB)\n",
        rss_before, peak, rss_end, at_half, last_half_max, last_half_max - at_half);
    if (!heap.empty()) {
      // What the allocator hands out, apart from what it keeps: growth here is live data.
      fmt::print(
          "             heap in use at the start of the last half {:.1f} MiB, at the end {:.1f} "
          "MiB ({:+.1f} MiB)\n",
          heap[half], heap.back(), heap.back() - heap[half]);
    }
    if (tail_end) {
      const double sampler = thread_cpu_seconds() - sampler_tail_start;
      const double cpu = (cpu_seconds() - cpu_tail_start - sampler) / in.options.tail_seconds;
      fmt::print(
          "             idle CPU once all is probed {:.2f} % of a core over {} s (the bench's "
          "sampling, {:.2f} %, left out)\n",
          cpu * 100, in.options.tail_seconds, sampler / in.options.tail_seconds * 100);
    }
    fmt::print("             load {}\n", load_now());
    if (all_ready_at) {
      fmt::print(
          "             backend's own CPU until all probed {:.1f} s ({:.2f} ms a file; the "
          "sampling's {:.1f} s left out)\n",
          cpu_to_all, cpu_to_all * 1000 / static_cast<double>(in.files), sampler_to_all);
    }
    if (slot_looks > 0) {
      fmt::print("             running jobs while probing, on average: {:.2f} probe, {:.2f} plan\n",
                 static_cast<double>(probe_slots) / static_cast<double>(slot_looks),
                 static_cast<double>(plan_slots) / static_cast<double>(slot_looks));
    }
    if (settled_at) {
      // New files wait for the library's settle check (every second) before any job: the
      // time from there on is the probing alone, which is what xargs does.
      fmt::print("             all settled after {:.2f} s; {:.2f} s from there to all probed\n",
                 *settled_at, all_ready_at.value_or(-1) - *settled_at);
    }
    fmt::print("RESULT {} {:.3f} {:.3f}\n", name, all_ready_at.value_or(-1),
               all_ready_at && settled_at ? *all_ready_at - *settled_at : -1.0);
  }
  std::fflush(stdout);
  run_on(io, compose::backend_shutdown(backend), 60s);
  stop_runtime();
  return 0;
}

// Runs `in` in a child process: the memory one run leaves does not count in the next.
int run_apart(const RunInputs& in) {
  if (!in.options.apart) return run_backend(in);
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) ::_exit(run_backend(in));
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

constexpr std::string_view kHelp =
    "probe_scale_bench [--files N] [--folders N] [--real-files N] [--tail-seconds N]\n"
    "                  [--idle-seconds N] [--limit-seconds N] [--stand-in-probes N]\n"
    "                  [--runs settling,stand-in,real] [--real-probes 2,6,8]\n"
    "  The composed backend over a large generated library: idle CPU while settling, probe\n"
    "  results absorbed per second with a stand-in ffprobe, and the real ffprobe over a\n"
    "  subset at each max_probe of --real-probes, each beside xargs -P at the same width\n"
    "  (and at the queue's limit of jobs at once where the width is above it): the ratios.\n";

}  // namespace

int main(int argc, char** argv) {
  if (ferrun_bench::help_asked(argc, argv, kHelp)) return 0;
  Options options;
  options.files = int_option(argc, argv, "files", options.files);
  options.folders = std::max(1, int_option(argc, argv, "folders", options.folders));
  options.real_files =
      std::min(options.files, int_option(argc, argv, "real-files", options.real_files));
  options.tail_seconds = std::max(1, int_option(argc, argv, "tail-seconds", options.tail_seconds));
  options.idle_seconds = std::max(1, int_option(argc, argv, "idle-seconds", options.idle_seconds));
  options.limit_seconds = int_option(argc, argv, "limit-seconds", options.limit_seconds);
  options.apart = int_option(argc, argv, "apart", 1) != 0;
  options.stand_in_peer_files =
      std::max(1, int_option(argc, argv, "stand-in-peer-files", options.stand_in_peer_files));
  options.stand_in_probes =
      std::clamp(int_option(argc, argv, "stand-in-probes", options.stand_in_probes), 1, 16);
  {
    std::vector<int> widths;
    std::istringstream list(text_option(argc, argv, "real-probes", "2,6,8"));
    for (std::string width; std::getline(list, width, ',');) {
      widths.push_back(std::clamp(std::atoi(width.c_str()), 1, 16));
    }
    if (!widths.empty()) options.real_probes = widths;
  }

  const std::string runs = "," + text_option(argc, argv, "runs", "settling,stand-in,real") + ",";
  const auto wanted = [&](std::string_view run) {
    return runs.find("," + std::string(run) + ",") != std::string::npos;
  };
  if (!wanted("real")) options.real_files = 0;

  ferrun_core::testing::TempDir dir;
  const auto clip = compose::testing::small_clip("scale_clip", "testsrc");
  if (clip.empty()) return 1;
  const auto template_clip = dir / "clip.mp4";
  std::filesystem::copy_file(clip, template_clip);

  // The stand-in answers "-version" and, for anything else, the real answer for the clip.
  const auto canned = dir / "canned.json";
  auto probe_args = ferrun_core::probe::ffprobe_args(template_clip);
  probe_args.insert(probe_args.begin(), "ffprobe");
  if (run_program(probe_args, canned.string()) != 0) {
    std::fprintf(stderr, "ffprobe could not read the clip\n");
    return 1;
  }
  const auto stand_in = dir / "ffprobe";
  std::filesystem::copy_file(FERRUN_STAND_IN, stand_in);
  std::filesystem::copy_file(canned, dir / "ffprobe.json");

  const auto generating = Clock::now();
  library_generate(dir / "videos", template_clip, options.files, options.folders);
  const int real_folders =
      std::max(1, options.folders * options.real_files / std::max(1, options.files));
  library_generate(dir / "subset", template_clip, options.real_files, real_folders);
  fmt::print(
      "Composed backend over a generated library ({} files in {} folders, hard links of one clip, "
      "made in "
      "{:.1f} s); {} runtime threads, 8 pool threads, thumbnails and VR check off; max_probe {} "
      "with the stand-in, {} with the real ffprobe\n",
      options.files, options.folders, seconds_since(generating), kServerThreads,
      options.stand_in_probes, fmt::join(options.real_probes, ", "));

  int code = 0;
  RunInputs settling{Run::Settling,
                     dir / "data-settling",
                     dir / "videos",
                     stand_in,
                     static_cast<std::size_t>(options.files),
                     options,
                     options.stand_in_probes};
  if (wanted("settling")) code |= run_apart(settling);
  RunInputs standin{Run::StandIn,
                    dir / "data-standin",
                    dir / "videos",
                    stand_in,
                    static_cast<std::size_t>(options.files),
                    options,
                    options.stand_in_probes};
  if (wanted("stand-in")) code |= run_apart(standin);
  if (wanted("stand-in")) {
    // The ceiling the stand-in run can reach here: starting the stand-in that many at once.
    const auto list = dir / "all.txt";
    const int peer_files = std::min(options.files, options.stand_in_peer_files);
    paths_list_write(list, dir / "videos", peer_files, options.folders);
    const auto start = Clock::now();
    const int rc = run_program(
        {"nice", "-n", std::string(kProbeNice), "xargs", "-a", list.string(), "-d", "\\n", "-n",
         "1", "-P", std::to_string(options.stand_in_probes), stand_in.string()},
        "/dev/null");
    const double seconds = seconds_since(start);
    if (rc == 0) {
      fmt::print(
          "  xargs      `nice -n {} xargs -P {}` of the stand-in over {} of the files: {:.1f} s, "
          "{:.0f} files/s\n",
          kProbeNice, options.stand_in_probes, peer_files, seconds,
          static_cast<double>(peer_files) / seconds);
    } else {
      fmt::print(
          "  xargs      `nice -n {} xargs -P {}` of the stand-in over {} of the files FAILED "
          "(exit {}): no time\n",
          kProbeNice, options.stand_in_probes, peer_files, rc);
    }
  }

  if (options.real_files > 0) {
    const auto subset_size = static_cast<std::size_t>(options.real_files);
    const auto list = dir / "subset.txt";
    paths_list_write(list, dir / "subset", options.real_files, real_folders);
    // `xargs -P <parallel> ffprobe` over the subset: its time, or nothing where it failed.
    const auto xargs_run = [&](int parallel) -> std::optional<double> {
      std::vector<std::string> xargs{
          "nice", "-n", std::string(kProbeNice), "xargs", "-a", list.string(), "-d", "\\n", "-n",
          "1",    "-P", std::to_string(parallel)};
      auto args = ferrun_core::probe::ffprobe_args("");
      args.pop_back();
      xargs.emplace_back("ffprobe");
      xargs.insert(xargs.end(), args.begin(), args.end());
      const auto xargs_start = Clock::now();
      const int xargs_rc = run_program(xargs, "/dev/null");
      const double xargs_seconds = seconds_since(xargs_start);
      if (xargs_rc != 0) {
        fmt::print(
            "  xargs      `nice -n {} xargs -P {} ffprobe` over the same {} files FAILED (exit "
            "{}): no time\n",
            kProbeNice, parallel, subset_size, xargs_rc);
        return std::nullopt;
      }
      fmt::print(
          "  xargs      `nice -n {} xargs -P {} ffprobe` over the same {} files: {:.1f} s, {:.2f} "
          "files/s\n",
          kProbeNice, parallel, subset_size, xargs_seconds,
          static_cast<double>(subset_size) / xargs_seconds);
      return xargs_seconds;
    };
    // One real run in a child of its own; its times to all probed and from all settled,
    // read back from its own output through a file (-1 where it did not finish).
    int round = 0;
    const auto backend_run = [&](int probes) -> std::pair<double, double> {
      RunInputs real{Run::Real,      dir / fmt::format("data-real-{}", round),
                     dir / "subset", std::nullopt,
                     subset_size,    options,
                     probes};
      const auto result_file = dir / fmt::format("real-{}.out", round);
      ++round;
      std::fflush(stdout);
      const pid_t child = ::fork();
      if (child == 0) {
        std::freopen(result_file.c_str(), "w", stdout);
        ::_exit(run_backend(real));
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      std::pair<double, double> times{-1, -1};
      std::ifstream result(result_file);
      std::string line;
      while (std::getline(result, line)) {
        if (line.rfind("RESULT real ", 0) == 0) {
          std::istringstream fields(line.substr(12));
          fields >> times.first >> times.second;
        } else {
          fmt::print("{}\n", line);
        }
      }
      return times;
    };
    // The queue runs no more jobs of all stages together than its total, whatever max_probe:
    // above it, xargs at the total is the equal width.
    const auto total = static_cast<int>(
        ferrun_jobs::job_limits_from_settings(ferrun_core::settings::JobSettings{}).total);
    struct Row {
      int probes;
      int parallel;
      std::pair<double, double> ours;
      std::optional<double> xargs;
    };
    std::vector<Row> rows;
    for (const int probes : options.real_probes) {
      fmt::print("  real run with max_probe {}:\n", probes);
      const auto ours = backend_run(probes);
      rows.push_back({probes, probes, ours, xargs_run(probes)});
      if (probes > total) rows.push_back({probes, total, ours, xargs_run(total)});
    }
    fmt::print(
        "  ratios     ours / xargs over the same {} files (ours from its start; from all "
        "settled):\n",
        subset_size);
    for (const auto& row : rows) {
      if (!row.xargs || row.ours.first <= 0) {
        fmt::print("    max_probe {} vs xargs -P {}: no figure\n", row.probes, row.parallel);
        continue;
      }
      fmt::print(
          "    max_probe {} vs xargs -P {}: {:.2f} x ({:.1f} s vs {:.1f} s); from all settled "
          "{:.2f} x\n",
          row.probes, row.parallel, row.ours.first / *row.xargs, row.ours.first, *row.xargs,
          row.ours.second / *row.xargs);
    }
    fmt::print("goal: <= 1.1 x at equal width\n");
    fmt::print("             load {}\n", load_now());
  }
  return code;
}
