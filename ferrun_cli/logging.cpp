// The console's terminal logger.
#include "ferrun_cli/logging.hpp"

#include <ostream>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace ferrun_cli {

namespace compose = ferrun_gui::compose;

bool log_colour_wanted(const ferrun_core::settings::EnvLookup& env) {
  const auto value = env("NO_COLOR");
  // Only emptiness counts: an unset variable and "NO_COLOR=" keep the colour, while "NO_COLOR=0"
  // turns it off.
  return !value || value->empty();
}

void install_terminal_logging(const ferrun_core::settings::EnvLookup& env, std::ostream& report) {
  const auto text = env(compose::kLogFilterVariable);
  auto filter = compose::log_filter_parse(text ? *text : std::string(), report);
  // Read before the filter is moved into the sink below.
  const auto lowest = filter.lowest();
  auto terminal = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
      log_colour_wanted(env) ? spdlog::color_mode::always : spdlog::color_mode::never);
  auto logger = std::make_shared<spdlog::logger>(
      std::string(), compose::log_filter_sink(std::move(filter), terminal));
  // The logger drops events below its level before any sink sees them, so it must let through the
  // lowest level the filter could accept.
  logger->set_level(lowest);
  // Flushes after every line, since a stop by signal leaves through std::_Exit, which flushes
  // nothing.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace ferrun_cli
