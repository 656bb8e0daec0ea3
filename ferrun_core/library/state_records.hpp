// The two state files as records: "library.json" (every known file with what was learned
// about it) and "user.json" (overrides, playback progress, split sets), and the schema
// probe read before either so that a newer file is recognised even when the rest does not
// parse.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "ferrun_core/ids.hpp"
#include "ferrun_core/json/codec.hpp"
#include "ferrun_core/library/persisted.hpp"
#include "ferrun_core/user_data.hpp"

namespace ferrun_core::library {

inline constexpr std::uint32_t kStateSchema = 1;
// Files written under other rules are dropped at load: their groupings would not match.
inline constexpr std::uint32_t kStateRulesVersion = 2;
inline constexpr std::uint64_t kStateFileReadLimit = 536'870'912;

struct PersistedState {
  std::uint32_t schema = kStateSchema;
  std::uint32_t rules_version = kStateRulesVersion;
  std::uint64_t revision = 0;          // of the snapshot current when written
  std::vector<PersistedFile> files{};  // sorted by key
  bool operator==(const PersistedState&) const = default;
};

struct UserState {
  std::uint32_t schema = kStateSchema;
  std::uint32_t rules_version = kStateRulesVersion;
  std::map<ItemId, Overrides> overrides{};
  ProgressMap progress{};
  SplitSets split_sets{};
  bool operator==(const UserState&) const = default;
};

struct SchemaProbe {
  std::optional<std::uint64_t> schema{};
};

}  // namespace ferrun_core::library

namespace ferrun_core::json {

template <>
struct RecordInfo<library::PersistedState> {
  static constexpr std::string_view name = "PersistedState";
  static constexpr auto fields() {
    using R = library::PersistedState;
    return std::tuple{field("schema", &R::schema), field("rules_version", &R::rules_version),
                      field_defaulted("revision", &R::revision), field("files", &R::files)};
  }
};
FERRUN_JSON_EXTERN_RECORD(library::PersistedState);

template <>
struct RecordInfo<library::UserState> {
  static constexpr std::string_view name = "UserState";
  static constexpr auto fields() {
    using R = library::UserState;
    return std::tuple{field("schema", &R::schema), field("rules_version", &R::rules_version),
                      field("overrides", &R::overrides), field("progress", &R::progress),
                      field_defaulted("split_sets", &R::split_sets)};
  }
};
FERRUN_JSON_EXTERN_RECORD(library::UserState);

template <>
struct RecordInfo<library::SchemaProbe> {
  static constexpr std::string_view name = "SchemaProbe";
  static constexpr auto fields() {
    return std::tuple{field("schema", &library::SchemaProbe::schema)};
  }
};
FERRUN_JSON_EXTERN_RECORD(library::SchemaProbe);

}  // namespace ferrun_core::json
