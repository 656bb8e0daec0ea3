// Child processes awaited on the runtime: pipes as Asio descriptors, the exit through the
// child's pidfd (or a short poll where the system has none).
#include "ferrun_jobs/process.hpp"

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "ferrun_core/log.hpp"
#include "ferrun_core/sync/strand.hpp"
#include "ferrun_core/utf8.hpp"
#include "ferrun_jobs/text.hpp"

namespace ferrun_jobs {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Runs a tool as an awaited child process and turns its output, exit status and failures into
// values. run_output_body starts a Child, then drains both pipes and waits for the exit at the
// same time; run_output calls it without a limit, and run_output_within races it against a timer.
// Child wraps the descriptors of the spawned process in Asio objects and remembers the exit
// status. Cancellation travels as an exception, while failures of the tool come back as ToolError.
constexpr std::string_view kProcessLog = "ferrun_jobs::tools";
// How often the exit is looked at where no pidfd tells it.
constexpr std::chrono::milliseconds kExitPollInterval{10};

// Only the system category carries errno values. Codes of other categories have their own
// numbering, so just their message is kept.
IoError io_error_from(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return IoError::from_errno(ec.value());
  return IoError::make(ferrun_core::IoKind::Other, ec.message());
}

// Reads a pipe to its end into `out`; a read error ends the stream like its end does, and
// is kept in `error`.
asio::awaitable<void> read_to_end(asio::posix::stream_descriptor& pipe, std::string& out,
                                  std::optional<IoError>& error) {
  std::vector<char> buffer(65536);
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // as_tuple delivers cancellation as an ordinary error code; without this line it would pass
    // for a read error and the caller would carry on.
    if (ec == asio::error::operation_aborted) throw_aborted();
    if (ec) {
      // A failed read is stored, not thrown, because an exception would cancel the other pipe and
      // the wait for the exit.
      if (ec != asio::error::eof) error = io_error_from(ec);
      co_return;
    }
    out.append(buffer.data(), n);
  }
}

// Writes the result through a reference, so that the operand yields nothing and the group in
// run_output_body has no values to unpack.
asio::awaitable<void> wait_into(Child& child, IoResult<ExitStatus>& status) {
  status = co_await child.wait();
}

asio::awaitable<std::expected<std::string, ToolError>> run_output_body(
    std::filesystem::path program, std::vector<std::string> args) {
  const std::string program_text = path_text(program);
  auto request = command_new(program, false);
  request.args = std::move(args);
  // The child uses the current executor, so its completions resume where this coroutine runs.
  auto child = Child::start(co_await asio::this_coro::executor, request);
  if (!child) co_return std::unexpected(ToolError::Start{program_text, child.error()});

  // The three operands refer to this frame, which outlives them: the group is awaited here,
  // also when it is cancelled.
  std::string out;
  std::string err;
  std::optional<IoError> out_error;
  std::optional<IoError> err_error;
  // A placeholder, since the type needs a value; wait_into overwrites it.
  IoResult<ExitStatus> status = std::unexpected(IoError::from_errno(ECHILD));
  // Both pipes must be read together: a child that fills one while only the other is drained would
  // block and never exit. If an operand throws, the group cancels the others and waits for them
  // before passing the exception on.
  auto all = read_to_end((*child)->stdout_pipe(), out, out_error) &&
             read_to_end((*child)->stderr_pipe(), err, err_error) && wait_into(**child, status);
  co_await std::move(all);

  // Read errors are reported before the exit status, because output that broke off is unusable
  // even if the tool succeeded.
  for (const auto* e : {&out_error, &err_error}) {
    if (*e) co_return std::unexpected(ToolError::Start{program_text, **e});
  }
  if (!status) co_return std::unexpected(ToolError::Start{program_text, status.error()});
  if (!status->success()) {
    // Standard error is only message text, so bad bytes are tolerated there; standard output is
    // the result and must be valid UTF-8.
    co_return std::unexpected(ToolError::Exited{
        program_text, *status, std::string(trim_white_space(text_from_bytes_lossy(err)))});
  }
  if (!ferrun_core::utf8::is_valid(out))
    co_return std::unexpected(ToolError::NotUtf8{program_text});
  co_return out;
}

}  // namespace

void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

ferrun_core::process::SpawnRequest command_new(const std::filesystem::path& program,
                                               bool low_priority) {
  return ferrun_core::process::SpawnRequest{
      .program = program, .args = {}, .low_priority = low_priority};
}

