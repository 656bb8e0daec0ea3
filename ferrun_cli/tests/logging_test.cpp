#include "ferrun_cli/logging.hpp"

#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "ferrun_core/log.hpp"

namespace ferrun_cli::logging_test {
namespace {

namespace level = spdlog::level;

TEST(LogFilter, DirectivesAndWhatTheyLetThrough) {
  struct Case {
    const char* text;
    const char* target;
    level::level_enum event;
    bool passes;
    bool reported;  // a directive was refused
  };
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
    std::ostringstream report;
    const auto filter = log_filter_parse(c.text, report);
    EXPECT_EQ(filter.allows(c.target, c.event), c.passes);
    EXPECT_EQ(!report.str().empty(), c.reported) << report.str();
  }
}

TEST(LogFilter, LowestLevelCoversEveryDirective) {
  std::ostringstream report;
  EXPECT_EQ(log_filter_parse("", report).lowest(), level::err);
  EXPECT_EQ(log_filter_parse("warn,ferrun_core=trace", report).lowest(), level::trace);
}

TEST(LogFilter, SinkDropsWhatTheFilterRefuses) {
  std::ostringstream lines;
  auto inner = std::make_shared<spdlog::sinks::ostream_sink_st>(lines);
  inner->set_pattern("%l %v");
  std::ostringstream report;
  auto logger = std::make_shared<spdlog::logger>(
      "t", log_filter_sink(log_filter_parse("warn,ferrun_jobs=debug", report), inner));
  logger->set_level(level::trace);
  const auto previous = spdlog::default_logger();
  spdlog::set_default_logger(logger);
  ferrun_core::log::info("ferrun_core::settings", "dropped");
  ferrun_core::log::warn("ferrun_core::settings", "kept", {{"k", "v"}});
  ferrun_core::log::debug("ferrun_jobs::tools", "also kept");
  spdlog::set_default_logger(previous);
  EXPECT_EQ(lines.str(),
            "warning ferrun_core::settings: kept k=v\ndebug ferrun_jobs::tools: also kept\n");
}

TEST(LogColour, NoColourOnlyWhenSetToText) {
  const auto env = [](std::optional<std::string> value) {
    return [value](std::string_view name) -> std::optional<std::string> {
      if (name == "NO_COLOR") return value;
      return std::nullopt;
    };
  };
  EXPECT_TRUE(log_colour_wanted(env(std::nullopt)));
  EXPECT_TRUE(log_colour_wanted(env("")));
  EXPECT_FALSE(log_colour_wanted(env("1")));
}

}  // namespace
}  // namespace ferrun_cli::logging_test
