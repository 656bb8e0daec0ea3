// An environment of the test's own for the live-enhancer supervisor: fixed variables, and a
// server program that "lives" in the given folder.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "ferrun_jobs/tools.hpp"

namespace ferrun_server::testing {

inline ferrun_jobs::EnvironmentReader fixed_environment(
    std::map<std::string, std::string, std::less<>> vars, std::filesystem::path program_dir) {
  return ferrun_jobs::EnvironmentReader{
      .variable = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
      },
      .program_path = [dir =
                           std::move(program_dir)] { return std::optional(dir / "ferrun_server"); },
  };
}

}  // namespace ferrun_server::testing
