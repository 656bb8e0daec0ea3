// The windowed program's filter, outputs, logger set-up and uncaught-exception hook.
#include "ferrun_gui/shell/logging/setup.hpp"

#include <pthread.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "ferrun_core/log.hpp"
#include "ferrun_core/utf8.hpp"
#include "ferrun_gui/shell/logging/line.hpp"

namespace ferrun_gui::logging {

namespace {

// Connects spdlog to the daily file and the in-memory tail, and logs uncaught exceptions before
// the process ends. An event passes the logger's level, then the filter sink, then FanOutSink,
// which gives it to the file and tail sinks; each formats its own line. logging_init builds this
// chain, makes it the default logger and only then installs the terminate hook, so that the hook
// has somewhere to write. The previous terminate handler is kept under hook_mutex.
std::string_view payload_of(const spdlog::details::log_msg& msg) {
  return {msg.payload.data(), msg.payload.size()};
}

// Our line format is fixed: patterns and formatters handed down by spdlog are ignored.
class LineSink : public spdlog::sinks::sink {
 public:
  // Nothing is buffered: the file sink writes each event at once and the tail is memory.
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

class DailyFileSink final : public LineSink {
 public:
  explicit DailyFileSink(std::shared_ptr<DailyLogFile> file) : file_(std::move(file)) {}
  void log(const spdlog::details::log_msg& msg) override {
    const auto level = msg.level;
    // The view points into the message and is not copied; that works because write_event calls the
    // formatter before it returns.
    const auto text = payload_of(msg);
    // A failed write loses this event for the file only; the next one tries again.
    (void)file_->write_event(
        [level, text](std::int64_t unix_ns) { return format_log_line(unix_ns, level, text); });
  }

 private:
  std::shared_ptr<DailyLogFile> file_;
};

class TailSink final : public LineSink {
 public:
  TailSink(std::shared_ptr<LogBuffer> tail, std::shared_ptr<const ferrun_core::Clock> clock)
      : tail_(std::move(tail)), clock_(std::move(clock)) {}
  void log(const spdlog::details::log_msg& msg) override {
    // The tail reads the clock itself, so its time stamp can differ slightly from the one in the
    // file for the same event.
    tail_->append(format_log_line(clock_->now_unix_ns(), msg.level, payload_of(msg)));
  }

 private:
  std::shared_ptr<LogBuffer> tail_;
  std::shared_ptr<const ferrun_core::Clock> clock_;
};

// Hands each event to every output in turn; each output takes its own lock, never two at
// once.
class FanOutSink final : public LineSink {
 public:
  explicit FanOutSink(std::vector<std::shared_ptr<spdlog::sinks::sink>> outputs)
      : outputs_(std::move(outputs)) {}
  void log(const spdlog::details::log_msg& msg) override {
    for (const auto& output : outputs_) output->log(msg);
  }

