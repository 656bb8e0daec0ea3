/*
 * Renders a JsonError as text, leaving out the position when line is 0.
 */
#include "ferrun_core/json/error.hpp"

#include <fmt/format.h>

namespace ferrun_core::json {

std::string JsonError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace ferrun_core::json
