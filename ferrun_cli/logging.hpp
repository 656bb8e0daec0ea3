// Terminal logging of the console program: the filter read from SPDLOG_LEVEL (comma-
// separated directives, each a level or target=level) and one global logger whose lines
// go to standard error, coloured unless NO_COLOR is set. Standard output stays for the
// commands' own results, so their JSON remains machine-readable whatever is logged.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

#include "ferrun_core/settings/app_dirs.hpp"

namespace ferrun_cli {

inline constexpr std::string_view kLogFilterVariable = "SPDLOG_LEVEL";

struct LogDirective {
  std::string target;  // empty: every target
  spdlog::level::level_enum level = spdlog::level::err;
  bool operator==(const LogDirective&) const = default;
};

// The directives in force; a target takes the level of its longest matching directive
// (a directive names a target or a module path above it), else the plain level.
struct LogFilter {
  spdlog::level::level_enum level = spdlog::level::err;
  std::vector<LogDirective> targets;

  bool allows(std::string_view target, spdlog::level::level_enum event_level) const;
  // The lowest level any target lets through.
  spdlog::level::level_enum lowest() const;
};

// "trace", "debug", "info", "warn"/"warning", "error", "off", in any letter case.
std::optional<spdlog::level::level_enum> log_level_from_name(std::string_view name);

// Directives that cannot be read are reported on `report`, one line each, and skipped.
// Without a usable directive only ERROR events pass.
LogFilter log_filter_parse(std::string_view text, std::ostream& report);

// Colour is on unless NO_COLOR holds a non-empty text.
bool log_colour_wanted(const ferrun_core::settings::EnvLookup& env);

// Passes an event on to `inner` when the filter lets its target through; the target is
// the text before the first ": " of the message, as the log helpers write it.
std::shared_ptr<spdlog::sinks::sink> log_filter_sink(LogFilter filter,
                                                     std::shared_ptr<spdlog::sinks::sink> inner);

// Installs the process's one terminal logger on standard error.
void install_terminal_logging(const ferrun_core::settings::EnvLookup& env, std::ostream& report);

}  // namespace ferrun_cli
