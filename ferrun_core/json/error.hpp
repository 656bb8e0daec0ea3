// The error of the JSON reader and writer: a message and, for errors found in a
// document, the line and column where they were found.
#pragma once

#include <cstdint>
#include <string>

namespace ferrun_core::json {

struct JsonError {
  std::string message;
  std::uint64_t line = 0;  // 0: no position
  std::uint64_t column = 0;

  // The message, then " at line L column C" when the error has a position.
  std::string text() const;
};

inline std::string json_error_text(const JsonError& e) {
  return e.text();
}

}  // namespace ferrun_core::json
