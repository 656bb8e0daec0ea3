// Typed reading and writing of records. A record describes its members once
// (RecordInfo: name and fields in declaration order) and gets both directions:
// written compact in declaration order with null for absent values; read from an
// object (any order, unknown members skipped, repeats and missing required members
// refused) or from an array in declaration order. Enumerations describe their JSON
// names once (EnumInfo). Errors carry the reader's position where the document had one.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ferrun_core/ids.hpp"
#include "ferrun_core/json/error.hpp"
#include "ferrun_core/json/value.hpp"
#include "ferrun_core/json/writer.hpp"
#include "ferrun_core/shared_text.hpp"
#include "ferrun_core/shared_value.hpp"

namespace ferrun_core::json {

template <class T>
using Result = std::expected<T, JsonError>;

// Where values come from: a document (errors name line and column) or a tree value.
struct ReadContext {
  std::string_view text;  // empty: no positions
  bool tree = false;

  JsonError error_at(std::size_t offset, std::string message) const;
};

// "integer `5`", "string \"x\"", "map", ... as the reader's messages describe a value.
std::string describe(const Value& v);
JsonError invalid_type(const ReadContext& ctx, const Value& v, std::string_view expected);
JsonError invalid_value(const ReadContext& ctx, const Value& v, std::string_view expected);
// Custom failure of a value that had the right JSON type (an id, a fourcc, ...).
inline JsonError custom_error(const ReadContext& ctx, const Value& v, std::string message) {
  return ctx.error_at(v.end, std::move(message));
}
std::string expected_variants(const std::string_view* names, std::size_t count);

template <class T, class Enable = void>
struct Codec;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// ---- enumerations ----------------------------------------------------------------

template <class E>
struct EnumInfo;  // static constexpr std::array<std::string_view, N> names;

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires {
  EnumInfo<E>::names;
};

template <JsonEnum E>
constexpr std::string_view enum_name(E e) {
  const auto i = static_cast<std::size_t>(e);
  return i < EnumInfo<E>::names.size() ? EnumInfo<E>::names[i] : std::string_view("?");
}

template <JsonEnum E>
std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumInfo<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The index of the enumerator a value names (a string, or a map with one unit member).
Result<std::size_t> read_enum_index(const Value& v, const ReadContext& ctx,
                                    const std::string_view* names, std::size_t count);

template <JsonEnum E>
struct Codec<E> {
  static void write(Writer& w, E e) { w.string(enum_name(e)); }
  static Result<E> read(const Value& v, const ReadContext& ctx) {
    const auto& names = EnumInfo<E>::names;
    auto index = read_enum_index(v, ctx, names.data(), names.size());
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
  }
};

// ---- plain values ------------------------------------------------------------------

template <>
struct Codec<bool> {
  static void write(Writer& w, bool b) { w.boolean(b); }
  static Result<bool> read(const Value& v, const ReadContext& ctx) {
    if (v.type() != Value::Type::Bool) return std::unexpected(invalid_type(ctx, v, "a boolean"));
    return v.as_bool();
  }
};

template <class U>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(U) == 1)
    return "u8";
  else if constexpr (sizeof(U) == 2)
    return "u16";
  else if constexpr (sizeof(U) == 4)
    return "u32";
  else
    return "u64";
}

template <class U>
struct Codec<U, std::enable_if_t<std::is_unsigned_v<U> && !std::is_same_v<U, bool>>> {
  static void write(Writer& w, U u) { w.u64(u); }
  static Result<U> read(const Value& v, const ReadContext& ctx) {
    constexpr auto name = unsigned_name<U>();
    switch (v.type()) {
      case Value::Type::Uint:
        if (v.as_uint() > std::numeric_limits<U>::max()) {
          return std::unexpected(invalid_value(ctx, v, name));
        }
        return static_cast<U>(v.as_uint());
      case Value::Type::Int:
        return std::unexpected(invalid_value(ctx, v, name));
      default:
        return std::unexpected(invalid_type(ctx, v, name));
    }
  }
};

template <>
struct Codec<std::int64_t> {
  static void write(Writer& w, std::int64_t i) { w.i64(i); }
  static Result<std::int64_t> read(const Value& v, const ReadContext& ctx) {
    switch (v.type()) {
      case Value::Type::Int:
        return v.as_int();
      case Value::Type::Uint:
        if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return std::unexpected(invalid_value(ctx, v, "i64"));
        }
        return static_cast<std::int64_t>(v.as_uint());
      default:
        return std::unexpected(invalid_type(ctx, v, "i64"));
    }
  }
};

