/*
 * Writes JSON text by appending to out_, either call by call or from a whole Value tree. Value
 * methods go through before_value, which consults stack_ and after_key_ about separators, so
 * inside an object each value must follow a key or quoted_key call. Errors do not interrupt
 * writing: the first is kept in failure_. For large output, spill_point hands the collected text
 * to a callback and empties the buffer while the nesting state stays in place.
 */
#include "ferrun_core/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "ferrun_core/utf8.hpp"

namespace ferrun_core::json {

namespace {

// Shortest round-trip digits, laid out like the usual "pretty" shortest printers:
// plain notation for moderate magnitudes, exponent form beyond `max_plain` digits
// before the point or more than `max_leading_zeros` zeros after it.
template <class F>
std::string format_float(F v, int max_plain, int max_leading_zeros) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // Without a precision, to_chars yields the shortest digits that read back as the same value; for
  // a double that is at most 24 characters, so the buffer cannot run out.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  {
    auto e = sci.substr(epos + 1);
    // from_chars does not accept a leading plus sign, which to_chars writes for exponents of zero
    // or more.
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp10);
  }
  const int n = static_cast<int>(digits.size());
  const int k = exp10 - (n - 1);  // value = digits * 10^k
  const int kk = n + k;           // 10^(kk-1) <= value < 10^kk
  // Whole numbers: 1500 has digits "15", exp10 3, so k is 2 and kk 4, giving "1500.0". The ".0"
  // makes parse read it back as Float, not Uint. For a double, 1e15 (kk 16) still comes here, but
  // 1e16 (kk 17) takes the exponent form.
  if (0 <= k && kk <= max_plain) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    // The point falls inside the digits: 12.5 has digits "125" and kk 2.
    out += ".0";
  } else if (0 < kk && kk <= max_plain) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-max_leading_zeros < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

template <class I>
void append_integer(std::string& out, I v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

// Whether any of the eight bytes at `p` is a control character, '"' or '\\' (the zero-byte
// test of the classic bit trick, on the bytes below 0x20 and on the two quoted ones).
bool word_needs_escape(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t w = 0;
  std::memcpy(&w, p, 8);
  const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

}  // namespace

std::string format_f64(double v) {
  return format_float(v, 16, 5);
}
// Works on the float itself: 0.1f gives "0.1", whereas widening it to double first would bring out
// the digits of its rounding error.
std::string format_f32(float v) {
  return format_float(v, 13, 6);
}

void append_escaped_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  // Runs that need nothing are copied whole (most texts are one such run); names from the
  // disk may not be UTF-8, and JSON text is, so each invalid sequence becomes U+FFFD.
  std::size_t run = 0;
  // Bytes from run up to i have been checked and can be copied unchanged, but are not yet in out.
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight ASCII bytes at a time while none of them needs escaping.
    while (i + 8 <= text.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, text.data() + i, 8);
      if ((w & kHighBits) != 0 || word_needs_escape(text.data() + i)) break;
      i += 8;
    }
    // The word loop may have consumed the rest of the text, and reading text[i] would then go past
    // the end.
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const auto d = utf8::decode(text, i);
      if (!d.valid) {
        out.append(text.data() + run, i - run);
        out += "\xEF\xBF\xBD";
        // Restarting the run after the bad bytes leaves them out of the copy; a valid sequence
        // simply stays in the run.
        run = i + d.len;
      }
      i += d.len;
      continue;
    }
    ++i;
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // i is already past the special byte, so the run ends at i - 1. For ab"c the quote is met with
    // i at 3: two bytes are copied, the escape follows, and the run restarts at the c.
    out.append(text.data() + run, i - 1 - run);
    run = i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void Writer::newline_indent() {
  out_.push_back('\n');
  // Indents by the containers open at this moment, so callers must push or pop stack_ first.
  out_.append(2 * stack_.size(), ' ');
}

void Writer::before_value() {
  // The key call has already written the comma, indent and colon for this value.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  auto& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (pretty_) newline_indent();
}

void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}
void Writer::u64(std::uint64_t v) {
  before_value();
  append_integer(out_, v);
}
void Writer::i64(std::int64_t v) {
  before_value();
  append_integer(out_, v);
}
void Writer::f64(double v) {
  before_value();
  out_ += format_f64(v);
}
void Writer::f32(float v) {
  before_value();
  out_ += format_f32(v);
}
void Writer::string(std::string_view v) {
  before_value();
  append_escaped_string(out_, v);
}
void Writer::path_string(std::string_view v) {
  // The string is written even when the check fails, so the text stays well formed and the problem
  // shows only in failure_.
  if (!utf8::is_valid(v)) fail("path contains invalid UTF-8 characters");
  string(v);
}

// Recurses once per nesting level. Members go out in stored order, repeats included; normalize
// first if they should be sorted and unique.
void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      null();
      break;
    case Value::Type::Bool:
      boolean(v.as_bool());
      break;
    case Value::Type::Int:
      i64(v.as_int());
      break;
    case Value::Type::Uint:
      u64(v.as_uint());
      break;
    case Value::Type::Float:
      f64(v.as_float());
      break;
    case Value::Type::String:
      string(v.as_string());
      break;
    case Value::Type::Array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      end_array();
      break;
    case Value::Type::Object:
      begin_object();
      for (const auto& e : v.as_object()) {
        key(e.key);
        value(e.value);
      }
      end_object();
      break;
  }
}

void Writer::begin_object() {
  // Must come before the push, since it looks at the enclosing container.
  before_value();
  out_.push_back('{');
  stack_.push_back({true});
}

// Requires an open container, because stack_.back() is undefined on an empty stack.
void Writer::key(std::string_view k) {
  auto& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (pretty_) newline_indent();
  append_escaped_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::quoted_key(std::string_view quoted) {
  auto& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (pretty_) newline_indent();
  // Copied without escaping, so the caller supplies the quotes, any escapes and the colon, as in
  // "id": with only the pretty space added here.
  out_.append(quoted);
  if (pretty_) out_.push_back(' ');
  after_key_ = true;
}

void Writer::end_object() {
  // Read before the pop discards it. The pop then precedes the indent so that the brace lines up
  // with the line that opened the object; an empty object stays "{}".
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({false});
}

void Writer::end_array() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_.push_back(']');
}

void Writer::fail(std::string message) {
  // Later failures are often consequences of the first, so the first message is kept.
  if (!failure_) failure_ = std::move(message);
}

void Writer::spill_into(std::size_t threshold, Spill spill) {
  spill_threshold_ = threshold;
  spill_ = std::move(spill);
}

void Writer::spill_point() {
  // After a failure nothing more is handed on, and out_ keeps growing with whatever is still
  // written.
  if (!spill_ || failure_ || out_.size() < spill_threshold_) return;
  if (!spill_(out_)) {
    fail("the output could not be handed on");
    return;
  }
  // Text below the threshold stays in out_, so the last part still has to be collected from there
  // when writing ends.
  out_.clear();
}

}  // namespace ferrun_core::json
