// A parsed JSON document as a tree. Every node remembers where it stood in the text,
// so readers can name the line and column of a problem; object members keep their
// text order and repeats, so readers can refuse a repeated member. A "tree value"
// (normalize) has its members sorted by name, repeats reduced to the last, and no
// positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ferrun_core/json/error.hpp"

namespace ferrun_core::json {

inline constexpr std::size_t kNoOffset = std::numeric_limits<std::size_t>::max();
// Arrays and objects nest at most this deep. Every walk over a tree (normalising,
// comparing, copying, destroying) recurses once per level, so a document nested deeper
// would overflow the stack; no document of ours comes near it.
inline constexpr std::size_t kMaxNestingDepth = 512;

class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  struct Entry;
  using Array = std::vector<Value>;
  using Object = std::vector<Entry>;

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(b); }
  static Value integer(std::int64_t i);  // non-negative values are stored as Uint
  static Value unsigned_integer(std::uint64_t u) { return Value(u); }
  static Value floating(double f) { return Value(f); }
  static Value string(std::string s) { return Value(std::move(s)); }
  static Value array(Array a = {}) { return Value(std::move(a)); }
  static Value object(Object o = {}) { return Value(std::move(o), 0); }

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_number() const {
    return type() == Type::Int || type() == Type::Uint || type() == Type::Float;
  }

  bool as_bool() const { return std::get<bool>(data_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  // Any number as a double.
  double as_number() const;
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }
  // The last member of that name, or nullptr.
  const Value* find(std::string_view key) const;

  // Byte offsets of the first and the last character of the value in its document.
  std::size_t start = kNoOffset;
  std::size_t end = kNoOffset;

  bool operator==(const Value& other) const;

 private:
  explicit Value(bool b) : data_(b) {}
  explicit Value(std::uint64_t u) : data_(u) {}
  explicit Value(double f) : data_(f) {}
  explicit Value(std::string s) : data_(std::move(s)) {}
  explicit Value(Array a) : data_(std::move(a)) {}
  Value(Object o, int) : data_(std::move(o)) {}
  explicit Value(std::int64_t i) : data_(i) {}
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      data_;
};

struct Value::Entry {
  std::string key;
  Value value;
  std::size_t key_end = kNoOffset;  // offset of the key's closing quote
  bool operator==(const Entry& o) const { return key == o.key && value == o.value; }
};

// Parses a whole document (one value, white space around it). A document nested deeper
// than kMaxNestingDepth fails at the bracket that goes one level too deep.
std::expected<Value, JsonError> parse(std::string_view text);
// Parses and normalizes into a tree value.
std::expected<Value, JsonError> parse_tree(std::string_view text);
// Sorted members, last of repeated names kept, positions dropped (recursively).
Value normalize(Value v);

// Line and column (both from 1) of a byte offset: the column counts bytes of that line
// up to and including the byte.
std::pair<std::uint64_t, std::uint64_t> line_column(std::string_view text, std::size_t offset);

}  // namespace ferrun_core::json