// release() hands each descriptor to its Asio object, which then closes it. process_ must be
// declared before the pipes, since members are initialised in declaration order and these are
// taken from it.
Child::Child(asio::any_io_executor ex, ferrun_core::process::ChildProcess process)
    : process_(std::move(process)),
      out_(ex, process_.take_stdout().release()),
      err_(ex, process_.take_stderr().release()),
      poll_timer_(ex) {
  auto exit_fd = process_.take_exit_fd();
  // Without a pidfd the watch stays empty, and wait() falls back to the timer.
  if (exit_fd.get() >= 0) exit_watch_.emplace(ex, exit_fd.release());
}

IoResult<std::unique_ptr<Child>> Child::start(asio::any_io_executor ex,
                                              const ferrun_core::process::SpawnRequest& request) {
  auto process = ferrun_core::process::ChildProcess::spawn(request);
  if (!process) return std::unexpected(process.error());
  return std::make_unique<Child>(std::move(ex), std::move(*process));
}

// The stored status lets wait() be called again after the child has been reaped, when asking the
// process would fail.
asio::awaitable<IoResult<ExitStatus>> Child::wait() {
  for (;;) {
    if (status_) co_return *status_;
    auto polled = process_.try_wait();
    if (!polled) co_return std::unexpected(polled.error());
    if (*polled) {
      status_ = **polled;
      co_return *status_;
    }
    boost::system::error_code ec;
    // An exit between try_wait and this wait is not missed, because a pidfd stays readable once
    // the process has ended. Waking up only leads back to try_wait, which fetches the status.
    if (exit_watch_) {
      std::tie(ec) = co_await exit_watch_->async_wait(asio::posix::descriptor_base::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
    } else {
      poll_timer_.expires_after(kExitPollInterval);
      std::tie(ec) = co_await poll_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (ec == asio::error::operation_aborted) throw_aborted();
    if (ec) co_return std::unexpected(io_error_from(ec));
  }
}

// Waits after the kill so that the child is reaped and leaves no zombie. Errors are only logged,
// so callers cannot tell a kill from a child that had already gone.
asio::awaitable<void> child_kill(Child& child) {
  if (child.process().reaped()) co_return;
  if (auto killed = child.process().kill(); !killed) {
    ferrun_core::log::debug(kProcessLog, "the child was already gone",
                            {{"error", killed.error().text()}});
    co_return;
  }
  if (auto waited = co_await child.wait(); !waited) {
    ferrun_core::log::debug(kProcessLog, "the child was already gone",
                            {{"error", waited.error().text()}});
  }
}

// Without a moment the timer is set to the far end of the clock, so the wait ends only by
// cancellation, which arrives as an exception.
asio::awaitable<void> deadline_wait(std::optional<MonotonicTime> moment) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(moment.value_or(MonotonicTime::max()));
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::expected<std::string, ToolError>> run_output(std::filesystem::path program,
                                                                  std::vector<std::string> args) {
  // The operands of the group run as coroutines of their own; the strand keeps a multi-threaded
  // executor from running them at the same time. Program and arguments are moved in by value,
  // because the body starts only when it is awaited.
  return ferrun_core::sync::run_on_own_strand(run_output_body(std::move(program), std::move(args)));
}

namespace {

asio::awaitable<std::expected<std::string, ToolError>> run_output_within_body(
    std::filesystem::path program, std::vector<std::string> args, std::chrono::milliseconds limit) {
  // Whole seconds for the message only, rounded down: 1500 ms is reported as 1, while the timer
  // keeps the full limit.
  const auto seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  // The limit includes starting the child. When the timer wins, the run is cancelled and its
  // frame, which owns the child, is destroyed before the race returns.
  auto race = run_output_body(std::move(program), std::move(args)) ||
              deadline_wait(std::chrono::steady_clock::now() + limit);
  auto first = co_await std::move(race);
  // Index 1 is the timer. A tool that failed in time also wins as index 0, since its error is a
  // value and not an exception.
  if (first.index() == 1) co_return std::unexpected(ToolError::TimedOut{seconds});
  co_return std::move(std::get<0>(first));
}

}  // namespace

asio::awaitable<std::expected<std::string, ToolError>> run_output_within(
    std::filesystem::path program, std::vector<std::string> args, std::chrono::milliseconds limit) {
  return ferrun_core::sync::run_on_own_strand(
      run_output_within_body(std::move(program), std::move(args), limit));
}

}  // namespace ferrun_jobs
