// The texts of the Library page, its table and the title details pane, built apart from the
// drawing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ferrun_gui/model/library.hpp"

namespace ferrun_gui::panels {

// The short-clip switch's caption: the hidden count only while the switch is off.
std::string short_clip_caption(bool showing, std::size_t short_clips);
// "3 titles, 5 parts": plural for every count.
std::string library_summary_text(std::uint32_t titles, std::uint32_t parts);

// A part row's name cell, lined up under its title's text.
std::string part_name_text(const model::PartRow& part);

// "1 file" or "3 files".
std::string file_count_text(std::size_t parts);
// The question before a delete, and the file names it lists on hover, one per line.
std::string delete_question_text(const model::TitleRow& row);
std::string delete_question_files(const model::TitleRow& row);
// The files, the size and the length of the title, joined by ", ".
std::string title_summary_text(const model::TitleRow& row);
// The line under the summary while parts are missing; empty when none is.
std::string missing_parts_text(const model::TitleRow& row);

// What the pane offers for the title's parts: nothing for one part never split, else to
// join them when the stored overrides say split, else to split them.
enum class SplitOffer { None, Split, Join };
SplitOffer split_offer(const model::TitleRow& row);
const char* split_offer_hint(SplitOffer offer);
const char* split_offer_button(SplitOffer offer);

}  // namespace ferrun_gui::panels