template <>
struct Codec<double> {
  static void write(Writer& w, double d) { w.f64(d); }
  static Result<double> read(const Value& v, const ReadContext& ctx) {
    if (!v.is_number()) return std::unexpected(invalid_type(ctx, v, "f64"));
    return v.as_number();
  }
};

template <>
struct Codec<float> {
  static void write(Writer& w, float f) { w.f32(f); }
  static Result<float> read(const Value& v, const ReadContext& ctx) {
    if (!v.is_number()) return std::unexpected(invalid_type(ctx, v, "f32"));
    return static_cast<float>(v.as_number());
  }
};

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& s) { w.string(s); }
  static Result<std::string> read(const Value& v, const ReadContext& ctx) {
    if (v.type() != Value::Type::String) return std::unexpected(invalid_type(ctx, v, "a string"));
    return v.as_string();
  }
};

template <>
struct Codec<std::filesystem::path> {
  static void write(Writer& w, const std::filesystem::path& p) { w.path_string(p.native()); }
  static Result<std::filesystem::path> read(const Value& v, const ReadContext& ctx) {
    if (v.type() != Value::Type::String)
      return std::unexpected(invalid_type(ctx, v, "path string"));
    return std::filesystem::path(v.as_string());
  }
};

// Written and read as the text it holds.
template <>
struct Codec<SharedText> {
  static void write(Writer& w, const SharedText& s) { w.string(s.str()); }
  static Result<SharedText> read(const Value& v, const ReadContext& ctx) {
    auto text = Codec<std::string>::read(v, ctx);
    if (!text) return std::unexpected(std::move(text.error()));
    return SharedText(std::move(*text));
  }
};

template <char P>
struct Codec<detail::Id<P>> {
  using Id = detail::Id<P>;
  static void write(Writer& w, const Id& id) { w.string(id.as_str()); }
  static Result<Id> read(const Value& v, const ReadContext& ctx) {
    if (v.type() != Value::Type::String) return std::unexpected(invalid_type(ctx, v, "a string"));
    auto id = Id::try_from(v.as_string());
    if (!id) return std::unexpected(custom_error(ctx, v, std::move(id.error())));
    return std::move(*id);
  }
};

// ---- containers -------------------------------------------------------------------

