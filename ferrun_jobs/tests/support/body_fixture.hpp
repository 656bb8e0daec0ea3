// What the job-body tests share: a JobContext over the real disk in a temporary folder
// with its own cache, either the real ffmpeg and ffprobe or scripted stand-ins that write
// down every run; a progress handle that keeps every report; small clips made by ffmpeg
// once per build folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/testing/manual_clock.hpp"
#include "ferrun_core/testing/media_tools.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_jobs/executor.hpp"
#include "ferrun_jobs/runner.hpp"

namespace ferrun_jobs::testing {

namespace asio = boost::asio;
using ferrun_core::library::JobPayload;

// An absolute path of a program found on PATH; empty when there is none.
inline std::filesystem::path program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::filesystem::path dir(std::string(rest.substr(0, colon)));
    if (dir.is_absolute() && std::filesystem::is_regular_file(dir / name)) return dir / name;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

inline std::shared_ptr<ToolProgram> real_ffmpeg() {
  return std::make_shared<ToolProgram>(program_on_path("ffmpeg"));
}
inline std::shared_ptr<ToolProgram> real_ffprobe() {
  return std::make_shared<ToolProgram>(program_on_path("ffprobe"));
}

// A clip made once per build folder from ffmpeg's generated sources.
inline std::filesystem::path clip(const std::string& name, const std::string& extension,
                                  const std::vector<std::string>& args) {
  auto made = ferrun_core::test::ffmpeg_clip(name, extension, args);
  if (!made) {
    ADD_FAILURE() << made.error();
    return {};
  }
  return *made;
}

// What a scripted ffmpeg run does.
struct ScriptedRun {
  std::variant<FfmpegOutcome, ToolError> outcome = FfmpegOutcome{{}, true};
  std::string stdout_bytes{};
  std::vector<std::string> stderr_lines{};
  // Written to the run's output file (its last argument) before the run ends.
  std::optional<std::string> output_file{};
  bool hang = false;  // until the cancel signal, then Cancelled
};

// ffmpeg answering each run from a script; every run's request is kept.
class ScriptedFfmpeg final : public FfmpegRunner {
 public:
  using Script = std::function<ScriptedRun(const FfmpegRun&, std::size_t index)>;
  explicit ScriptedFfmpeg(Script script) : script_(std::move(script)) {}

  asio::awaitable<std::expected<FfmpegOutcome, ToolError>> run(const FfmpegRun& request,
                                                               OutputSink& sink,
                                                               ShutdownSignal cancel) override {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      index = runs_.size();
      runs_.push_back(request);
    }
    if (cancel.is_triggered()) co_return std::unexpected(ToolError::cancelled());
    const ScriptedRun step = script_(request, index);
    if (step.hang) {
      co_await cancel.wait();
      co_return std::unexpected(ToolError::cancelled());
    }
    if (!step.stdout_bytes.empty()) {
      sink.on_stdout(std::span(reinterpret_cast<const std::uint8_t*>(step.stdout_bytes.data()),
                               step.stdout_bytes.size()));
    }
    for (const auto& line : step.stderr_lines) sink.on_stderr_line(line);
    if (step.output_file && !request.args.empty()) {
      ferrun_core::testing::write_file(request.args.back(), *step.output_file);
    }
    if (const auto* error = std::get_if<ToolError>(&step.outcome))
      co_return std::unexpected(*error);
    co_return std::get<FfmpegOutcome>(step.outcome);
  }

  std::vector<FfmpegRun> runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }

 private:
  Script script_;
  mutable std::mutex mutex_;
  std::vector<FfmpegRun> runs_;
};

inline FfmpegOutcome exited(std::int32_t code) {
  return FfmpegOutcome{ExitStatus{code, 0}, code == 0};
}

// ffprobe answering every file alike, or never (until the run is dropped).
class ScriptedFfprobe final : public FfprobeRunner {
 public:
  explicit ScriptedFfprobe(std::expected<std::string, CoreError> answer, bool hang = false)
      : answer_(std::move(answer)), hang_(hang) {}

