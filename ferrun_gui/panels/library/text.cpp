// The Library page's texts.
#include "ferrun_gui/panels/library/text.hpp"

#include <fmt/format.h>

#include "ferrun_gui/records/byte_size.hpp"

namespace ferrun_gui::panels {

// Builds the strings the Library page shows, from plain counts or from a title row, and picks what
// to offer for a title's parts. The functions keep no state and read the row afresh on every call,
// so a text matches the row only as it was when built. The split choice runs in two steps: one
// function turns the row into a SplitOffer, and two lookups turn that into the hint and the button
// label, so both must be given the same value.
std::string short_clip_caption(bool showing, std::size_t short_clips) {
  if (showing || short_clips == 0) return "Show short clips";
  return fmt::format("Show short clips ({} hidden)", short_clips);
}

std::string library_summary_text(std::uint32_t titles, std::uint32_t parts) {
  return fmt::format("{} titles, {} parts", titles, parts);
}

std::string part_name_text(const model::PartRow& part) {
  return fmt::format("{}   {}", part.label, part.file_name);
}

std::string file_count_text(std::size_t parts) {
  return parts == 1 ? std::string("1 file") : fmt::format("{} files", parts);
}

std::string delete_question_text(const model::TitleRow& row) {
  const std::size_t parts = row.parts().size();
  const std::string files =
      parts == 1 ? std::string("its file") : fmt::format("its {} files", parts);
  return fmt::format("Delete {} ({}) from this PC? This cannot be undone.", files,
                     app::format_byte_size(row.total_bytes()));
}

// The separator goes in front of each name once there is text, so the last name has no line break
// after it and a row without parts gives an empty string.
std::string delete_question_files(const model::TitleRow& row) {
  std::string out;
  for (const model::PartRow& part : row.parts()) {
    if (!out.empty()) out += '\n';
    out += part.file_name;
  }
  return out;
}

std::string title_summary_text(const model::TitleRow& row) {
  return fmt::format("{}, {}, {}", file_count_text(row.parts().size()),
                     app::format_byte_size(row.total_bytes()), format_duration(row.duration_sec()));
}

std::string missing_parts_text(const model::TitleRow& row) {
  if (row.missing_parts().empty()) return {};
  return fmt::format("Part {} is missing: the title plays once it is complete.",
                     fmt::join(row.missing_parts(), ", "));
}

SplitOffer split_offer(const model::TitleRow& row) {
  // The stored split is tested before the part count, so a title marked as split gets Join even
  // when it has a single part. Any value but true falls through to the count.
  if (row.overrides().split == true) return SplitOffer::Join;
  if (row.parts().size() > 1) return SplitOffer::Split;
  return SplitOffer::None;
}

const char* split_offer_hint(SplitOffer offer) {
  switch (offer) {
    case SplitOffer::Join:
      return "These files were split into separate titles. Joining them makes one title again.";
    case SplitOffer::Split:
      return "The files are played as one title. If they do not belong together, show each as "
             "its own title.";
    case SplitOffer::None:
      return "";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, which lets a
  // compiler warn when a new enumerator is not handled.
  return "";
}

const char* split_offer_button(SplitOffer offer) {
  switch (offer) {
    case SplitOffer::Join:
      return "Join the parts again";
    case SplitOffer::Split:
      return "Split into separate titles";
    case SplitOffer::None:
      return "";
  }
  return "";
}

}  // namespace ferrun_gui::panels
