// The shared log filter: its directives, what they let through, and its sink.
#include "ferrun_gui/compose/log_filter.hpp"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "ferrun_core/log.hpp"

namespace ferrun_gui::compose::log_filter_test {
namespace {

namespace level = spdlog::level;

// Each row parses one text and puts a single event to the result, so rows that share a text pin
// both sides of a threshold: with the empty text a warning is refused and an error passes, which
// makes err the default. A refused directive goes to the report and is skipped, so "bogus,debug"
// still lets debug through, while "nonsense" alone leaves the default in place.
TEST(LogFilter, DirectivesAndWhatTheyLetThrough) {
  struct Case {
    const char* text;
    const char* target;
    level::level_enum event;
    bool passes;
    bool reported;  // a directive was refused
  };
  // A target directive covers names below it after "::", so "ferrun_core" does not reach
  // "ferrun_core_other". The more specific of two matches wins in either order. A target that no
  // directive names falls back to the plain level, which stays err in "ferrun_core=debug", so the
  // ferrun_jobs warning is refused.
  const std::vector<Case> cases = {
      {"", "ferrun_core::settings", level::warn, false, false},
      {"", "ferrun_core::settings", level::err, true, false},
      {"info", "ferrun_core::settings", level::info, true, false},
      {"info", "ferrun_core::settings", level::debug, false, false},
      {"WARN", "x", level::warn, true, false},
      {"nonsense", "x", level::warn, false, true},
      {"nonsense", "x", level::err, true, true},
      {"=info", "x", level::info, false, true},
      {"bogus,debug", "x", level::debug, true, true},
      {"off", "x", level::critical, false, false},
      {"ferrun_core=debug", "ferrun_core::settings", level::debug, true, false},
      {"ferrun_core=debug", "ferrun_core_other", level::debug, false, false},
      {"ferrun_core=debug", "ferrun_jobs", level::warn, false, false},
      {"ferrun_core=debug,ferrun_core::settings=error", "ferrun_core::settings", level::warn, false,
       false},
      {"ferrun_core::settings=error, ferrun_core=debug", "ferrun_core::settings", level::warn,
       false, false},
      {"info,ferrun_jobs=off", "ferrun_jobs::tools", level::err, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.target);
    // A fresh stream for each row; a report left by an earlier row would count as this one's.
    std::ostringstream report;
    const auto filter = log_filter_parse(c.text, report);
    EXPECT_EQ(filter.allows(c.target, c.event), c.passes);
    EXPECT_EQ(!report.str().empty(), c.reported) << report.str();
  }
}

// The lowest level spans the plain level and the targets' levels, so a coarse check against it
// cannot drop an event that one target wants: trace for ferrun_core wins over the plain warn.
TEST(LogFilter, LowestLevelCoversEveryDirective) {
  std::ostringstream report;
  EXPECT_EQ(log_filter_parse("", report).lowest(), level::err);
  EXPECT_EQ(log_filter_parse("warn,ferrun_core=trace", report).lowest(), level::trace);
}

TEST(LogFilter, SinkDropsWhatTheFilterRefuses) {
  std::ostringstream lines;
  auto inner = std::make_shared<spdlog::sinks::ostream_sink_st>(lines);
  // Level and text without a time stamp, so the captured output can be compared whole.
  inner->set_pattern("%l %v");
  std::ostringstream report;
  auto logger = std::make_shared<spdlog::logger>(
      "t", log_filter_sink(log_filter_parse("warn,ferrun_jobs=debug", report), inner));
  // A new spdlog logger starts at info and would drop the debug line before the sink's filter saw
  // it.
  logger->set_level(level::trace);
  // The log calls below reach the default logger, so it is swapped and then put back; a later test
  // would otherwise write into `lines` after its end.
  const auto previous = spdlog::default_logger();
  spdlog::set_default_logger(logger);
  ferrun_core::log::info("ferrun_core::settings", "dropped");
  ferrun_core::log::warn("ferrun_core::settings", "kept", {{"k", "v"}});
  ferrun_core::log::debug("ferrun_jobs::tools", "also kept");
  spdlog::set_default_logger(previous);
  EXPECT_EQ(lines.str(),
            "warning ferrun_core::settings: kept k=v\ndebug ferrun_jobs::tools: also kept\n");
}

// The strict parse gives no filter at all for one bad directive: "info,loud" fails, although its
// first half is good. Blank pieces are not bad, so " , " parses to the default err with no
// targets.
TEST(LogFilter, ExactParseRefusesTheWholeTextForOneBadDirective) {
  struct Case {
    const char* text;
    bool parses;
    level::level_enum plain;
    std::size_t targets;
  };
  const std::vector<Case> cases = {
      {"", true, level::err, 0},
      {" , ", true, level::err, 0},
      {"debug", true, level::debug, 0},
      {"warn,ferrun_gui=trace", true, level::warn, 1},
      {"ferrun_gui::logging=info", true, level::err, 1},
      {"loud", false, level::err, 0},
      {"info,loud", false, level::err, 0},
      {"ferrun_gui=", false, level::err, 0},
      {"=debug", false, level::err, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto filter = log_filter_parse_exact(c.text);
    ASSERT_EQ(filter.has_value(), c.parses);
    // A refused text has no filter to look into; the level and count in those rows are
    // placeholders.
    if (!filter) continue;
    EXPECT_EQ(filter->level, c.plain);
    EXPECT_EQ(filter->targets.size(), c.targets);
  }
}

}  // namespace
}  // namespace ferrun_gui::compose::log_filter_test
