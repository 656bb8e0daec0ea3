// The two roads by which jobs reach the tools: FfmpegRunner (a run with a live feed of the
// output, a time limit and a cancel signal) and FfprobeRunner (ffprobe's JSON for a file),
// both implemented by ToolProgram; the OutputSink that receives a child's output, and
// CaptureSink, which keeps a bounded copy of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_jobs/tool_error.hpp"

namespace ferrun_jobs {

namespace asio = boost::asio;
using ferrun_core::sync::ShutdownSignal;

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Each chunk of standard output as read, unchanged.
  virtual void on_stdout(std::span<const std::uint8_t> bytes) = 0;
  // Each complete, non-empty line of standard error.
  virtual void on_stderr_line(std::string line) = 0;
};

class CaptureSink final : public OutputSink {
 public:
  static constexpr std::size_t kStderrLines = 20;

  explicit CaptureSink(std::size_t stdout_limit) : stdout_limit(stdout_limit) {}
  void on_stdout(std::span<const std::uint8_t> bytes) override;
  void on_stderr_line(std::string line) override;

  std::vector<std::uint8_t> stdout_bytes;
  std::deque<std::string> stderr_lines;  // oldest first
  std::size_t stdout_limit;
  bool truncated = false;
};

// Cuts standard error into lines: a carriage return or a line feed ends one, an empty line
// is skipped, a line keeps its first 8,192 bytes.
class StderrLines {
 public:
  static constexpr std::size_t kMaxLineBytes = 8192;
  void feed(std::span<const std::uint8_t> bytes, OutputSink& sink);
  // Hands over a partial line still held.
  void finish(OutputSink& sink);

 private:
  std::string line_;
};

struct FfmpegRun {
  std::vector<std::string> args;  // everything after the program
  std::optional<std::chrono::nanoseconds> timeout;
  bool low_priority = false;
};

struct FfmpegOutcome {
  ExitStatus status;
  bool success = false;  // exit code 0
  bool operator==(const FfmpegOutcome&) const = default;
};

class FfmpegRunner {
 public:
  virtual ~FfmpegRunner() = default;
  // The request and the sink are lent to the run until it completes.
  virtual asio::awaitable<std::expected<FfmpegOutcome, ToolError>> run(const FfmpegRun& request,
                                                                       OutputSink& sink,
                                                                       ShutdownSignal cancel) = 0;
};

class FfprobeRunner {
 public:
  virtual ~FfprobeRunner() = default;
  // ffprobe's JSON text; failures are always CoreError Probe.
  virtual asio::awaitable<std::expected<std::string, CoreError>> probe_json(
      std::filesystem::path path) = 0;
};

struct RunnerTimings {
  // How long output is still read after the child exited (a process it started may hold
  // the pipes open).
  std::chrono::milliseconds drain_grace{2000};
};

// The whole seconds of a time limit, one more when there is a fraction.
std::uint64_t timeout_whole_seconds(std::chrono::nanoseconds timeout);

// One tool. Only an absolute path is ever started; without one every run fails with
// NotFound, so a program is never picked up from the current folder.
class ToolProgram final : public FfmpegRunner, public FfprobeRunner {
 public:
  explicit ToolProgram(std::optional<std::filesystem::path> program, RunnerTimings timings = {});

  const std::optional<std::filesystem::path>& program() const { return program_; }
  const RunnerTimings& timings() const { return timings_; }

  asio::awaitable<std::expected<FfmpegOutcome, ToolError>> run(const FfmpegRun& request,
                                                               OutputSink& sink,
                                                               ShutdownSignal cancel) override;
  asio::awaitable<std::expected<std::string, CoreError>> probe_json(
      std::filesystem::path path) override;

 private:
  std::optional<std::filesystem::path> program_;
  RunnerTimings timings_;
};

asio::awaitable<std::expected<FfmpegOutcome, ToolError>> ffmpeg_run(const ToolProgram& tool,
                                                                    const FfmpegRun& request,
                                                                    OutputSink& sink,
                                                                    ShutdownSignal cancel);
asio::awaitable<std::expected<std::string, CoreError>> ffprobe_run(const ToolProgram& tool,
                                                                   std::filesystem::path path);
// What a failed ffprobe run tells about the file, as a CoreError Probe text.
CoreError ffprobe_failure(const ToolError& error);
// ffprobe's JSON for an absolute path within a time limit. Failures of the file are
// CoreError Probe (`timeout_text` when the limit passed); a tool that cannot be started at
// all (missing, or the machine out of descriptors or memory) is CoreError Io naming the
// program and the cause, so that a caller can stop rather than blame every file.
asio::awaitable<std::expected<std::string, CoreError>> ffprobe_run_within(
    const ToolProgram& tool, std::filesystem::path path, std::chrono::milliseconds limit,
    std::string timeout_text);

}  // namespace ferrun_jobs
