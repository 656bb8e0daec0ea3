// Test helper: an environment of fixed values, for the code that reads variables through
// an EnvLookup.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ferrun_core/settings/app_dirs.hpp"

namespace ferrun_gui::testing {

inline ferrun_core::settings::EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace ferrun_gui::testing
