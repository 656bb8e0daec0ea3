// The Library page's texts: the short-clip caption, the counts, the part cells, the delete
// question and the details summary.
#include "ferrun_gui/panels/library/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrun_gui::panels::library_text_test {
namespace {

// Builds a plain LibraryItem and turns it into a row through title_row_from_item, so the text
// functions are tested on rows made by that conversion. Parts are indexed from 0 but their files
// are named from 1: row_with_parts(2) holds trip-1.mp4 at index 0 and trip-2.mp4 at index 1.
model::TitleRow row_with_parts(std::size_t parts, std::vector<std::uint32_t> missing = {},
                               ferrun_core::Overrides overrides = {}) {
  ferrun_core::library::LibraryItem item{.id = *ferrun_core::ItemId::parse("i_aaaaaaaaaaaaaaaa")};
  item.title = "Trip";
  for (std::size_t i = 0; i < parts; ++i) {
    ferrun_core::library::LibraryPart part{.id = *ferrun_core::PartId::parse("p_aaaaaaaaaaaaaaaa")};
    part.index = static_cast<std::uint32_t>(i);
    part.file_name = "trip-" + std::to_string(i + 1) + ".mp4";
    item.parts.push_back(part);
  }
  // The total does not depend on the number of parts: 1536 / 1024 = 1.5, which is the "1.5 KiB"
  // expected for one file and for three.
  item.total_bytes = 1536;
  item.missing_parts = std::move(missing);
  // Assigned only when it differs from a default Overrides, so rows built without the argument
  // keep the item's initial state.
  if (overrides != ferrun_core::Overrides{}) item.overrides = std::move(overrides);
  return model::title_row_from_item(item, std::nullopt, 0);
}

TEST(LibraryText, ShortClipCaptionAndCounts) {
  EXPECT_EQ(short_clip_caption(false, 3), "Show short clips (3 hidden)");
  EXPECT_EQ(short_clip_caption(false, 0), "Show short clips");
  EXPECT_EQ(short_clip_caption(true, 3), "Show short clips");
  EXPECT_EQ(library_summary_text(1, 1), "1 titles, 1 parts");
  EXPECT_EQ(library_summary_text(0, 0), "0 titles, 0 parts");
}

TEST(LibraryText, PartCellLinesUpLabelAndFile) {
  EXPECT_EQ(part_name_text(row_with_parts(2).parts()[1]), "Part 2   trip-2.mp4");
}

TEST(LibraryText, DeleteQuestionAndSummaryCountFiles) {
  const model::TitleRow one = row_with_parts(1);
  EXPECT_EQ(delete_question_text(one),
            "Delete its file (1.5 KiB) from this PC? This cannot be undone.");
  // rfind with start position 0 can match only at the very beginning, so this checks the prefix
  // and leaves the rest of the summary open.
  EXPECT_EQ(title_summary_text(one).rfind("1 file, 1.5 KiB, ", 0), 0U);
  const model::TitleRow three = row_with_parts(3);
  EXPECT_EQ(delete_question_text(three),
            "Delete its 3 files (1.5 KiB) from this PC? This cannot be undone.");
  EXPECT_EQ(delete_question_files(three), "trip-1.mp4\ntrip-2.mp4\ntrip-3.mp4");
  EXPECT_EQ(title_summary_text(three).rfind("3 files, 1.5 KiB, ", 0), 0U);
  EXPECT_EQ(title_summary_text(three), "3 files, 1.5 KiB, -");
}

TEST(LibraryText, MissingPartsStaySingular) {
  EXPECT_EQ(missing_parts_text(row_with_parts(2)), "");
  // The missing numbers are printed as given, without the + 1 that part indexes get, and the verb
  // stays "is" for two of them.
  EXPECT_EQ(missing_parts_text(row_with_parts(2, {2, 4})),
            "Part 2, 4 is missing: the title plays once it is complete.");
}

TEST(LibraryText, SplitOrJoinOffer) {
  EXPECT_EQ(split_offer(row_with_parts(1)), SplitOffer::None);
  EXPECT_EQ(split_offer(row_with_parts(2)), SplitOffer::Split);
  // A single part gives None by default; the split override alone turns the offer into Join.
  EXPECT_EQ(split_offer(row_with_parts(1, {}, ferrun_core::Overrides{.split = true})),
            SplitOffer::Join);
  EXPECT_STREQ(split_offer_button(SplitOffer::Join), "Join the parts again");
  EXPECT_STREQ(split_offer_button(SplitOffer::Split), "Split into separate titles");
  EXPECT_STREQ(split_offer_hint(SplitOffer::Split),
               "The files are played as one title. If they do not belong together, show each "
               "as its own title.");
}

}  // namespace
}  // namespace ferrun_gui::panels::library_text_test
