/*
 * Turns JSON into the user's choices about items and back again. Overrides are read leniently:
 * parse_raw_overrides sorts the members of a tree into RawOverrides, then
 * overrides_from_raw_values judges each one alone, so a bad member becomes unset while its
 * neighbours survive. Only a root that is not an object fails that read. SplitSets is read
 * strictly, and the first bad list ends the read with its error.
 */
#include "ferrun_core/user_data.hpp"

#include <fmt/format.h>

#include "ferrun_core/utf8.hpp"

namespace ferrun_core {

namespace {

// Trims White_Space at both ends; refuses empty, over-long or control-bearing titles.
std::optional<std::string> clean_title(const std::string& text) {
  // The trimmed view points into text, so the pointer difference is a byte offset: for " ab "
  // begin is 1 and end is 3.
  const std::string_view trimmed = utf8::trim_white_space(text);
  const std::size_t begin = static_cast<std::size_t>(trimmed.data() - text.data());
  const std::size_t end = begin + trimmed.size();
  if (begin == end) return std::nullopt;
  std::size_t chars = 0;
  for (std::size_t i = begin; i < end;) {
    // A malformed byte decodes to U+FFFD, which passes the control test and counts as one
    // character.
    const auto d = utf8::decode(text, i);
    if (d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) return std::nullopt;
    // The limit counts scalar values, not bytes: 256 pass and the 257th refuses the whole title
    // instead of cutting it.
    if (++chars > 256) return std::nullopt;
    i += d.len;
  }
  return text.substr(begin, end - begin);
}

// Accepts a name either as a plain string or as the single key of an object whose value is null,
// such as {"X": null}. Other shapes count as unset.
template <class E>
std::optional<E> lenient_enum(const std::optional<json::Value>& v) {
  if (!v) return std::nullopt;
  std::optional<E> e;
  if (v->type() == json::Value::Type::String) {
    e = json::enum_from_name<E>(v->as_string());
  } else if (v->type() == json::Value::Type::Object) {
    const auto& obj = v->as_object();
    if (obj.size() == 1 && obj[0].value.is_null()) e = json::enum_from_name<E>(obj[0].key);
  }
  // Unknown is folded into unset here, which keeps the header's promise that layout and projection
  // never hold it.
  if (e && *e == E::Unknown) return std::nullopt;
  return e;
}

// False, null and non-boolean values all give unset, so split and force_remux have one spelling
// for "off" and equality with a default Overrides stays meaningful.
std::optional<bool> only_true(const std::optional<json::Value>& v) {
  if (v && v->type() == json::Value::Type::Bool && v->as_bool()) return true;
  return std::nullopt;
}

// The branches are chosen at compile time because enum_name is only meant for enums; bool and
// integer values fall through to fmt's own formatting.
template <class T>
std::string debug_opt(const std::optional<T>& o) {
  if (!o) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return fmt::format("Some(\"{}\")", *o);
  } else if constexpr (std::is_enum_v<T>) {
    return fmt::format("Some({})", json::enum_name(*o));
  } else {
    return fmt::format("Some({})", *o);
  }
}

}  // namespace

std::string Overrides::debug() const {
  return fmt::format(
      "Overrides {{ layout: {}, swap_eyes: {}, projection: {}, fov_deg: {}, title: {}, split: {}, "
      "force_remux: {} }}",
      debug_opt(layout), debug_opt(swap_eyes), debug_opt(projection), debug_opt(fov_deg),
      debug_opt(title), debug_opt(split), debug_opt(force_remux));
}

// No member's outcome depends on another's, and nothing here reports an error: a refused value
// simply leaves its field unset.
Overrides overrides_from_raw_values(RawOverrides raw) {
  Overrides o;
  if (raw.title && raw.title->type() == json::Value::Type::String) {
    o.title = clean_title(raw.title->as_string());
  }
  o.layout = lenient_enum<StereoLayout>(raw.layout);
  o.projection = lenient_enum<Projection>(raw.projection);
  if (raw.swap_eyes && raw.swap_eyes->type() == json::Value::Type::Bool) {
    o.swap_eyes = raw.swap_eyes->as_bool();
  }
  // Only a plain non-negative integer: the reader keeps those as unsigned values.
  if (raw.fov_deg && raw.fov_deg->type() == json::Value::Type::Uint &&
      raw.fov_deg->as_uint() < 65536) {
    // The range test above makes this cast lossless: 65535 is kept, while 65536 leaves the field
    // unset instead of wrapping to 0.
    o.fov_deg = static_cast<std::uint16_t>(raw.fov_deg->as_uint());
  }
  o.split = only_true(raw.split);
  o.force_remux = only_true(raw.force_remux);
  return o;
}

