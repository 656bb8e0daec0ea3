// GET /v1/library from the real console program while it takes in a fresh library of
// 20,000 files (2,000 folders, hard links of one tiny clip made with ffmpeg): `ferrun_cli
// serve` on 127.0.0.1 with Bonjour off, under prlimit, its intake and ffprobe jobs running
// (the real ffprobe, or the bench's stand-in with --stand-in 1). Once the first title is
// probed, a kept-alive client asks for the gzip body and another for the identity body as
// fast as answers come, for --seconds; two more ask nginx for static copies of the same
// two bodies in the same run (the identity one as it was served first, the gzip one beside
// it with its Content-Encoding). Prints p50/p99/max of each, the titles probed at the
// start and end of the window and the revisions the server made meanwhile.
// Run it under `taskset`: the program, its probes and nginx take the bench's processors.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/help.hpp"
#include "bench/support/http_client.hpp"
#include "bench/support/nginx.hpp"
#include "bench/support/resident.hpp"
#include "bench/support/spawn.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/testing/media_tools.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using ferrun_bench::Answer;
using ferrun_bench::BlockingClient;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kHelp =
    "listing_probing_bench [--files N] [--folders N] [--seconds N] [--max-probe N]\n"
    "                      [--stand-in 0|1] [--log PATH]\n"
    "  ferrun_cli serve on 127.0.0.1 (Bonjour off, under prlimit) over a fresh library of N\n"
    "  (20,000) hard links of a tiny clip; while its titles are probed, GET /v1/library gzip\n"
    "  and identity from kept-alive clients for --seconds (30), and the same against nginx\n"
    "  serving static copies of both bodies in the same run: p50/p99/max. Run under taskset.\n"
    "  The program's output goes to --log (kept), else into the bench's temporary folder.\n";

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGINT);
  const auto until = Clock::now() + 30s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Titles of a listing body in each state, read from its items' "state" fields.
