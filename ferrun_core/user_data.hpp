// What the user decided about items: overrides (read leniently), playback progress and
// split sets (read strictly).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ferrun_core/enums.hpp"
#include "ferrun_core/ids.hpp"
#include "ferrun_core/json/codec.hpp"

namespace ferrun_core {

struct Overrides {
  std::optional<StereoLayout> layout{};  // never Unknown
  std::optional<bool> swap_eyes{};
  std::optional<Projection> projection{};  // never Unknown
  std::optional<std::uint16_t> fov_deg{};
  std::optional<std::string> title{};  // 1..256 characters, trimmed, no control characters
  std::optional<bool> split{};         // only ever true
  std::optional<bool> force_remux{};   // only ever true

  bool operator==(const Overrides&) const = default;
  std::string debug() const;
};

// The seven members as raw tree values; absent and null are both "not set".
struct RawOverrides {
  std::optional<json::Value> layout;
  std::optional<json::Value> swap_eyes;
  std::optional<json::Value> projection;
  std::optional<json::Value> fov_deg;
  std::optional<json::Value> title;
  std::optional<json::Value> split;
  std::optional<json::Value> force_remux;
};

inline constexpr std::string_view kOverridesNotObject = "an overrides record is a JSON object";

std::expected<Overrides, std::string> parse_raw_overrides(json::Value tree);
Overrides overrides_from_raw_values(RawOverrides raw);
bool overrides_is_empty(const Overrides& o);

struct ProgressRecord {
  double position_sec = 0.0;
  std::optional<double> duration_sec{};
  bool finished = false;
  std::int64_t updated_ms = 0;
  std::vector<PartId> part_ids{};
  bool operator==(const ProgressRecord&) const = default;
};

struct ProgressMap {
  std::map<ItemId, ProgressRecord> items;
  bool operator==(const ProgressMap&) const = default;
};

// Lists compare element by element by text; a prefix sorts first.
using SplitSets = std::set<std::vector<PartId>>;

}  // namespace ferrun_core

namespace ferrun_core::json {

// Overrides are written like any record but read through parse_raw_overrides.
template <>
struct Codec<Overrides> {
  static void write(Writer& w, const Overrides& o);
  static Result<Overrides> read(const Value& v, const ReadContext& ctx);
};

template <>
struct RecordInfo<ProgressRecord> {
  static constexpr std::string_view name = "ProgressRecord";
  static constexpr auto fields() {
    return std::tuple{
        field("position_sec", &ProgressRecord::position_sec),
        field("duration_sec", &ProgressRecord::duration_sec),
        field("finished", &ProgressRecord::finished),
        field_defaulted("updated_ms", &ProgressRecord::updated_ms),
        field("part_ids", &ProgressRecord::part_ids),
    };
  }
};
FERRUN_JSON_EXTERN_RECORD(ProgressRecord);

template <>
struct RecordInfo<ProgressMap> {
  static constexpr std::string_view name = "ProgressMap";
  static constexpr auto fields() { return std::tuple{field("items", &ProgressMap::items)}; }
};
FERRUN_JSON_EXTERN_RECORD(ProgressMap);

template <>
struct Codec<SplitSets> {
  static void write(Writer& w, const SplitSets& s);
  static Result<SplitSets> read(const Value& v, const ReadContext& ctx);
};

}  // namespace ferrun_core::json
