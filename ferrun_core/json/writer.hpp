// The JSON writer: compact by default (the stored files, API bodies and events) or
// pretty with a two-space indent (settings.json and console output). Floats take the
// shortest form that reads back to the same value, always with a fraction digit or an
// exponent; non-finite floats are written as null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferrun_core/json/value.hpp"

namespace ferrun_core::json {

std::string format_f64(double v);  // "2.0", "0.5", "1e21", "1e-7"; "null" when not finite
std::string format_f32(float v);   // 0.1f gives "0.1"
// A JSON string; bytes that are not valid UTF-8 are written as U+FFFD.
void append_escaped_string(std::string& out, std::string_view text);

class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void null();
  void boolean(bool v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view v);
  // A value that must be valid UTF-8 (a path); otherwise the writer fails.
  void path_string(std::string_view v);
  void value(const Value& v);

  void begin_object();
  void key(std::string_view k);
  // A key already in its written form, quotes and colon included ("\"name\":"): a record's
  // field names are made so once, not escaped again for every record written.
  void quoted_key(std::string_view quoted);
  void end_object();
  void begin_array();
  void end_array();

  // The first failure; the output is then to be discarded.
  void fail(std::string message);
  const std::optional<std::string>& failure() const { return failure_; }

  // From here on, at each spill point where the output has reached `threshold` bytes, the
  // output is handed to `spill` and starts again empty, so that a long document is never
  // held whole; what is left at the end is the caller's to hand on. A spill that returns
  // false fails the writer.
  using Spill = std::function<bool(std::string_view)>;
  void spill_into(std::size_t threshold, Spill spill);
  // A point between two whole values (the records of a long array).
  void spill_point();

 private:
  struct Frame {
    bool object;
    bool empty = true;
  };
  void before_value();
  void newline_indent();

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<Frame> stack_;
  std::optional<std::string> failure_;
  std::size_t spill_threshold_ = 0;
  Spill spill_;
};

}  // namespace ferrun_core::json
