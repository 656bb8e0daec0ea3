// The console's runtime, asynchronous main and command dispatch.
#include "ferrun_cli/entry.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "ferrun_cli/commands.hpp"
#include "ferrun_cli/logging.hpp"
#include "ferrun_core/settings/app_dirs.hpp"

namespace ferrun_cli {

namespace {

constexpr std::size_t kMaxBlockingThreads = 32;

// One io_context run by one worker thread per processor, and the blocking pool.
class CliRuntime {
 public:
  CliRuntime()
      : guard_(io_.get_executor()),
        pool_(std::min<std::size_t>(kMaxBlockingThreads, 2 * processors())) {
    for (std::size_t i = 0; i < processors(); ++i) workers_.emplace_back([this] { io_.run(); });
  }
  ~CliRuntime() {
    guard_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
    pool_.join();
  }
  CliRuntime(const CliRuntime&) = delete;
  CliRuntime& operator=(const CliRuntime&) = delete;

  asio::io_context& io() { return io_; }
  ferrun_core::sync::BlockingPool& pool() { return pool_; }

 private:
  static std::size_t processors() { return std::max(1U, std::thread::hardware_concurrency()); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  ferrun_core::sync::BlockingPool pool_;
  std::vector<std::thread> workers_;
};

}  // namespace

int cli_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::optional<CliRuntime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << std::endl;
    return 101;
  }
  CliContext context{runtime->io().get_executor(), runtime->pool().get_executor(), &std::cout,
                     &std::cerr, ::isatty(STDERR_FILENO) == 1};
  auto done =
      asio::co_spawn(runtime->io(), cli_async_main(std::move(args), context), asio::use_future);
  return done.get();
}

asio::awaitable<int> cli_async_main(std::vector<std::string> args, CliContext context) {
  install_terminal_logging(ferrun_core::settings::process_env, *context.err);
  auto cli = cli_parse(args, *context.out, *context.err);
  if (!cli) co_return cli.error().status;

  std::expected<void, CliError> outcome;
  try {
    outcome = co_await cli_run(std::move(cli->command), context);
  } catch (const std::exception& e) {
    // A command that throws has failed like any other: the failure line says so.
    outcome = std::unexpected(CliError::message(e.what()));
  }
  if (outcome) co_return kExitSuccess;
  *context.out << std::flush;
  *context.err << "error: " << cli_error_display(outcome.error()) << std::endl;
  co_return kExitFailure;
}

asio::awaitable<std::expected<void, CliError>> cli_run(CliCommand command, CliContext context) {
  if (const auto* scan = command.get_if<CliCommand::Scan>()) {
    co_return cli_scan(scan->folder, *context.out);
  }
  if (auto* probe = std::get_if<CliCommand::Probe>(&command.value)) {
    co_return co_await cli_probe(std::move(*probe), context);
  }
  if (auto* dump = std::get_if<CliCommand::DumpLibrary>(&command.value)) {
    co_return co_await cli_dump_library(std::move(*dump), context);
  }
  co_await cli_tools_report(ferrun_jobs::tool_locator_new({}), context);
  co_return std::expected<void, CliError>();
}

}  // namespace ferrun_cli
