// The records that clients list: one LibraryItem per title with its parts, their video
// and audio summaries, subtitles, how each part is served and the stereo decision.
// They are written (compact, declaration order, null for absent) and never read back.
// The media summaries they carry live in media/records.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ferrun_core/enums.hpp"
#include "ferrun_core/ids.hpp"
#include "ferrun_core/json/codec.hpp"
#include "ferrun_core/media/records.hpp"
#include "ferrun_core/shared_value.hpp"
#include "ferrun_core/user_data.hpp"

namespace ferrun_core::library {

using media::AudioSummary;
using media::ContentRect;
using media::StereoInfo;
using media::VideoSummary;

struct PlayableInfo {
  ServingMode mode = ServingMode::Pending;
  std::optional<std::uint64_t> bytes{};
  std::string mime{};
  std::optional<std::string> etag{};
  std::optional<std::string> reason{};
  bool operator==(const PlayableInfo&) const = default;
};

struct SubtitleTrack {
  std::uint32_t index = 0;
  std::optional<std::string> language{};
  std::string format{};
  std::string path{};  // subtitle_url of the part and index
  bool operator==(const SubtitleTrack&) const = default;
};

struct LibraryPart {
  PartId id;
  std::uint32_t index = 0;
  std::optional<std::uint32_t> number{};
  SharedText file_name{};  // the file's key's own text
  std::int64_t added_ms = 0;
  std::optional<double> duration_sec{};
  std::uint64_t original_bytes = 0;
  ItemState state = ItemState::Ready;
  std::optional<std::string> state_detail{};
  SharedValue<VideoSummary> video{};  // shared with the item when it is its first part
  std::optional<std::int64_t> start_pts_us{};
  PlayableInfo playable{};
  std::string media_path{};  // media_url of the item and part
  std::vector<SubtitleTrack> subtitles{};
  bool operator==(const LibraryPart&) const = default;
};

struct LibraryItem {
  ItemId id;
  std::uint64_t revision = 0;
  std::string title{};
  std::int64_t sort_ms = 0;
  std::int64_t added_ms = 0;
  ItemState state = ItemState::Ready;
  std::optional<std::string> state_detail{};
  std::optional<double> duration_sec{};
  std::uint64_t total_bytes = 0;
  std::vector<LibraryPart> parts{};
  std::vector<std::uint32_t> missing_parts{};
  SharedValue<VideoSummary> video{};  // the first part's
  std::vector<AudioSummary> audio{};
  StereoInfo stereo{};
  bool short_clip = false;
  std::optional<std::string> thumb_path{};  // thumb_url of the item, when it has a thumbnail
  std::optional<Overrides> overrides{};
  bool operator==(const LibraryItem&) const = default;
};

struct StateWithDetail {
  ItemState state = ItemState::Ready;
  std::optional<std::string> detail{};
  bool operator==(const StateWithDetail&) const = default;
};

// Settling outranks error, error outranks unsupported, unsupported outranks processing;
// the first part in the winning state lends its detail. No parts: ready.
StateWithDetail item_state_from_parts(std::span<const LibraryPart> parts);

std::string thumb_url(const ItemId& item);
std::string media_url(const ItemId& item, const PartId& part);
std::string subtitle_url(const ItemId& item, const PartId& part, std::uint32_t index);

void library_item_to_json(json::Writer& w, const LibraryItem& item);
void library_part_to_json(json::Writer& w, const LibraryPart& part);

}  // namespace ferrun_core::library

namespace ferrun_core::json {

template <>
struct RecordInfo<library::PlayableInfo> {
  static constexpr std::string_view name = "PlayableInfo";
  static constexpr auto fields() {
    using R = library::PlayableInfo;
    return std::tuple{field("mode", &R::mode), field("bytes", &R::bytes), field("mime", &R::mime),
                      field("etag", &R::etag), field("reason", &R::reason)};
  }
};
FERRUN_JSON_EXTERN_RECORD(library::PlayableInfo);

template <>
struct RecordInfo<library::SubtitleTrack> {
  static constexpr std::string_view name = "SubtitleTrack";
  static constexpr auto fields() {
    using R = library::SubtitleTrack;
    return std::tuple{field("index", &R::index), field("language", &R::language),
                      field("format", &R::format), field("path", &R::path)};
  }
};
FERRUN_JSON_EXTERN_RECORD(library::SubtitleTrack);

template <>
struct RecordInfo<library::LibraryPart> {
  static constexpr std::string_view name = "LibraryPart";
  static constexpr auto fields() {
    using R = library::LibraryPart;
    return std::tuple{
        field("id", &R::id),
        field("index", &R::index),
        field("number", &R::number),
        field("file_name", &R::file_name),
        field("added_ms", &R::added_ms),
        field("duration_sec", &R::duration_sec),
        field("original_bytes", &R::original_bytes),
        field("state", &R::state),
        field("state_detail", &R::state_detail),
        field_with<SharedOrNull<media::VideoSummary>>("video", &R::video),
        field("start_pts_us", &R::start_pts_us),
        field("playable", &R::playable),
        field("media_path", &R::media_path),
        field("subtitles", &R::subtitles),
    };
  }
};
FERRUN_JSON_EXTERN_WRITER(library::LibraryPart);

template <>
struct RecordInfo<library::LibraryItem> {
  static constexpr std::string_view name = "LibraryItem";
  static constexpr auto fields() {
    using R = library::LibraryItem;
    return std::tuple{
        field("id", &R::id),
        field("revision", &R::revision),
        field("title", &R::title),
        field("sort_ms", &R::sort_ms),
        field("added_ms", &R::added_ms),
        field("state", &R::state),
        field("state_detail", &R::state_detail),
        field("duration_sec", &R::duration_sec),
        field("total_bytes", &R::total_bytes),
        field("parts", &R::parts),
        field("missing_parts", &R::missing_parts),
        field_with<SharedOrNull<media::VideoSummary>>("video", &R::video),
        field("audio", &R::audio),
        field("stereo", &R::stereo),
        field("short_clip", &R::short_clip),
        field("thumb_path", &R::thumb_path),
        field("overrides", &R::overrides),
    };
  }
};
FERRUN_JSON_EXTERN_WRITER(library::LibraryItem);

}  // namespace ferrun_core::json
