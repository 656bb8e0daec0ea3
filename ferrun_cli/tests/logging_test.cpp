/*
 * Checks how NO_COLOR decides on coloured logs, using a lookup that knows this one name: colour
 * stays on while it is unset and goes off for text such as 1.
 */
#include "ferrun_cli/logging.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ferrun_cli::logging_test {
namespace {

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
