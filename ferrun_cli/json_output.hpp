// The console's JSON documents: the shared records, pretty-printed (two-space indent,
// one member or element a line) and followed by one line end, on standard output.
#pragma once

#include <expected>
#include <functional>
#include <iosfwd>
#include <string>
#include <type_traits>

#include "ferrun_cli/cli_error.hpp"
#include "ferrun_core/json/codec.hpp"
#include "ferrun_core/json/writer.hpp"

namespace ferrun_cli {

// Flushes `out`; a write that failed on the way (a full disk, a closed standard output)
// is an error naming its cause.
std::expected<void, CliError> output_flush(std::ostream& out);

// Nothing is written when the document cannot be made (a path that is not UTF-8); a
// failed write is an error.
std::expected<void, CliError> print_json_pretty(
    std::ostream& out, const std::function<void(ferrun_core::json::Writer&)>& write);

// A shared record or list; a function that writes the document takes the form above.
template <class T>
requires(!std::is_invocable_v<const T&, ferrun_core::json::Writer&>)
    std::expected<void, CliError> print_json_pretty(std::ostream& out, const T& value) {
  return print_json_pretty(
      out, [&](ferrun_core::json::Writer& w) { ferrun_core::json::Codec<T>::write(w, value); });
}

}  // namespace ferrun_cli