std::size_t count_of(std::string_view body, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = body.find(needle); at != std::string_view::npos;
       at = body.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// The revision an identity body names: {"revision":N,...
std::uint64_t body_revision(const std::string& body) {
  constexpr std::string_view kPrefix = "{\"revision\":";
  std::uint64_t revision = 0;
  if (body.starts_with(kPrefix)) {
    std::from_chars(body.data() + kPrefix.size(), body.data() + body.size(), revision);
  }
  return revision;
}

std::string summary(std::vector<double> ms) {
  if (ms.empty()) return "no answers";
  std::sort(ms.begin(), ms.end());
  return fmt::format("p50 {:8.2f} ms   p99 {:8.2f} ms   max {:8.2f} ms   (n={})",
                     ferrun_bench::percentile(ms, 0.5), ferrun_bench::percentile(ms, 0.99),
                     ms.back(), ms.size());
}

struct Series {
  std::vector<double> ms;
  bool ok = true;
  Answer last;
};

// Asks `target` on one kept-alive connection until `until`; every answer must be a 200 in
// the expected encoding.
Series ask_until(std::uint16_t port, const std::string& target, const Fields& fields,
                 std::string_view encoding, Clock::time_point until) {
  Series s;
  try {
    BlockingClient client(port);
    while (Clock::now() < until) {
      Answer a = client.get(target, fields);
      if (a.status != 200 || a.content_encoding != encoding || a.body.empty()) {
        std::fprintf(stderr, "unexpected answer from %u%s: status %u, encoding \"%s\"\n", port,
                     target.c_str(), a.status, a.content_encoding.c_str());
        s.ok = false;
        return s;
      }
      s.ms.push_back(ferrun_bench::millis(a.took));
      s.last = std::move(a);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "client of %u%s: %s\n", port, target.c_str(), e.what());
    s.ok = false;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (ferrun_bench::help_asked(argc, argv, kHelp)) return 0;
  const int files = std::max(1, ferrun_bench::int_option(argc, argv, "files", 20'000));
  const int folders = std::max(1, ferrun_bench::int_option(argc, argv, "folders", 2'000));
  const int seconds = std::max(1, ferrun_bench::int_option(argc, argv, "seconds", 30));
  const int max_probe = std::clamp(ferrun_bench::int_option(argc, argv, "max-probe", 2), 1, 16);
  const bool stand_in = ferrun_bench::int_option(argc, argv, "stand-in", 0) != 0;
  const std::string log_option = ferrun_bench::string_option(argc, argv, "log");

  // A tiny real clip: each probe is a real ffprobe start and read, as small as it gets.
  const auto clip = ferrun_core::test::ffmpeg_clip(
      "listing_probe_clip", "mp4",
      {"-f", "lavfi", "-i", "testsrc=size=64x36:rate=5:duration=1", "-c:v", "libx264", "-preset",
       "ultrafast", "-pix_fmt", "yuv420p"});
  if (!clip) {
    std::fprintf(stderr, "no clip: %s\n", clip.error().c_str());
    return 1;
  }
  ferrun_bench::TempDir tmp;
  const fs::path library = tmp.path() / "library";
  const fs::path log = log_option.empty() ? tmp.path() / "server.log" : fs::path(log_option);
  const auto made = Clock::now();
  for (int i = 0; i < files; ++i) {
    const auto path =
        library / fmt::format("Folder {:04d}", i % folders) / fmt::format("Clip {:05d}.mp4", i);
    if (i < folders) fs::create_directories(path.parent_path());
    std::error_code ec;
    fs::create_hard_link(*clip, path, ec);
    if (ec) fs::copy_file(*clip, path);
  }
  const double made_s = std::chrono::duration<double>(Clock::now() - made).count();

  const fs::path data = tmp.path() / "data";
  fs::create_directories(data / "config");
  {
    ferrun_core::settings::Settings settings;
    settings.network.advertise_bonjour = false;
    settings.library.hide_short_clips_under_sec = 0;
    settings.jobs.max_probe = static_cast<std::uint32_t>(max_probe);
    if (stand_in) {
      fs::copy_file(FERRUN_STAND_IN, tmp.path() / "ffprobe");
      // The stand-in answers with the real answer for the clip, made once here.
      const auto run =
          ferrun_core::test::run_child({"ffprobe", "-v", "error", "-print_format", "json",
                                        "-show_format", "-show_streams", clip->string()});
      std::ofstream(tmp.path() / "ffprobe.json") << run.out;
      settings.tools.ffprobe_path = tmp.path() / "ffprobe";
    }
    std::ofstream(data / "config/settings.json")
        << ferrun_core::settings::settings_to_json(settings).value();
  }
  const std::uint16_t port = ferrun_bench::free_loopback_port();
  const auto started = Clock::now();
  const pid_t server = ferrun_bench::spawn_logged(
      {"prlimit", "--as=17179869184", "--nofile=8192", "--", FERRUN_CLI_PROGRAM, "serve",
       "--data-dir", data.string(), "--folder", library.string(), "--bind", "127.0.0.1", "--port",
       std::to_string(port)},
      log);
  if (server <= 0) {
    std::fprintf(stderr, "the server could not be started\n");
    return 1;
  }
  const auto since_start = [&] {
    return std::chrono::duration<double>(Clock::now() - started).count();
  };

  // The window opens once every file is listed and the first is probed.
  const Fields gzip{{"Accept-Encoding", "gzip"}};
  Answer opening;
  std::optional<double> listed_at;
  const auto give_up = Clock::now() + 300s;
  while (Clock::now() < give_up) {
    try {
      BlockingClient client(port);
      while (Clock::now() < give_up) {
        opening = client.get("/v1/library");
        if (opening.status == 200 && count_of(opening.body, "\"state\":") >= std::size_t(files)) {
          if (!listed_at) listed_at = since_start();
          if (count_of(opening.body, "\"state\":\"ready\"") > 0) break;
        }
        std::this_thread::sleep_for(50ms);
      }
      break;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  const std::size_t ready_before = count_of(opening.body, "\"state\":\"ready\"");
  if (ready_before == 0) {
    std::fprintf(stderr, "no title was probed in time; see %s\n", log.c_str());
    stop(server);
    return 1;
  }
  const double window_at = since_start();
  Answer gzip_copy;
  try {
    gzip_copy = BlockingClient(port).get("/v1/library", gzip);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gzip copy: %s\n", e.what());
  }
  fs::create_directories(tmp.path() / "root/v1");
  std::ofstream(tmp.path() / "root/v1/library", std::ios::binary) << opening.body;
  std::ofstream(tmp.path() / "root/v1/library.gz", std::ios::binary) << gzip_copy.body;
  std::optional<ferrun_bench::Nginx> nginx;
#ifdef FERRUN_NGINX
  ferrun_bench::start_nginx(nginx, FERRUN_NGINX, tmp.path() / "nginx",
                            fmt::format("root {}; default_type application/json;\n"
                                        "    location = /v1/library.gz {{ add_header "
                                        "Content-Encoding gzip; }}",
                                        (tmp.path() / "root").string()),
                            1);
#endif

  const auto until = Clock::now() + std::chrono::seconds(seconds);
  Series series[4];
  std::vector<std::thread> clients;
  clients.emplace_back([&] { series[0] = ask_until(port, "/v1/library", gzip, "gzip", until); });
  clients.emplace_back([&] { series[1] = ask_until(port, "/v1/library", {}, "", until); });
  if (nginx) {
    const auto p = nginx->port();
    clients.emplace_back([&, p] { series[2] = ask_until(p, "/v1/library.gz", {}, "gzip", until); });
    clients.emplace_back([&, p] { series[3] = ask_until(p, "/v1/library", {}, "", until); });
  }
  double peak_rss = 0;
  while (Clock::now() < until) {
    peak_rss = std::max(peak_rss, ferrun_bench::resident_mib(server));
    std::this_thread::sleep_for(250ms);
  }
  for (auto& c : clients) c.join();
  const std::string& last = series[1].last.body;
  const std::size_t ready_after = count_of(last, "\"state\":\"ready\"");

  fmt::print(
      "ferrun_cli serve over a fresh library of {} files in {} folders (hard links of one tiny "
      "clip, made in {:.1f} s), max_probe {}, {}; {} processors\n",
      files, folders, made_s, max_probe, stand_in ? "the stand-in ffprobe" : "the real ffprobe",
      ferrun_bench::usable_processors());
  fmt::print(
      "  all listed after {:.1f} s, window from {:.1f} s for {} s; titles probed {} at its start, "
      "{} at its end; revisions {} to {}; peak RSS {:.0f} MiB\n",
      listed_at.value_or(-1), window_at, seconds, ready_before, ready_after,
      body_revision(opening.body), body_revision(last), peak_rss);
  fmt::print("  ours   gzip      {} bytes   {}\n", series[0].last.body.size(),
             summary(series[0].ms));
  fmt::print("  ours   identity  {} bytes   {}\n", series[1].last.body.size(),
             summary(series[1].ms));
  if (nginx) {
    fmt::print("  nginx  gzip      {} bytes   {}\n", gzip_copy.body.size(), summary(series[2].ms));
    fmt::print("  nginx  identity  {} bytes   {}\n", opening.body.size(), summary(series[3].ms));
  } else {
    fmt::print("  nginx not found: ours alone\n");
  }
  fmt::print("goal: ours p99 < 50 ms\n");
  stop(server);
  bool ok = true;
  for (const auto& s : series) ok = ok && s.ok;
  if (!ok || ready_after < ready_before) {
    std::fprintf(stderr, "some answers were not the listing, or the probed count went back\n");
    return 1;
  }
  return 0;
}
