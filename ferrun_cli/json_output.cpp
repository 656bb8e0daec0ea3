// Pretty JSON on the console.
#include "ferrun_cli/json_output.hpp"

#include <ostream>

namespace ferrun_cli {

std::expected<void, CliError> print_json_pretty(
    std::ostream& out, const std::function<void(ferrun_core::json::Writer&)>& write) {
  std::string text;
  ferrun_core::json::Writer w(text, true);
  write(w);
  if (w.failure()) {
    return std::unexpected(CliError(CliError::Json{ferrun_core::json::JsonError{*w.failure()}}));
  }
  text.push_back('\n');
  out << text << std::flush;
  return {};
}

}  // namespace ferrun_cli
