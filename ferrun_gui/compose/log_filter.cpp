// The log filter's directives, their matching and the filtering sink.
#include "ferrun_gui/compose/log_filter.hpp"

#include <algorithm>
#include <cctype>
#include <ostream>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>

namespace ferrun_gui::compose {

namespace {

namespace level = spdlog::level;

// Turns a comma-separated text into level thresholds and holds log messages against them. Both
// public parsers run the same directive reader and differ in the callback they give it: one
// reports a bad directive and lets reading go on, the other stops at the first and drops the
// result. The sink cuts the target from the front of each message and asks the filter about it, so
// a message reaches its per-target level only when it is written as "target: text".
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The rest after the prefix must be empty or begin with "::", so that a directive matches whole
// path segments: "app::db" covers "app::db" and "app::db::pool" but not "app::dbx".
bool target_matches(std::string_view target, std::string_view directive) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Reads the directives in order; `refused` is told of each that cannot be read and says
// whether reading goes on.
template <class Refused>
LogFilter parse_directives(std::string_view text, Refused refused) {
  LogFilter filter;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto word = trim(text.substr(0, comma));
    // Without a comma the word was the whole remaining text, and emptying the text ends the loop.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Blank entries, as in "info,,app=debug" or after a trailing comma, are skipped without
    // counting as refused.
    if (word.empty()) continue;

    const auto eq = word.find('=');
    const auto target =
        eq == std::string_view::npos ? std::string_view() : trim(word.substr(0, eq));
    const auto name = eq == std::string_view::npos ? word : trim(word.substr(eq + 1));
    const auto parsed = log_level_from_name(name);
    // A word such as "=debug" is refused here; its empty target would otherwise pass for a plain
    // level below.
    if (!parsed || (eq != std::string_view::npos && target.empty())) {
      if (!refused(word)) return filter;
      continue;
    }
    if (target.empty()) {
      // A later plain level replaces an earlier one: "info,debug" ends at debug.
      filter.level = *parsed;
    } else {
      filter.targets.push_back(LogDirective{std::string(target), *parsed});
    }
  }
  return filter;
}

class TargetFilterSink final : public spdlog::sinks::sink {
 public:
  TargetFilterSink(LogFilter filter, std::shared_ptr<spdlog::sinks::sink> inner)
      : filter_(std::move(filter)), inner_(std::move(inner)) {}

  void log(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    const auto colon = payload.find(": ");
    // A message without ": " gets the empty target, which no named directive matches, so the plain
    // level decides.
    const auto target =
        colon == std::string_view::npos ? std::string_view() : payload.substr(0, colon);
    if (filter_.allows(target, msg.level)) inner_->log(msg);
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

 private:
  LogFilter filter_;
  std::shared_ptr<spdlog::sinks::sink> inner_;
};

}  // namespace

bool LogFilter::allows(std::string_view target, level::level_enum event_level) const {
  auto threshold = level;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& d : targets) {
    // With equal lengths the later directive wins: "app=info,app=debug" gives debug for "app". The
    // matched flag lets the first match replace the plain level whatever its length.
    if (target_matches(target, d.target) && (!matched || d.target.size() >= best)) {
      threshold = d.level;
      best = d.target.size();
      matched = true;
    }
  }
  // Off is the highest level, so the comparison alone would still let through an event that itself
  // carries the level off.
  return threshold != level::off && event_level >= threshold;
}

level::level_enum LogFilter::lowest() const {
  auto low = level;
  // The minimum relies on spdlog numbering its levels upwards from trace to off: "warn,app=debug"
  // gives debug, while "warn,app=error" stays at warn.
  for (const auto& d : targets) low = std::min(low, d.level);
  return low;
}

std::optional<level::level_enum> log_level_from_name(std::string_view name) {
  std::string lower(name);
  // Taking unsigned char matters because std::tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return level::trace;
  if (lower == "debug") return level::debug;
  if (lower == "info") return level::info;
  if (lower == "warn" || lower == "warning") return level::warn;
  if (lower == "error") return level::err;
  if (lower == "off") return level::off;
  return std::nullopt;
}

LogFilter log_filter_parse(std::string_view text, std::ostream& report) {
  return parse_directives(text, [&report](std::string_view word) {
    report << "ignoring the log filter directive `" << word << "`: not a level or target=level\n";
    return true;
  });
}

std::optional<LogFilter> log_filter_parse_exact(std::string_view text) {
  bool refused = false;
  auto filter = parse_directives(text, [&refused](std::string_view) {
    refused = true;
    return false;
  });
  if (refused) return std::nullopt;
  return filter;
}

std::shared_ptr<spdlog::sinks::sink> log_filter_sink(LogFilter filter,
                                                     std::shared_ptr<spdlog::sinks::sink> inner) {
  return std::make_shared<TargetFilterSink>(std::move(filter), std::move(inner));
}

}  // namespace ferrun_gui::compose
