/*
 * Turns JSON text into a Value tree. parse runs nlohmann's SAX parser over an iterator that
 * reports its progress through a shared pointer, and the handler uses that progress to give nodes
 * their byte offsets while it keeps the open containers on a stack. Finished values move into the
 * container below them or become the root. normalize then sorts members, drops repeats and clears
 * offsets, and parse_tree chains the two steps.
 */
#include "ferrun_core/json/value.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ferrun_core::json {

// Equality compares the stored alternative first, so keeping non-negative numbers as Uint makes 5
// from a signed source equal 5 from an unsigned one.
Value Value::integer(std::int64_t i) {
  if (i >= 0) return Value(static_cast<std::uint64_t>(i));
  return Value(i);
}

double Value::as_number() const {
  switch (type()) {
    case Type::Int:
      return static_cast<double>(as_int());
    case Type::Uint:
      return static_cast<double>(as_uint());
    case Type::Float:
      return as_float();
    default:
      // A value that is not a number also gives 0.0, so callers that must tell it from a real zero
      // check is_number first.
      return 0.0;
  }
}

// Scans to the end without stopping at a match, so with repeats the last one wins, as in
// normalize. On a value that is not an object, as_object throws std::bad_variant_access.
const Value* Value::find(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& e : as_object()) {
    if (e.key == key) found = &e.value;
  }
  return found;
}

// Offsets are ignored, but the type counts: Uint 1 differs from Float 1.0. Members compare in
// stored order, so objects with the same members in another order are equal only after normalize.
bool Value::operator==(const Value& other) const {
  return data_ == other.data_;
}

std::pair<std::uint64_t, std::uint64_t> line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size() == 0 ? 0 : text.size() - 1);
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start + 1};
}

namespace {

// An iterator over the text that publishes how far the parser has read, so the SAX
// handler knows where each token ends.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Copies of the iterator share this target, so progress is seen even though the parser works on
  // its own copy.
  const char** read_to = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    *read_to = p;
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

class TreeHandler : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeHandler(std::string_view text, const char** read_to) : text_(text), read_to_(read_to) {}

  bool null() override { return scalar(Value::null(), false); }
  bool boolean(bool v) override { return scalar(Value::boolean(v), false); }
  bool number_integer(number_integer_t v) override { return scalar(Value::integer(v), true); }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar(Value::unsigned_integer(v), true);
  }
  bool number_float(number_float_t v, const string_t&) override {
    return scalar(Value::floating(v), true);
  }
  bool string(string_t& v) override { return scalar(Value::string(std::move(v)), false); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Value::object()); }
  bool key(string_t& k) override {
    auto& obj = stack_.back().as_object();
    // Adds the member with a null placeholder, which place() fills when the value is complete. The
    // parser has just read the closing quote, so last_read() is its offset.
    obj.push_back(Value::Entry{std::move(k), Value(), last_read()});
    token_end_ = consumed();
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string msg = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 5: <what>"
    if (auto at = msg.find(": "); at != std::string::npos && msg.starts_with("[json.exception")) {
      msg = msg.substr(at + 2);
    }
    error_.message = std::move(msg);
    // The parser counts characters read, starting from 1, while line_column takes an offset from
    // 0.
    const std::size_t off = position == 0 ? 0 : position - 1;
    std::tie(error_.line, error_.column) = line_column(text_, off);
    return false;
  }

  Value take() { return std::move(root_); }
  JsonError error() const { return error_; }

 private:
  std::size_t consumed() const { return static_cast<std::size_t>(*read_to_ - text_.data()); }
  std::size_t last_read() const { return consumed() == 0 ? 0 : consumed() - 1; }
  // The first character of the token just read: after the end of the previous token,
  // past white space and separators.
  std::size_t token_start() const {
    std::size_t i = token_end_;
    // strchr also matches the terminating zero of its set, so a NUL byte in the text has to be
    // ruled out first.
    while (i < text_.size() && text_[i] != '\0' && std::strchr(" \t\r\n:,", text_[i]) != nullptr)
      ++i;
    return i;
  }

  bool scalar(Value v, bool number) {
    v.start = token_start();
    std::size_t end = last_read();
    // A number is only known to end once the next character was read, unless the text
    // ended with it.
    const bool ended_by_eof =
        consumed() == text_.size() && !text_.empty() && is_number_char(text_.back());
    // In "[12, 3]" the parser has read the comma at offset 3 when it reports 12, so end steps back
    // to 2. In the bare text "12" there is no extra character and end stays 1.
    if (number && !ended_by_eof && end > v.start) --end;
    v.end = end;
    token_end_ = end + 1;
    place(std::move(v));
    return true;
  }
  static bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
  }

  bool open(Value v) {
    v.start = token_start();
    // Checked before the push, so the stack never holds more than kMaxNestingDepth containers.
    // Returning false stops the parse, with the error placed at the offending bracket.
    if (stack_.size() == kMaxNestingDepth) {
      error_.message = fmt::format("nested deeper than {} levels", kMaxNestingDepth);
      std::tie(error_.line, error_.column) = line_column(text_, v.start);
      return false;
    }
    token_end_ = consumed();
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    Value v = std::move(stack_.back());
    // The container leaves the stack before place() runs, so that place() sees its parent on top,
    // or an empty stack for the root.
    stack_.pop_back();
    v.end = last_read();
    token_end_ = consumed();
    place(std::move(v));
    return true;
  }
  void place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    auto& top = stack_.back();
    if (top.type() == Value::Type::Array) {
      top.as_array().push_back(std::move(v));
    } else {
      top.as_object().back().value = std::move(v);
    }
  }

  std::string_view text_;
  const char** read_to_;
  // Offset just past the previous token. token_start() searches from here, so each handler must
  // take the start before it moves this on.
  std::size_t token_end_ = 0;
  std::vector<Value> stack_;
  Value root_;
  JsonError error_;
};

}  // namespace

std::expected<Value, JsonError> parse(std::string_view text) {
  // Both iterators and the handler point at this local, which therefore has to outlive the parse.
  const char* read_to = text.data();
  CountingIterator first{text.data(), &read_to};
  CountingIterator last{text.data() + text.size(), &read_to};
  TreeHandler handler(text, &read_to);
  if (!nlohmann::json::sax_parse(first, last, &handler)) return std::unexpected(handler.error());
  return handler.take();
}

Value normalize(Value v) {
  v.start = v.end = kNoOffset;
  if (v.type() == Value::Type::Array) {
    for (auto& e : v.as_array()) e = normalize(std::move(e));
  } else if (v.type() == Value::Type::Object) {
    auto& obj = v.as_object();
    // Stable sort keeps text order among repeats; the last one wins.
    std::stable_sort(obj.begin(), obj.end(),
                     [](const Value::Entry& a, const Value::Entry& b) { return a.key < b.key; });
    // With equal keys now adjacent, comparing with the last entry kept is enough: b:1, a:2, b:3
    // sorts to a:2, b:1, b:3 and ends as a:2, b:3.
    Value::Object out;
    out.reserve(obj.size());
    for (auto& e : obj) {
      if (!out.empty() && out.back().key == e.key) {
        out.back().value = normalize(std::move(e.value));
      } else {
        out.push_back(Value::Entry{std::move(e.key), normalize(std::move(e.value)), kNoOffset});
      }
    }
    obj = std::move(out);
  }
  return v;
}

std::expected<Value, JsonError> parse_tree(std::string_view text) {
  auto v = parse(text);
  if (!v) return v;
  return normalize(std::move(*v));
}

}  // namespace ferrun_core::json