// Takes the tree by value so that member values can be moved out of it. Names that match no member
// are ignored.
std::expected<Overrides, std::string> parse_raw_overrides(json::Value tree) {
  if (tree.type() != json::Value::Type::Object)
    return std::unexpected(std::string(kOverridesNotObject));
  RawOverrides raw;
  auto take = [](json::Value& v) -> std::optional<json::Value> {
    // Null becomes unset before any type check. When a name repeats, the later assignment wins, so
    // a later null also clears an earlier value.
    if (v.is_null()) return std::nullopt;
    return std::move(v);
  };
  for (auto& e : tree.as_object()) {
    if (e.key == "layout")
      raw.layout = take(e.value);
    else if (e.key == "swap_eyes")
      raw.swap_eyes = take(e.value);
    else if (e.key == "projection")
      raw.projection = take(e.value);
    else if (e.key == "fov_deg")
      raw.fov_deg = take(e.value);
    else if (e.key == "title")
      raw.title = take(e.value);
    else if (e.key == "split")
      raw.split = take(e.value);
    else if (e.key == "force_remux")
      raw.force_remux = take(e.value);
  }
  return overrides_from_raw_values(std::move(raw));
}

// An explicit swap_eyes of false is a set value, so such a record is not empty.
bool overrides_is_empty(const Overrides& o) {
  return o == Overrides{};
}

}  // namespace ferrun_core

namespace ferrun_core::json {

// Each key is written even when its field is unset; the optional codec handles the missing value.
void Codec<Overrides>::write(Writer& w, const Overrides& o) {
  w.begin_object();
  w.key("layout");
  Codec<std::optional<StereoLayout>>::write(w, o.layout);
  w.key("swap_eyes");
  Codec<std::optional<bool>>::write(w, o.swap_eyes);
  w.key("projection");
  Codec<std::optional<Projection>>::write(w, o.projection);
  w.key("fov_deg");
  Codec<std::optional<std::uint16_t>>::write(w, o.fov_deg);
  w.key("title");
  Codec<std::optional<std::string>>::write(w, o.title);
  w.key("split");
  Codec<std::optional<bool>>::write(w, o.split);
  w.key("force_remux");
  Codec<std::optional<bool>>::write(w, o.force_remux);
  w.end_object();
}

Result<Overrides> Codec<Overrides>::read(const Value& v, const ReadContext& ctx) {
  // The value is read as a tree: repeated names reduced to the last.
  auto o = parse_raw_overrides(normalize(v));
  // The message is placed at the end of the value, since the failure concerns the record as a
  // whole and not one member.
  if (!o) return std::unexpected(ctx.error_at(v.end, std::move(o.error())));
  return std::move(*o);
}

// The set iterates in sorted order, so equal sets are written in the same order however they were
// filled.
void Codec<SplitSets>::write(Writer& w, const SplitSets& s) {
  w.begin_array();
  for (const auto& list : s) Codec<std::vector<PartId>>::write(w, list);
  w.end_array();
}

Result<SplitSets> Codec<SplitSets>::read(const Value& v, const ReadContext& ctx) {
  if (v.type() != Value::Type::Array) return std::unexpected(invalid_type(ctx, v, "a sequence"));
  SplitSets out;
  for (const auto& e : v.as_array()) {
    auto list = Codec<std::vector<PartId>>::read(e, ctx);
    if (!list) return std::unexpected(std::move(list.error()));
    // Repeated lists collapse into one, but order inside a list counts: ["a","b"] and ["b","a"]
    // stay two entries.
    out.insert(std::move(*list));
  }
  return out;
}

}  // namespace ferrun_core::json

namespace ferrun_core::json {

// These two records have no handwritten reader or writer here; their JSON names and members come
// from the RecordInfo tables in the header.
FERRUN_JSON_RECORD(ProgressRecord);
FERRUN_JSON_RECORD(ProgressMap);

}  // namespace ferrun_core::json
