// An item's state from its parts, the URL paths stored in the view records, and the
// record writers.
#include "ferrun_core/library/view.hpp"

#include <array>

#include <fmt/format.h>

namespace ferrun_core::library {

StateWithDetail item_state_from_parts(std::span<const LibraryPart> parts) {
  // A settling part will change soon, so it speaks for the whole item before any
  // settled verdict does.
  static constexpr std::array kPrecedence = {ItemState::Settling, ItemState::Error,
                                             ItemState::Unsupported, ItemState::Processing};
  for (const ItemState wanted : kPrecedence) {
    for (const auto& part : parts) {
      if (part.state == wanted) return {wanted, part.state_detail};
    }
  }
  return {ItemState::Ready, std::nullopt};
}

std::string thumb_url(const ItemId& item) {
  return fmt::format("/v1/items/{}/thumb", item);
}

std::string media_url(const ItemId& item, const PartId& part) {
  return fmt::format("/v1/items/{}/parts/{}/media", item, part);
}

std::string subtitle_url(const ItemId& item, const PartId& part, std::uint32_t index) {
  return fmt::format("/v1/items/{}/parts/{}/subtitles/{}", item, part, index);
}

void library_item_to_json(json::Writer& w, const LibraryItem& item) {
  json::write_record(w, item);
}

void library_part_to_json(json::Writer& w, const LibraryPart& part) {
  json::write_record(w, part);
}

}  // namespace ferrun_core::library

namespace ferrun_core::json {

FERRUN_JSON_RECORD(library::PlayableInfo);
FERRUN_JSON_RECORD(library::SubtitleTrack);
FERRUN_JSON_WRITER(library::LibraryPart);
FERRUN_JSON_WRITER(library::LibraryItem);

}  // namespace ferrun_core::json
