// The windowed program's logging: one filter (from SPDLOG_LEVEL, else "info") in front of
// two outputs with the same line format, the daily file and the in-memory tail; the
// process-wide set-up that installs them, and the hook that logs an uncaught exception
// before the process ends.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "ferrun_core/clock.hpp"
#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_gui/compose/log_filter.hpp"
#include "ferrun_gui/shell/gui_error.hpp"
#include "ferrun_gui/shell/logging/buffer.hpp"
#include "ferrun_gui/shell/logging/daily_file.hpp"

namespace ferrun_gui::logging {

inline constexpr std::string_view kLogTarget = "ferrun_gui::logging";
inline constexpr std::string_view kProgramVersion = "0.1.0";

// The filter variable's value when it is set, valid UTF-8 and made only of directives that
// parse; otherwise "info".
compose::LogFilter gui_log_filter(const std::optional<std::string>& value);

// A logger (not installed) that writes what `filter` lets through to the file and the tail,
// each line stamped by `clock` when that output formats it.
std::shared_ptr<spdlog::logger> gui_logger_new(std::string name, compose::LogFilter filter,
                                               std::shared_ptr<DailyLogFile> file,
                                               std::shared_ptr<LogBuffer> tail,
                                               std::shared_ptr<const ferrun_core::Clock> clock);

// Once per process, after the single-instance step: opens the daily file in the logs
// folder, makes the process-wide tail, installs the logger and the uncaught-exception
// hook, and logs the start message. Fails with Logging (the folder, ": " and the i/o
// error) when the file cannot be opened, with nothing else set up; or when a logger is
// installed already.
std::expected<std::shared_ptr<DailyLogFile>, GuiError> logging_init(
    const ferrun_core::settings::AppDirs& dirs, const ferrun_core::settings::EnvLookup& env);

// Before logging is set up nothing is recorded: the default logger drops every event.
void logging_drop_until_init();

// "panicked at thread '<name>':\n<what the exception says>", for the exception in flight
// (or none).
std::string panic_description(const std::exception_ptr& error, std::string_view thread_name);
// The ERROR "panic: " + the description, for an exception that reached the top of a
// thread.
void log_panic(const std::exception_ptr& error, std::string_view thread_name);

}  // namespace ferrun_gui::logging
