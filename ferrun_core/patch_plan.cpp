/*
 * Converts four-byte codes and guards to and from JSON strings, and supplies the JSON side of the
 * plan records. A code is read back only from four ASCII bytes, while a guard travels as hex
 * digits, so that any byte value survives. The field lists in the header name these codecs for a
 * patch's old, new and guard members.
 */
#include "ferrun_core/patch_plan.hpp"

#include "ferrun_core/ids.hpp"

namespace ferrun_core {

std::string fourcc_to_string(const Fourcc& code) {
  return fourcc_display_text(code);
}

}  // namespace ferrun_core

namespace ferrun_core::json {

void FourccCodec::write(Writer& w, const Fourcc& f) {
  w.string(fourcc_to_string(f));
}

Result<Fourcc> FourccCodec::read(const Value& v, const ReadContext& ctx) {
  if (v.type() != Value::Type::String) return std::unexpected(invalid_type(ctx, v, "a string"));
  const auto& s = v.as_string();
  Fourcc out{};
  bool ok = s.size() == 4;
  // The test of ok stops the loop before a string of the wrong length is indexed.
  for (std::size_t i = 0; ok && i < 4; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    ok = b < 128;
    out[i] = b;
  }
  if (!ok) return std::unexpected(custom_error(ctx, v, "a fourcc is exactly 4 ASCII characters"));
  return out;
}

void GuardCodec::write(Writer& w, const Fourcc& f) {
  w.string(hex_encode(f));
}

Result<Fourcc> GuardCodec::read(const Value& v, const ReadContext& ctx) {
  if (v.type() != Value::Type::String) return std::unexpected(invalid_type(ctx, v, "a string"));
  const auto& s = v.as_string();
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Fourcc out{};
  bool ok = s.size() == 8;
  for (std::size_t i = 0; ok && i < 4; ++i) {
    const int hi = digit(s[2 * i]);
    const int lo = digit(s[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    // The digits 6 and D give 6 * 16 + 13 = 109. After a bad digit the byte is meaningless, but
    // out is then never returned.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (!ok) return std::unexpected(custom_error(ctx, v, "a guard is exactly 8 hex digits"));
  return out;
}

}  // namespace ferrun_core::json

namespace ferrun_core::json {

FERRUN_JSON_RECORD(Patch);
FERRUN_JSON_RECORD(EntryInfo);
FERRUN_JSON_RECORD(PatchPlan);

}  // namespace ferrun_core::json