  asio::awaitable<std::expected<std::string, CoreError>> probe_json(
      std::filesystem::path path) override {
    {
      std::lock_guard lock(mutex_);
      paths_.push_back(std::move(path));
    }
    if (hang_) {
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
      co_await forever.async_wait(asio::use_awaitable);
    }
    co_return answer_;
  }
  std::vector<std::filesystem::path> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  std::expected<std::string, CoreError> answer_;
  bool hang_;
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> paths_;
};

class RecordingProgress final : public JobProgress {
 public:
  void report(float fraction) override {
    std::lock_guard lock(mutex_);
    reports_.push_back(fraction);
  }
  std::vector<float> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<float> reports_;
};

inline PartId test_part() {
  return *ferrun_core::part_id_parse("p_abcdefghijklmnop");
}

inline JobRequest body_request(JobPayload payload, const std::filesystem::path& path,
                               std::uint64_t size = 1000,
                               std::int64_t mtime_ms = 1'700'000'000'000) {
  return JobRequest{.payload = std::move(payload),
                    .item_id = *ferrun_core::item_id_parse("i_abcdefghijklmnop"),
                    .part_id = test_part(),
                    .path = path,
                    .file_name = path.filename().string(),
                    .size = size,
                    .mtime_ms = mtime_ms,
                    .priority = 1};
}

// The files below a folder, as names relative to it.
inline std::vector<std::string> files_below(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A job's result as a value the runtime's future can hold.
inline asio::awaitable<std::optional<JobResult>> optional_result(asio::awaitable<JobResult> body) {
  co_return co_await std::move(body);
}

struct BodyFixture {
  explicit BodyFixture(std::shared_ptr<FfmpegRunner> ffmpeg = real_ffmpeg(),
                       std::shared_ptr<FfprobeRunner> ffprobe = real_ffprobe(),
                       std::uint64_t cache_limit = std::uint64_t{64} << 30)
      : cache(cache_new(dir / "cache", cache_limit, fs, clock)),
        context{.fs = fs,
                .clock = clock,
                .ffprobe = std::make_shared<SwappableFfprobe>(std::move(ffprobe)),
                .ffmpeg = std::make_shared<SwappableFfmpeg>(std::move(ffmpeg)),
                .plan_cache = std::make_shared<ferrun_core::mp4::Mp4PlanCache>(),
                .cache = cache,
                .pool = pool.get_executor()} {}

  JobResult run(asio::awaitable<JobResult> body) {
    // Bodies run real ffmpeg and ffprobe.
    auto result =
        rt.block_on(optional_result(std::move(body)), ferrun_core::testing::kSlowDeadline);
    if (!result || !*result) return JobResult::Failed{"the body did not finish"};
    return std::move(**result);
  }

  // The cache files, relative to the cache folder.
  std::vector<std::string> cache_files() const { return files_below(dir / "cache"); }

  ferrun_core::testing::TempDir dir;
  std::shared_ptr<ferrun_core::fs::RealFileSystem> fs =
      std::make_shared<ferrun_core::fs::RealFileSystem>();
  std::shared_ptr<ferrun_core::testing::ManualClock> clock =
      std::make_shared<ferrun_core::testing::ManualClock>();
  std::shared_ptr<Cache> cache;
  ferrun_core::sync::BlockingPool pool{2};
  // Given the pool, so that its threads are joined before the runtime goes.
  ferrun_core::testing::ThreadedRuntime rt{pool, 2};
  JobContext context;
  RecordingProgress progress;
};

inline std::string failure_of(const JobResult& result) {
  if (const auto* failed = result.get_if<JobResult::Failed>()) return failed->message;
  if (result.get_if<JobResult::Cancelled>()) return "<cancelled>";
  return "<success>";
}

}  // namespace ferrun_jobs::testing
