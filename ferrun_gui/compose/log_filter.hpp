// The log filter both programs install: directives read from SPDLOG_LEVEL (comma-separated,
// each a level or target=level), what they let through per target, and the sink that
// drops every event the filter refuses before it reaches the outputs behind it.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

namespace ferrun_gui::compose {

inline constexpr std::string_view kLogFilterVariable = "SPDLOG_LEVEL";

struct LogDirective {
  std::string target;  // empty: every target
  spdlog::level::level_enum level = spdlog::level::err;
  bool operator==(const LogDirective&) const = default;
};

// The directives in force; a target takes the level of its longest matching directive
// (a directive names a target or a module path above it), else the plain level. An empty
// directive list lets only ERROR events through.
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
LogFilter log_filter_parse(std::string_view text, std::ostream& report);

// The whole text or nothing: none as soon as one directive cannot be read. An empty text
// is no failure: it is the empty directive list.
std::optional<LogFilter> log_filter_parse_exact(std::string_view text);

// Passes an event on to `inner` when the filter lets its target through; the target is
// the text before the first ": " of the message, as the log helpers write it.
std::shared_ptr<spdlog::sinks::sink> log_filter_sink(LogFilter filter,
                                                     std::shared_ptr<spdlog::sinks::sink> inner);

}  // namespace ferrun_gui::compose
