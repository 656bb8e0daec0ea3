#include "ferrun_core/json/codec.hpp"

namespace ferrun_core::json {

JsonError ReadContext::error_at(std::size_t offset, std::string message) const {
  JsonError e{std::move(message)};
  if (!text.empty() && offset != kNoOffset) std::tie(e.line, e.column) = line_column(text, offset);
  return e;
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return "unit value";
    case Value::Type::Bool: return fmt::format("boolean `{}`", v.as_bool());
    case Value::Type::Int: return fmt::format("integer `{}`", v.as_int());
    case Value::Type::Uint: return fmt::format("integer `{}`", v.as_uint());
    case Value::Type::Float: return fmt::format("floating point `{}`", format_f64(v.as_float()));
    case Value::Type::String: {
      std::string out = "string ";
      append_escaped_string(out, v.as_string());
      return out;
    }
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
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

std::string record_length_text(std::string_view name, std::size_t members) {
  return fmt::format("struct {} with {} element{}", name, members, members == 1 ? "" : "s");
}

}  // namespace ferrun_core::json