template <class C>
struct OptionalOf {
  using T = std::remove_cvref_t<decltype(*C::read(std::declval<const Value&>(),
                                                  std::declval<const ReadContext&>()))>;
  static void write(Writer& w, const std::optional<T>& o) {
    if (o) {
      C::write(w, *o);
    } else {
      w.null();
    }
  }
  static Result<std::optional<T>> read(const Value& v, const ReadContext& ctx) {
    if (v.is_null()) return std::optional<T>();
    auto r = C::read(v, ctx);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct Codec<std::optional<T>> : OptionalOf<Codec<T>> {};

// A value held out of line, written as the optional it stands for would be.
template <class T>
struct SharedOrNull {
  static void write(Writer& w, const SharedValue<T>& value) {
    if (value) {
      Codec<T>::write(w, *value);
    } else {
      w.null();
    }
  }
};

template <class C>
struct VectorOf {
  using T = typename OptionalOf<C>::T;
  static void write(Writer& w, const std::vector<T>& list) {
    w.begin_array();
    for (const auto& e : list) C::write(w, e);
    w.end_array();
  }
  static Result<std::vector<T>> read(const Value& v, const ReadContext& ctx) {
    if (v.type() != Value::Type::Array) return std::unexpected(invalid_type(ctx, v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
      auto r = C::read(e, ctx);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <class T>
struct Codec<std::vector<T>> : VectorOf<Codec<T>> {};

template <class K>
Result<K> read_map_key(const Value::Entry& e, const ReadContext& ctx) {
  if constexpr (std::is_same_v<K, std::string>) {
    return e.key;
  } else {
    auto id = K::try_from(e.key);
    if (!id) return std::unexpected(ctx.error_at(e.key_end, std::move(id.error())));
    return std::move(*id);
  }
}

template <class K>
std::string_view map_key_text(const K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    return k;
  } else {
    return k.as_str();
  }
}

// Maps keyed by text or an identifier: members in key order; a repeated key keeps
// the later value.
template <class K, class V>
struct Codec<std::map<K, V>> {
  static void write(Writer& w, const std::map<K, V>& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(map_key_text(k));
      Codec<V>::write(w, v);
    }
    w.end_object();
  }
  static Result<std::map<K, V>> read(const Value& v, const ReadContext& ctx) {
    if (v.type() != Value::Type::Object) return std::unexpected(invalid_type(ctx, v, "a map"));
    std::map<K, V> out;
    for (const auto& e : v.as_object()) {
      auto key = read_map_key<K>(e, ctx);
      if (!key) return std::unexpected(std::move(key.error()));
      auto val = Codec<V>::read(e.value, ctx);
      if (!val) return std::unexpected(std::move(val.error()));
      out.insert_or_assign(std::move(*key), std::move(*val));
    }
    return out;
  }
};

// ---- records ------------------------------------------------------------------------

enum class Presence : std::uint8_t {
  Required,      // missing fails (optional<T> members are never required)
  Defaulted,     // missing keeps the record's default value
  OmitIfAbsent,  // optional member left out of the output when absent
};

template <class T, class M, class C>
struct Field {
  using Record = T;
  using Member = M;
  using codec = C;
  std::string_view name;
  M T::*ptr;
  Presence presence;

  constexpr bool may_be_missing() const {
    return is_optional<M>::value || presence != Presence::Required;
  }
};

template <class T, class M>
constexpr auto field(std::string_view name, M T::*ptr) {
  return Field<T, M, Codec<M>>{name, ptr, Presence::Required};
}
template <class T, class M>
constexpr auto field_defaulted(std::string_view name, M T::*ptr) {
  return Field<T, M, Codec<M>>{name, ptr, Presence::Defaulted};
}
template <class C, class T, class M>
constexpr auto field_with(std::string_view name, M T::*ptr, Presence p = Presence::Required) {
  return Field<T, M, C>{name, ptr, p};
}

template <class T>
struct RecordInfo;  // static constexpr std::string_view name; static constexpr auto fields();

template <class T>
concept JsonRecord = requires {
  RecordInfo<T>::name;
  RecordInfo<T>::fields();
};

template <class Tuple, class F, std::size_t... I>
constexpr void for_each_field_impl(const Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
}
template <class Tuple, class F>
constexpr void for_each_field(const Tuple& t, F&& f) {
  for_each_field_impl(t, std::forward<F>(f), std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// A name written between quotes as it stands: printable ASCII without '"' or '\\'.
constexpr bool plain_field_name(std::string_view name) {
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

template <class Tuple, std::size_t... I>
constexpr bool plain_field_names(const Tuple& fields, std::index_sequence<I...>) {
  return (plain_field_name(std::get<I>(fields).name) && ...);
}

// Each field's key in its written form, made once per record type.
template <JsonRecord T>
const auto& quoted_field_names() {
  constexpr auto fields = RecordInfo<T>::fields();
  constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
  static_assert(plain_field_names(fields, std::make_index_sequence<n>{}),
                "record field names are written without escaping");
  static const std::array<std::string, n> names = [&] {
    std::array<std::string, n> out;
    for_each_field(fields, [&](auto index, const auto& f) {
      out[index] = std::string("\"").append(f.name).append("\":");
    });
    return out;
  }();
  return names;
}

template <JsonRecord T>
void write_record(Writer& w, const T& record) {
  const auto& names = quoted_field_names<T>();
  w.begin_object();
  for_each_field(RecordInfo<T>::fields(), [&](auto index, const auto& f) {
    if constexpr (is_optional<typename std::remove_cvref_t<decltype(f)>::Member>::value) {
      if (f.presence == Presence::OmitIfAbsent && !(record.*f.ptr)) return;
    }
    w.quoted_key(names[index]);
    std::remove_cvref_t<decltype(f)>::codec::write(w, record.*f.ptr);
  });
  w.end_object();
}

// The reader's failures of a record as a whole, made once here for every record.
JsonError duplicate_field(const ReadContext& ctx, const Value::Entry& entry,
                          std::string_view field);
JsonError missing_field(const ReadContext& ctx, const Value& record, std::string_view field);
// An array form of `record` with the wrong number of elements.
JsonError record_length_error(const ReadContext& ctx, const Value& items, std::string_view record,
                              std::size_t members);
JsonError not_a_record(const ReadContext& ctx, const Value& v, std::string_view record);

template <JsonRecord T>
Result<T> read_record(const Value& v, const ReadContext& ctx) {
  constexpr auto fields = RecordInfo<T>::fields();
  constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
  T out{};
  std::optional<JsonError> error;

  auto read_into = [&](const auto& f, const Value& value) {
    auto r = std::remove_cvref_t<decltype(f)>::codec::read(value, ctx);
    if (!r) {
      error = std::move(r.error());
    } else {
      out.*f.ptr = std::move(*r);
    }
  };

  if (v.type() == Value::Type::Object) {
    std::array<bool, n> seen{};
    for (const auto& entry : v.as_object()) {
      for_each_field(fields, [&](auto index, const auto& f) {
        if (error || f.name != entry.key) return;
        if (seen[index]) {
          error = duplicate_field(ctx, entry, f.name);
          return;
        }
        seen[index] = true;
        read_into(f, entry.value);
      });
      if (error) return std::unexpected(std::move(*error));
    }
    for_each_field(fields, [&](auto index, const auto& f) {
      if (error || seen[index] || f.may_be_missing()) return;
      error = missing_field(ctx, v, f.name);
    });
  } else if (v.type() == Value::Type::Array) {
    const auto& items = v.as_array();
    auto bad_length = [&] { return record_length_error(ctx, v, RecordInfo<T>::name, n); };
    if (items.size() > n) return std::unexpected(bad_length());
    for_each_field(fields, [&](auto index, const auto& f) {
      if (error) return;
      if (index < items.size()) {
        read_into(f, items[index]);
      } else if (f.presence == Presence::Required) {
        // A short array lacks members by position: optional ones are required here too.
        error = bad_length();
      }
    });
  } else {
    return std::unexpected(not_a_record(ctx, v, RecordInfo<T>::name));
  }
  if (error) return std::unexpected(std::move(*error));
  return out;
}

template <JsonRecord T>
struct Codec<T> {
  static void write(Writer& w, const T& record) { write_record(w, record); }
  static Result<T> read(const Value& v, const ReadContext& ctx) { return read_record<T>(v, ctx); }
};

// A record's reader and writer are compiled once, in the record's own source file, not in
// every file that reads or writes it: its header declares them after its RecordInfo with
// FERRUN_JSON_EXTERN_RECORD(T), its source file defines them with FERRUN_JSON_RECORD(T),
// both within namespace ferrun_core::json. A record that is only ever written (it has no
// empty state to read into) takes the _WRITER forms.
#define FERRUN_JSON_EXTERN_WRITER(T) extern template void write_record<T>(Writer&, const T&)
#define FERRUN_JSON_WRITER(T) template void write_record<T>(Writer&, const T&)
#define FERRUN_JSON_EXTERN_RECORD(T) \
  FERRUN_JSON_EXTERN_WRITER(T);      \
  extern template Result<T> read_record<T>(const Value&, const ReadContext&)
#define FERRUN_JSON_RECORD(T) \
  FERRUN_JSON_WRITER(T);      \
  template Result<T> read_record<T>(const Value&, const ReadContext&)

// ---- documents ------------------------------------------------------------------------

// Reads a whole document; errors name their line and column.
template <class T>
Result<T> read_json(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return Codec<T>::read(*doc, ReadContext{text, false});
}

// Reads from a tree value; errors carry no position.
template <class T>
Result<T> read_tree(const Value& v) {
  return Codec<T>::read(v, ReadContext{{}, true});
}

// The JSON text of a value; fails only for a path that is not valid UTF-8.
template <class T>
std::expected<std::string, JsonError> try_to_json(const T& value, bool pretty = false) {
  std::string out;
  Writer w(out, pretty);
  Codec<T>::write(w, value);
  if (w.failure()) return std::unexpected(JsonError{*w.failure()});
  return out;
}

// For values that hold no paths: writing cannot fail.
template <class T>
std::string to_json(const T& value, bool pretty = false) {
  std::string out;
  Writer w(out, pretty);
  Codec<T>::write(w, value);
  return out;
}

}  // namespace ferrun_core::json
