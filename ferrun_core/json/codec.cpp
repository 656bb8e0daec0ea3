/*
 * Holds the parts of the typed JSON reader that do not depend on the record type, so the templates
 * in the header call them instead of repeating them. Most of it builds errors: describe words the
 * value found, the caller supplies what was expected, and error_at adds line and column. The
 * ReadContext passed through each call decides whether positions exist and which wording applies.
 * read_enum_index is the one function that also reads a value.
 */
#include "ferrun_core/json/codec.hpp"

namespace ferrun_core::json {

JsonError ReadContext::error_at(std::size_t offset, std::string message) const {
  JsonError e{std::move(message)};
  // Without text or a known offset, line and column keep their defaults; tree values take this
  // way, as their context has empty text.
  if (!text.empty() && offset != kNoOffset) std::tie(e.line, e.column) = line_column(text, offset);
  return e;
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return "unit value";
    case Value::Type::Bool:
      return fmt::format("boolean `{}`", v.as_bool());
    case Value::Type::Int:
      return fmt::format("integer `{}`", v.as_int());
    case Value::Type::Uint:
      return fmt::format("integer `{}`", v.as_uint());
    case Value::Type::Float:
      return fmt::format("floating point `{}`", format_f64(v.as_float()));
    case Value::Type::String: {
      std::string out = "string ";
      // Escaping keeps quotes and control characters in the input from garbling the message.
      append_escaped_string(out, v.as_string());
      return out;
    }
    case Value::Type::Array:
      return "sequence";
    case Value::Type::Object:
      return "map";
  }
  return "value";
}

// Type errors point at the start of the value, as the reader sees the problem before
// reading it; value errors at its end, once it has been read.
JsonError invalid_type(const ReadContext& ctx, const Value& v, std::string_view expected) {
  return ctx.error_at(v.start, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

JsonError invalid_value(const ReadContext& ctx, const Value& v, std::string_view expected) {
  return ctx.error_at(v.end, fmt::format("invalid value: {}, expected {}", describe(v), expected));
}

// One name gives `a`, two give `a` or `b`, three give one of `a`, `b`, `c`.
std::string expected_variants(const std::string_view* names, std::size_t count) {
  if (count == 0) return "no variants";
  if (count == 1) return fmt::format("`{}`", names[0]);
  if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// The codec casts the returned index straight to the enumeration, so the names must stand in the
// order of enumerator values counted from 0.
Result<std::size_t> read_enum_index(const Value& v, const ReadContext& ctx,
                                    const std::string_view* names, std::size_t count) {
  auto find = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < count; ++i) {
      if (names[i] == name) return i;
    }
    return std::nullopt;
  };
  auto unknown = [&](const std::string& name, std::size_t at) {
    return std::unexpected(ctx.error_at(at, fmt::format("unknown variant `{}`, expected {}", name,
                                                        expected_variants(names, count))));
  };
  if (v.type() == Value::Type::String) {
    if (auto i = find(v.as_string())) return *i;
    return unknown(v.as_string(), v.end);
  }
  if (v.type() == Value::Type::Object) {
    const auto& obj = v.as_object();
    // The map form is one member whose key is the name and whose value is null, as in {"name":
    // null}; an empty map fails here, which makes obj[0] valid below.
    if (obj.size() != 1) return std::unexpected(invalid_value(ctx, v, "map with a single key"));
    const auto i = find(obj[0].key);
    // An unknown key is reported at the key's end, not at the end of the whole map.
    if (!i) return unknown(obj[0].key, obj[0].key_end);
    if (!obj[0].value.is_null()) return std::unexpected(invalid_type(ctx, obj[0].value, "unit"));
    return *i;
  }
  return std::unexpected(invalid_type(ctx, v, ctx.tree ? "string or map" : "variant identifier"));
}

JsonError duplicate_field(const ReadContext& ctx, const Value::Entry& entry,
                          std::string_view field) {
  return ctx.error_at(entry.key_end, fmt::format("duplicate field `{}`", field));
}

// The position is the record's end, because only there is it certain that the field will not come.
JsonError missing_field(const ReadContext& ctx, const Value& record, std::string_view field) {
  return ctx.error_at(record.end, fmt::format("missing field `{}`", field));
}

// Serves arrays both too long and too short. Three elements for two members read "expected fewer
// elements in array" from a tree, but "expected struct ... with 2 elements" from a document.
JsonError record_length_error(const ReadContext& ctx, const Value& items, std::string_view record,
                              std::size_t members) {
  const auto count = items.as_array().size();
  // A tree value is read element by element; surplus elements are found at the end.
  if (ctx.tree && count > members) {
    return ctx.error_at(items.end,
                        fmt::format("invalid length {}, expected fewer elements in array", count));
  }
  return ctx.error_at(items.end,
                      fmt::format("invalid length {}, expected struct {} with {} element{}", count,
                                  record, members, members == 1 ? "" : "s"));
}

// For values that are neither object nor array, the two forms a record can take.
JsonError not_a_record(const ReadContext& ctx, const Value& v, std::string_view record) {
  return invalid_type(ctx, v, fmt::format("struct {}", record));
}

}  // namespace ferrun_core::json
