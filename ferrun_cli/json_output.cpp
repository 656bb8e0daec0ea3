// Pretty JSON on the console.
#include "ferrun_cli/json_output.hpp"

#include <cerrno>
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
  errno = 0;
  out << text;
  return output_flush(out);
}

std::expected<void, CliError> output_flush(std::ostream& out) {
  if (out.good()) {
    errno = 0;
    out.flush();
  }
  if (out.good()) return {};
  // The stream keeps no error code; the failed write or flush left it in errno.
  const int code = errno;
  const std::string reason = code != 0 ? ferrun_core::IoError::from_errno(code).text()
                                       : std::string("the stream refused the bytes");
  return std::unexpected(CliError::message("could not write the output: " + reason));
}

}  // namespace ferrun_cli
