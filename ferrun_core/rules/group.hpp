// Grouping the library's files into titles: parts of one title in order, missing part
// numbers, short clips, stable identifiers (renumbered where two would collide) and the
// order in which the library lists the titles.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ferrun_core/ids.hpp"
#include "ferrun_core/shared_text.hpp"

namespace ferrun_core::rules {

struct GroupFile {
  std::optional<double> duration_sec;
  SharedText dir;  // the folder as the library keys it, components separated by "/"
  SharedText name;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  bool hidden = false;
};

struct GroupedPart {
  bool duration_known = false;  // present, finite and not negative
  double duration_sec = 0;      // 0 unless known
  PartId id;
  SharedText file_name;  // the texts of the file's key, shared with it
  SharedText dir;
  std::optional<std::uint32_t> number;  // none for a single-file title
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  std::uint32_t index = 0;
  bool operator==(const GroupedPart&) const = default;
};

enum class GroupKind : std::uint8_t { MultiPart, LonePart, SingleFile };

struct GroupedItem {
  std::string sort_key;
  bool durations_known = false;
  double duration_sec = 0;  // the parts' sum when every duration is known, else 0
  ItemId id;
  std::string title;
  SharedText dir;
  std::vector<GroupedPart> parts;
  std::vector<std::uint32_t> missing_parts;
  std::int64_t newest_modified_ms = 0;
  bool lone_part = false;
  bool short_clip = false;
  GroupKind kind = GroupKind::SingleFile;
  SharedText key_text;  // one for the folder's titles
  std::optional<std::string> group_key;
  std::string extension;  // meaningful only for a grouped title
  bool operator==(const GroupedItem&) const = default;
};

// A threshold of 0 or less switches every short-clip rule off.
std::vector<GroupedItem> group_titles(std::span<const GroupFile> files, bool strip_site_prefix,
                                      double short_clip_threshold_sec);

}  // namespace ferrun_core::rules
