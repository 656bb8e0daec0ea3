// The cache's vocabulary on disk: the three kinds with their folders and extensions, the
// name of a cache file (part id, source size, source mtime, recipe tag) and reading such a
// name back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ferrun_core/ids.hpp"

namespace ferrun_jobs {

using ferrun_core::PartId;

// The order of the kinds is the order of scans and evictions.
enum class CacheKind : std::uint8_t { Remux, Audio, Thumb };
inline constexpr std::array<CacheKind, 3> kCacheKinds{CacheKind::Remux, CacheKind::Audio,
                                                      CacheKind::Thumb};

std::string_view cache_kind_folder(CacheKind kind);     // "remux", "audio", "thumbs"
std::string_view cache_kind_extension(CacheKind kind);  // "mp4", "m4a", "jpg"

// ASCII letters, digits, "-", "." and "_" stay; every other character becomes one "_".
std::string cache_tag_sanitize(std::string_view tag);

// "<part id>-<size>-<mtime_ms>-<sanitised tag>.<extension>".
std::string cache_file_name(const PartId& part_id, std::uint64_t size, std::int64_t mtime_ms,
                            std::string_view tag, CacheKind kind);

struct CacheName {
  PartId part_id;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::string tag;
  bool operator==(const CacheName&) const = default;
};

// None when the name is not a cache file of that kind.
std::optional<CacheName> cache_name_parse(std::string_view name, CacheKind kind);

// A temporary of a cache file of that kind: a cache name, ".", digits, ".tmp".
bool cache_name_is_unfinished(std::string_view name, CacheKind kind);

// A retired comfort track of the "tracks" folder, finished or not.
bool cache_name_is_comfort_track(std::string_view name);

}  // namespace ferrun_jobs