 private:
  std::vector<std::shared_ptr<spdlog::sinks::sink>> outputs_;
};

std::string current_thread_name() {
  std::array<char, 64> name{};
  // On failure the text is still usable in the panic message.
  if (::pthread_getname_np(::pthread_self(), name.data(), name.size()) != 0) return "unnamed";
  return name.data();
}

std::mutex hook_mutex;
std::terminate_handler previous_terminate = nullptr;

// Runs on the thread that called terminate, so the current exception and thread name are the
// failing ones. It logs first, because the previous handler normally ends the process.
[[noreturn]] void panic_hook() {
  log_panic(std::current_exception(), current_thread_name());
  std::terminate_handler previous = nullptr;
  {
    std::lock_guard lock(hook_mutex);
    // Copied out so that the lock is not held while the previous handler runs.
    previous = previous_terminate;
  }
  if (previous != nullptr) previous();
  // Reached without a previous handler or if that one returns; a terminate handler must not
  // return.
  std::abort();
}

}  // namespace

compose::LogFilter gui_log_filter(const std::optional<std::string>& value) {
  // An unset variable, invalid UTF-8 or a value that does not parse all end in the info default
  // below, without an error.
  if (value && ferrun_core::utf8::is_valid(*value)) {
    if (auto filter = compose::log_filter_parse_exact(*value)) return std::move(*filter);
  }
  return compose::LogFilter{spdlog::level::info, {}};
}

std::shared_ptr<spdlog::logger> gui_logger_new(std::string name, compose::LogFilter filter,
                                               std::shared_ptr<DailyLogFile> file,
                                               std::shared_ptr<LogBuffer> tail,
                                               std::shared_ptr<const ferrun_core::Clock> clock) {
  // Read before the filter is moved into its sink below.
  const auto lowest = filter.lowest();
  std::vector<std::shared_ptr<spdlog::sinks::sink>> outputs;
  // Either output may be null and is then left out; with neither, events are accepted and go
  // nowhere.
  if (file) outputs.push_back(std::make_shared<DailyFileSink>(std::move(file)));
  if (tail) outputs.push_back(std::make_shared<TailSink>(std::move(tail), std::move(clock)));
  auto logger = std::make_shared<spdlog::logger>(
      std::move(name), compose::log_filter_sink(std::move(filter),
                                                std::make_shared<FanOutSink>(std::move(outputs))));
  // The logger's own default level is info, which would stop debug and trace events before the
  // filter saw them. The filter's lowest level lets those through and drops the rest early.
  logger->set_level(lowest);
  return logger;
}

std::expected<std::shared_ptr<DailyLogFile>, GuiError> logging_init(
    const ferrun_core::settings::AppDirs& dirs, const ferrun_core::settings::EnvLookup& env) {
  std::shared_ptr<const ferrun_core::Clock> clock = std::make_shared<ferrun_core::SystemClock>();
  auto file = DailyLogFile::open(dirs.logs_dir, clock);
  if (!file)
    return std::unexpected(GuiError::logging(dirs.logs_dir.string() + ": " + file.error().text()));
  // Made only after the file opened, so a failed open leaves log_buffer_global without a tail.
  auto tail = log_buffer_install(kLogTailLines);
  auto filter = gui_log_filter(env(compose::kLogFilterVariable));
  auto logger = gui_logger_new("QuorvelServer", std::move(filter), *file, tail, clock);
  try {
    // Throws when the name is already registered. Returning then leaves the default logger and
    // terminate handler as they were, so panic_hook is not saved as its own predecessor.
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex& e) {
    return std::unexpected(GuiError::logging(e.what()));
  }
  ferrun_core::log::set_field_style(ferrun_core::log::FieldStyle::Plain);
  spdlog::set_default_logger(std::move(logger));
  {
    std::lock_guard lock(hook_mutex);
    // The swap and the store share one lock, so a hook that runs at once on another thread waits
    // for the saved handler.
    previous_terminate = std::set_terminate(panic_hook);
  }
  // Logged last, so that it reaches the new file and tail.
  ferrun_core::log::info(kLogTarget, "Quorvel Server " + std::string(kProgramVersion) + " started");
  return std::move(*file);
}

void logging_drop_until_init() {
  // A logger with no sinks and level off replaces spdlog's default one, which would print to the
  // console.
  auto logger = std::make_shared<spdlog::logger>(std::string());
  logger->set_level(spdlog::level::off);
  spdlog::set_default_logger(std::move(logger));
}

std::string panic_description(const std::exception_ptr& error, std::string_view thread_name) {
  std::string message;
  if (!error) {
    message = "terminate called without an active exception";
  } else {
    try {
      // Rethrowing is how the type behind an exception_ptr is found. A std::runtime_error "boom"
      // on thread "main" gives "panicked at thread 'main':", a line break and "boom".
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "an exception that is not a std::exception";
    }
  }
  return "panicked at thread '" + std::string(thread_name) + "':\n" + message;
}

void log_panic(const std::exception_ptr& error, std::string_view thread_name) {
  // Goes through the default logger, so before logging_init it lands wherever that logger then
  // points.
  ferrun_core::log::error(kLogTarget, "panic: " + panic_description(error, thread_name));
}

}  // namespace ferrun_gui::logging
