// ToolProgram's runs: ffmpeg with a live feed, a time limit, a cancel signal and a bounded
// drain after the exit; ffprobe to the end, its failures told as probe texts.
#include "ferrun_jobs/runner.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "ferrun_core/probe/parse.hpp"
#include "ferrun_core/sync/strand.hpp"
#include "ferrun_jobs/process.hpp"
#include "ferrun_jobs/text.hpp"

namespace ferrun_jobs {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kStdoutChunk = 65536;
constexpr std::size_t kStderrChunk = 4096;

bool is_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// What the parts of one ffmpeg run share. Every part runs on the run's strand.
struct RunState {
  Child& child;
  OutputSink& sink;
  std::chrono::milliseconds drain_grace;
  StderrLines stderr_lines;
  std::optional<ExitStatus> status;
  std::optional<IoError> wait_error;
  // Set to the end of the drain once the child has exited; never fires before.
  asio::steady_timer drain_timer;
};

asio::awaitable<void> pump_stdout(RunState& st) {
  std::vector<std::uint8_t> buffer(kStdoutChunk);
  for (;;) {
    auto [ec, n] = co_await st.child.stdout_pipe().async_read_some(
        asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw_aborted();
    if (ec) co_return;  // the end, or a read error: the stream is closed either way
    st.sink.on_stdout(std::span(buffer.data(), n));
  }
}

asio::awaitable<void> pump_stderr(RunState& st) {
  std::vector<std::uint8_t> buffer(kStderrChunk);
  for (;;) {
    auto [ec, n] = co_await st.child.stderr_pipe().async_read_some(
        asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw_aborted();
    if (ec) co_return;
    st.stderr_lines.feed(std::span(buffer.data(), n), st.sink);
  }
}

asio::awaitable<void> watch_exit(RunState& st) {
  auto status = co_await st.child.wait();
  if (status) {
    st.status = *status;
    st.drain_timer.expires_after(st.drain_grace);
  } else {
    st.wait_error = status.error();
    st.drain_timer.expires_after(std::chrono::milliseconds(0));
  }
}

// Ends once the drain after the exit is over (or at once after a wait error).
asio::awaitable<void> drain_over(RunState& st) {
  for (;;) {
    auto [ec] = co_await st.drain_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return;
    // Aborted: either this wait was cancelled, or the exit moved the timer's expiry.
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) throw_aborted();
  }
}

asio::awaitable<std::expected<FfmpegOutcome, ToolError>> ffmpeg_run_body(
    std::filesystem::path program, const FfmpegRun& request, OutputSink& sink,
    ShutdownSignal cancel, RunnerTimings timings) {
  auto ex = co_await asio::this_coro::executor;
  auto spawn = command_new(program, request.low_priority);
  spawn.args = request.args;
  auto started = Child::start(ex, spawn);
  if (!started) co_return std::unexpected(ToolError::Start{path_text(program), started.error()});
  Child& child = **started;

  std::optional<MonotonicTime> deadline;
  if (request.timeout) {
    deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(*request.timeout);
  }
  RunState st{.child = child,
              .sink = sink,
              .drain_grace = timings.drain_grace,
              .stderr_lines = {},
              .status = {},
              .wait_error = {},
              .drain_timer = asio::steady_timer(ex, MonotonicTime::max())};

  // The operands refer to `st` and `child`, which outlive them: the race is awaited here.
  auto io_done = pump_stdout(st) && pump_stderr(st) && watch_exit(st);
  auto race = std::move(io_done) || drain_over(st) || cancel.wait() || deadline_wait(deadline);
  const auto first = co_await std::move(race);

  if (first.index() == 2) {
    co_await child_kill(child);
    co_return std::unexpected(ToolError::cancelled());
  }
  if (first.index() == 3) {
    co_await child_kill(child);
    co_return std::unexpected(ToolError::TimedOut{timeout_whole_seconds(*request.timeout)});
  }
  st.stderr_lines.finish(sink);
  if (st.wait_error) co_return std::unexpected(ToolError::io(*st.wait_error));
  if (!st.status) {
    co_return std::unexpected(
        ToolError::io(IoError::make(ferrun_core::IoKind::Other, "the child was not waited for")));
  }
  co_return FfmpegOutcome{.status = *st.status, .success = st.status->success()};
}

}  // namespace

void CaptureSink::on_stdout(std::span<const std::uint8_t> bytes) {
  const std::size_t held = stdout_bytes.size();
  const std::size_t room = held < stdout_limit ? stdout_limit - held : 0;
  if (bytes.size() > room) truncated = true;
  const std::size_t take = std::min(room, bytes.size());
  stdout_bytes.insert(stdout_bytes.end(), bytes.begin(), bytes.begin() + static_cast<long>(take));
}

void CaptureSink::on_stderr_line(std::string line) {
  if (stderr_lines.size() == kStderrLines) stderr_lines.pop_front();
  stderr_lines.push_back(std::move(line));
}

void StderrLines::feed(std::span<const std::uint8_t> bytes, OutputSink& sink) {
  for (const std::uint8_t b : bytes) {
    if (b == '\r' || b == '\n') {
      if (!line_.empty()) sink.on_stderr_line(text_from_bytes_lossy(std::exchange(line_, {})));
      continue;
    }
    if (line_.size() < kMaxLineBytes) line_.push_back(static_cast<char>(b));
  }
}

void StderrLines::finish(OutputSink& sink) {
  if (!line_.empty()) sink.on_stderr_line(text_from_bytes_lossy(std::exchange(line_, {})));
}

std::uint64_t timeout_whole_seconds(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return 0;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const auto seconds = static_cast<std::uint64_t>(whole.count());
  return timeout > whole ? seconds + 1 : seconds;
}

ToolProgram::ToolProgram(std::optional<std::filesystem::path> program, RunnerTimings timings)
    : program_(std::move(program)), timings_(timings) {
  if (program_ && !program_->is_absolute()) program_.reset();
}

asio::awaitable<std::expected<FfmpegOutcome, ToolError>> ToolProgram::run(const FfmpegRun& request,
                                                                          OutputSink& sink,
                                                                          ShutdownSignal cancel) {
  return ffmpeg_run(*this, request, sink, std::move(cancel));
}

asio::awaitable<std::expected<std::string, CoreError>> ToolProgram::probe_json(
    std::filesystem::path path) {
  return ffprobe_run(*this, std::move(path));
}

asio::awaitable<std::expected<FfmpegOutcome, ToolError>> ffmpeg_run(const ToolProgram& tool,
                                                                    const FfmpegRun& request,
                                                                    OutputSink& sink,
                                                                    ShutdownSignal cancel) {
  if (cancel.is_triggered()) co_return std::unexpected(ToolError::cancelled());
  if (!tool.program()) co_return std::unexpected(ToolError::not_found());
  // One strand for the whole run: the sink is called one call at a time.
  auto body = ffmpeg_run_body(*tool.program(), request, sink, std::move(cancel), tool.timings());
  co_return co_await ferrun_core::sync::run_on_own_strand(std::move(body));
}

CoreError ffprobe_failure(const ToolError& error) {
  if (error.is<ToolError::Start>()) return CoreError::probe("ffprobe could not be started");
  if (const auto* exited = error.get_if<ToolError::Exited>()) {
    std::string_view rest = exited->stderr_text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const auto line = trim_white_space(rest.substr(0, end));
      if (!line.empty()) return CoreError::probe(std::string(line));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return CoreError::probe("ffprobe failed without a message");
  }
  return CoreError::probe(error.message());
}

asio::awaitable<std::expected<std::string, CoreError>> ffprobe_run(const ToolProgram& tool,
                                                                   std::filesystem::path path) {
  // A tool that was not found counts as one that could not be started.
  if (!tool.program()) co_return std::unexpected(CoreError::probe("ffprobe could not be started"));
  auto output = co_await run_output(*tool.program(), ferrun_core::probe::ffprobe_args(path));
  if (output) co_return std::move(*output);
  co_return std::unexpected(ffprobe_failure(output.error()));
}

asio::awaitable<std::expected<std::string, CoreError>> ffprobe_run_within(
    const ToolProgram& tool, std::filesystem::path path, std::chrono::milliseconds limit,
    std::string timeout_text) {
  if (!tool.program()) {
    co_return std::unexpected(
        CoreError(IoError::make(ferrun_core::IoKind::NotFound, "ffprobe not found")));
  }
  // A relative name would be read by ffprobe as a protocol ("pipe:0.mp4") or an option.
  if (!path.is_absolute()) {
    co_return std::unexpected(CoreError(IoError::make(ferrun_core::IoKind::InvalidInput,
                                                      "not an absolute path: " + path_text(path))));
  }
  auto output =
      co_await run_output_within(*tool.program(), ferrun_core::probe::ffprobe_args(path), limit);
  if (output) co_return std::move(*output);
  const ToolError& error = output.error();
  if (const auto* start = error.get_if<ToolError::Start>()) {
    // The tool or the machine is at fault, not the file: out of descriptors or memory, or
    // a program that is not there.
    co_return std::unexpected(CoreError(
        IoError::make(start->error.kind(),
                      fmt::format("could not start {}: {}", start->program, start->error.text()))));
  }
  if (error.is<ToolError::TimedOut>()) co_return std::unexpected(CoreError::probe(timeout_text));
  co_return std::unexpected(ffprobe_failure(error));
}

}  // namespace ferrun_jobs
