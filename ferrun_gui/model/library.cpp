// The Library page's rows, their texts, the filter and the selection with its draft.
#include "ferrun_gui/model/library.hpp"

#include <algorithm>
#include <iterator>
#include <memory>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "ferrun_core/rules/unicode.hpp"
#include "ferrun_core/utf8.hpp"

namespace ferrun_gui::model {

namespace {

using ferrun_core::ItemState;
using ferrun_core::Projection;
using ferrun_core::ServingMode;
using ferrun_core::StereoLayout;
using ferrun_core::StereoSource;
using ferrun_core::UnsupportedProjection;
using ferrun_core::library::SharedItem;

// The return after the switch is reached only by a value that no case names.
std::string_view unsupported_name(UnsupportedProjection p) {
  switch (p) {
    case UnsupportedProjection::Eac:
      return "eac";
    case UnsupportedProjection::Cubemap:
      return "cubemap";
    case UnsupportedProjection::Mesh:
      return "mesh";
    case UnsupportedProjection::Fisheye220:
      return "220 degree fisheye";
  }
  return "";
}

// An unknown layout gives an empty word, which format_label_into turns into "2D" for a flat
// picture and otherwise trims away with the space before it.
std::string_view layout_word(StereoLayout layout) {
  switch (layout) {
    case StereoLayout::SbsHalf:
      return "half-SBS";
    case StereoLayout::SbsFull:
      return "SBS";
    case StereoLayout::OuHalf:
      return "half-OU";
    case StereoLayout::OuFull:
      return "OU";
    case StereoLayout::MvHevc:
      return "MV-HEVC";
    case StereoLayout::Mono:
      return "mono";
    case StereoLayout::Unknown:
      return "";
  }
  return "";
}

// None gives an empty text, so stereo_source_label tests for None before it builds a sentence from
// this.
std::string_view source_text(StereoSource source) {
  switch (source) {
    case StereoSource::Override:
      return "your choice";
    case StereoSource::Metadata:
      return "from the file's own information";
    case StereoSource::Filename:
      return "from the file name";
    case StereoSource::Resolution:
      return "from the picture size";
    case StereoSource::Detected:
      return "detected from the picture";
    case StereoSource::None:
      return "";
  }
  return "";
}

void trim_trailing_space(std::string& text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
}

// Besides the Chinese ideographs the ranges take in kana, Hangul and the full-width forms: U+30A2,
// a katakana letter, falls in 0x3000 to 0x31FF. Both ends of each range are included.
bool in_cjk_range(char32_t c) {
  return (c >= 0x2E80 && c <= 0x2FDF) || (c >= 0x3000 && c <= 0x31FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FA1F);
}

std::shared_ptr<const Overrides> boxed(Overrides overrides) {
  return std::make_shared<const Overrides>(std::move(overrides));
}

// The folded title written over the old one. While titles come in, each shifts the rows
// after it, and every one of those folds again: an ASCII title, whose fold is its lower
// case, keeps the storage the row's last title had instead of taking a new block.
void fold_into(std::string& folded, std::string_view title) {
  // One byte outside ASCII sends the whole title to library_fold. The short path below must give
  // the same bytes as library_fold does for ASCII, because the query is folded there and then
  // searched for byte by byte.
  if (std::ranges::any_of(title, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    folded = library_fold(title);
    return;
  }
  folded.assign(title);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// A row with every text empty, for the update below to fill.
TitleRow blank_title_row(const ItemId& id) {
  // The null source is what makes title_row_update fold the title of a new row.
  return TitleRow{.id = id, .title_folded = {}, .added_relative = {}, .source = {}};
}

// A view of the state's constant name or of the record's detail.
std::string_view state_text(ItemState state, const std::optional<std::string>& detail) {
  switch (state) {
    // A detail is ignored for a ready item. In the other states it replaces the state's own word,
    // and only an absent detail brings that word back: one that is present but empty shows as
    // empty.
    case ItemState::Ready:
      return "Ready";
    case ItemState::Settling:
      return detail ? std::string_view(*detail) : "Copying...";
    case ItemState::Processing:
      return detail ? std::string_view(*detail) : "Processing";
    case ItemState::Unsupported:
      return detail ? std::string_view(*detail) : "Unsupported";
    case ItemState::Error:
      return detail ? std::string_view(*detail) : "Error";
  }
  return "Error";
}

// A value outside the cases is shown as an error, the same choice state_text makes.
Tone state_tone(ItemState state) {
  switch (state) {
    case ItemState::Ready:
      return Tone::Good;
    case ItemState::Settling:
    case ItemState::Processing:
      return Tone::Info;
    case ItemState::Unsupported:
      return Tone::Warn;
    case ItemState::Error:
      return Tone::Bad;
  }
  return Tone::Bad;
}

// Writes over the text, keeping its storage.
void format_label_into(std::string& text, const StereoInfo& stereo,
                       const ferrun_core::media::VideoSummary* video) {
  text.clear();
  // The inserter appends at the string's end at each write, so it can be mixed with the plain +=
  // below.
  auto out = std::back_inserter(text);
  // The order decides: an unsupported projection hides a pending choice, and a pending choice
  // hides whatever layout was found.
  if (stereo.unsupported) {
    fmt::format_to(out, FMT_COMPILE("Unsupported ({})"), unsupported_name(*stereo.unsupported));
  } else if (stereo.needs_choice) {
    text += "Choose layout...";
  } else {
    const std::string_view word = layout_word(stereo.layout);
    switch (stereo.projection) {
      case Projection::Flat:
        // A flat picture with an unknown or mono layout is plain "2D"; half side-by-side gives "3D
        // half-SBS".
        if (word.empty() || word == "mono") {
          text += "2D";
        } else {
          fmt::format_to(out, FMT_COMPILE("3D {}"), word);
        }
        break;
      case Projection::Equirect180:
        fmt::format_to(out, FMT_COMPILE("VR180 {}"), word);
        break;
      case Projection::Equirect360:
        fmt::format_to(out, FMT_COMPILE("VR360 {}"), word);
        break;
      case Projection::Fisheye:
        // Without a known field of view 180 is shown, as in "Fisheye 180° SBS".
        fmt::format_to(out, FMT_COMPILE("Fisheye {}\u00B0 {}"), stereo.fov_deg.value_or(180), word);
        break;
      case Projection::Unknown:
        text += "Unknown";
        break;
    }
    // An empty layout word leaves "VR180 " with its space. It has to go before the size is added,
    // or the label would hold two spaces in a row.
    trim_trailing_space(text);
  }
  // The size follows whichever label was chosen, the unsupported one included: "3D SBS ·
  // 3840x1080".
  if (video) fmt::format_to(out, FMT_COMPILE(" \u00B7 {}x{}"), video->width, video->height);
}

// Fills the row from the record whatever the row held before, so it serves new rows and reused
// ones alike. A field added to TitleRow has to be written here too, or a reused row keeps the
// value of another title.
void title_row_update(TitleRow& row, const SharedItem& record, std::int64_t now_ms) {
  const LibraryItem& item = record->item;
  // The record the row was made from is still held: the folded title is made again only
  // when the new record's title differs.
  if (!row.source || row.source->item.title != item.title) {
    fold_into(row.title_folded, item.title);
  }
  row.id = item.id;
  row.added_relative = format_relative_date(now_ms, item.added_ms);
  row.part_count = static_cast<std::uint32_t>(item.parts.size());
  row.short_clip = item.short_clip;
  // The file names are searched only when the title itself has no such text.
  row.east_asian_text =
      text_has_cjk(item.title) || std::ranges::any_of(item.parts, [](const LibraryPart& part) {
        return text_has_cjk(part.file_name.view());
      });
  // Set last, since the title comparison above reads the old record. Views taken from the row
  // earlier may dangle once that record is let go.
  row.source = record;
}

}  // namespace

// The rows come first: the reconciling looks the selected title up among the new ones.
void library_view_rebuild(LibraryView& view, const LibrarySnapshot& snapshot, std::int64_t now_ms) {
  library_rows_rebuild(view.rows, snapshot, now_ms);
  library_view_reconcile(view);
}

std::vector<TitleRow> library_rows_build(const LibrarySnapshot& snapshot, std::int64_t now_ms) {
  std::vector<TitleRow> rows;
  library_rows_rebuild(rows, snapshot, now_ms);
  return rows;
}

// With 5 rows and 3 records, 3 rows are written over and 2 erased; with 3 rows and 5 records, 3
// are written over and 2 appended. Afterwards row i belongs to record i.
void library_rows_rebuild(std::vector<TitleRow>& rows, const LibrarySnapshot& snapshot,
                          std::int64_t now_ms) {
  const auto& records = snapshot.items.records();
  // Row i takes the place of the row that was there, whatever title it showed: its strings
  // are written over instead of being made anew, at 20,000 titles a merge's largest cost.
  const std::size_t kept = std::min(rows.size(), records.size());
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
  rows.reserve(records.size());
  for (std::size_t i = 0; i < kept; ++i) {
    TitleRow& row = rows[i];
    // With the same record still in place only the age can have changed, because it depends on the
    // clock as well.
    if (row.source == records[i]) {
      row.added_relative = format_relative_date(now_ms, row.added_ms());
      continue;
    }
    title_row_update(row, records[i], now_ms);
  }
  for (std::size_t i = kept; i < records.size(); ++i) {
    title_row_update(rows.emplace_back(blank_title_row(records[i]->item.id)), records[i], now_ms);
  }
}

// The row holds the record made here, so its views do not depend on the caller's item.
TitleRow title_row_from_item(const LibraryItem& item, const std::optional<ThumbnailFile>& thumb,
                             std::int64_t now_ms) {
  TitleRow row = blank_title_row(item.id);
  title_row_update(row, ferrun_core::library::snapshot_item_make(item, {}, thumb), now_ms);
  return row;
}

// Several texts are views into the part, so the row must not outlive the record that holds it.
PartRow part_row_of(const LibraryPart& part) {
  PartRow row{.duration_sec = part.duration_sec,
              .id = part.id,
              .label = {},
              .file_name = part.file_name.view(),
              .state_label = state_text(part.state, part.state_detail),
              .state_tone = state_tone(part.state),
              .playable_label = playable_label(part.playable),
              .original_bytes = part.original_bytes};
  // Without a number of its own a part is named by its place counted from one: index 0 gives "Part
  // 1". The 1ULL widens the sum, so a narrower index cannot wrap at its largest value.
  fmt::format_to(std::back_inserter(row.label), FMT_COMPILE("Part {}"),
                 part.number ? *part.number : part.index + 1ULL);
  return row;
}

// The static empty value lets a reference be returned for a title without overrides.
const Overrides& TitleRow::overrides() const {
  static const Overrides none;
  return item().overrides ? *item().overrides : none;
}

std::string TitleRow::added_at() const {
  return format_utc_datetime(added_ms());
}

// A title without video details passes null here, and the label then leaves out the size.
std::string TitleRow::format_label() const {
  return stereo_format_label(stereo(), item().video.get());
}

std::string_view TitleRow::state_label() const {
  return state_text(item().state, item().state_detail);
}

Tone TitleRow::state_tone() const {
  // The member of the same name hides the free function, hence the qualified call.
  return model::state_tone(item().state);
}

std::string stereo_format_label(const StereoInfo& stereo,
                                const ferrun_core::media::VideoSummary* video) {
  std::string text;
  format_label_into(text, stereo, video);
  return text;
}

// Tests in the same order as format_label_into, so the explanation fits the label it stands
// beside.
std::string stereo_source_label(const StereoInfo& stereo) {
  if (stereo.unsupported) return "this projection cannot be shown";
  if (stereo.needs_choice) return "not decided: choose it below, or the headset asks";
  // With no source for the layout, the projection's source speaks alone if there is one.
  if (stereo.source == StereoSource::None) {
    if (stereo.projection_source == StereoSource::None) return "not known yet";
    return std::string(source_text(stereo.projection_source));
  }
  // One text is enough when both come from the same source or the projection has none. Otherwise
  // both are named: "layout your choice, projection from the file's own information".
  if (stereo.projection_source == stereo.source || stereo.projection_source == StereoSource::None) {
    return std::string(source_text(stereo.source));
  }
  return fmt::format("layout {}, projection {}", source_text(stereo.source),
                     source_text(stereo.projection_source));
}

// Copies the text, so the label stays valid after the detail is gone.
StateLabel item_state_label(ItemState state, const std::optional<std::string>& detail) {
  return {std::string(state_text(state, detail)), state_tone(state)};
}

// Only the pending and unsupported modes look at the reason; the modes that can be served have
// fixed texts.
std::string_view playable_label(const ferrun_core::library::PlayableInfo& playable) {
  switch (playable.mode) {
    case ServingMode::Direct:
      return "sent as it is";
    case ServingMode::Patched:
      return "sent with its codec tag fixed on the fly";
    case ServingMode::Remuxed:
      return "converted";
    case ServingMode::Pending:
      return playable.reason ? std::string_view(*playable.reason) : "not ready";
    case ServingMode::Unsupported:
      return playable.reason ? std::string_view(*playable.reason) : "cannot be played";
  }
  return "cannot be played";
}

// Parts 2 and 4 missing from "Film" give "Film  (part 2, 4 missing)".
std::string title_cell_text(const TitleRow& row) {
  if (row.missing_parts().empty()) return std::string(row.title());
  return fmt::format("{}  (part {} missing)", row.title(), fmt::join(row.missing_parts(), ", "));
}

std::string library_fold(std::string_view text) {
  return ferrun_core::rules::fold_text(text);
}

// A filter of white space alone becomes an empty query, which lets every title through.
std::string library_filter_query(std::string_view filter) {
  return library_fold(ferrun_core::utf8::trim_white_space(filter));
}

std::vector<VisibleRow> library_visible_rows(const LibraryView& view) {
  return library_visible_rows(view, library_filter_query(view.filter));
}

// The query must be folded already, since it is compared with title_folded as it stands: a capital
// ASCII letter in it would match nothing. The rows keep their order, and the indices hold only
// until the next rebuild.
std::vector<VisibleRow> library_visible_rows(const LibraryView& view, std::string_view query) {
  std::vector<VisibleRow> out;
  // Room for one entry per title; the parts of expanded titles may make the vector grow beyond it.
  out.reserve(view.rows.size());
  for (std::size_t i = 0; i < view.rows.size(); ++i) {
    const TitleRow& row = view.rows[i];
    // A short clip stays hidden even when it matches the query, unless the switch is on.
    if (row.short_clip && !view.show_short_clips) continue;
    if (!query.empty() && row.title_folded.find(query) == std::string::npos) continue;
    out.push_back({i, std::nullopt});
    // A title left with one part shows none, even if its id is still among the expanded ones. An
    // expanded title at index 3 with two parts gives three entries: the title, then parts 0 and 1.
    if (row.part_count >= 2 && view.expanded.contains(row.id)) {
      for (std::size_t p = 0; p < row.parts().size(); ++p) out.push_back({i, p});
    }
  }
  return out;
}

// The first test only rules text out: the euro sign starts with 0xE2 and passes it, but is then
// decoded and found outside the ranges.
bool text_has_cjk(std::string_view text) {
  // Every code point of the ranges is encoded from a lead byte of 0xE2 up: text without one
  // (Latin, Greek, Cyrillic) needs no decoding.
  const auto lead_from_e2 = [](char c) { return static_cast<unsigned char>(c) >= 0xE2; };
  // Continuation bytes run from 0x80 to 0xBF, so testing each byte cannot mistake one for such a
  // lead byte.
  if (std::ranges::none_of(text, lead_from_e2)) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      ++pos;
      continue;
    }
    const auto decoded = ferrun_core::utf8::decode(text, pos);
    if (decoded.valid && in_cjk_range(decoded.cp)) return true;
    // Bytes that do not decode are stepped over too; the loop ends only because the length is at
    // least one for them as well.
    pos += decoded.len;
  }
  return false;
}

// A search from the front. The pointer is into view.rows, so a rebuild may leave it dangling.
const TitleRow* library_view_row(const LibraryView& view, const ItemId& id) {
  for (const TitleRow& row : view.rows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// Null means either that nothing is selected or that the selected title has no row.
const TitleRow* library_view_selected_row(const LibraryView& view) {
  return view.selected_id ? library_view_row(view, *view.selected_id) : nullptr;
}

// Selecting the selected title again changes nothing, so its unsaved edits and an open delete
// question stay.
void library_view_select(LibraryView& view, const std::optional<ItemId>& id) {
  if (id == view.selected_id) return;
  // The question was about the title selected before; left open, it would seem to ask about the
  // new one.
  view.confirm_delete = false;
  if (!id) {
    view.selected_id.reset();
    view.draft.reset();
    return;
  }
  // An id without a row is still selected, but has no draft. The next reconcile makes the draft if
  // the row has appeared, or else drops the selection.
  view.draft.reset();
  if (const TitleRow* row = library_view_row(view, *id)) {
    view.draft = overrides_draft_new(*id, row->overrides());
  }
  view.selected_id = id;
}

// Needed after the rows change: the selected title may be gone, or its stored overrides may differ
// from those the draft was made from.
void library_view_reconcile(LibraryView& view) {
  if (!view.selected_id) return;
  const TitleRow* row = library_view_row(view, *view.selected_id);
  if (!row) {
    view.selected_id.reset();
    view.draft.reset();
    view.confirm_delete = false;
    return;
  }
  // Unsaved edits outlast a rebuild, along with the saved state they started from. A draft without
  // edits is made again and so takes up newly stored overrides.
  if (view.draft && overrides_draft_is_dirty(*view.draft)) return;
  view.draft = overrides_draft_new(row->id, row->overrides());
}

void library_view_toggle_expanded(LibraryView& view, const ItemId& id) {
  // erase returns how many ids it removed, so zero means the title was not expanded.
  if (!view.expanded.erase(id)) view.expanded.insert(id);
}

// Counts all the titles, whatever the filter and the switch say.
std::size_t library_short_clip_count(const LibraryView& view) {
  std::size_t count = 0;
  for (const TitleRow& row : view.rows) count += row.short_clip ? 1 : 0;
  return count;
}

// Saved and edited start out equal, so a new draft is not dirty. The title box is empty when no
// title override is stored.
OverridesDraft overrides_draft_new(const ItemId& item_id, const Overrides& overrides) {
  return OverridesDraft{item_id, overrides.title.value_or(std::string()), overrides, overrides};
}

void overrides_draft_revert(OverridesDraft& draft) {
  // The new draft is complete before it is assigned, so reading from the draft being replaced is
  // sound.
  draft = overrides_draft_new(draft.item_id, draft.saved);
}

// The box keeps the text as typed while the override gets it trimmed: " Film " stores "Film".
// Blank text removes the override, so the title falls back to its own name.
void overrides_draft_set_title_text(OverridesDraft& draft, std::string text) {
  const std::string_view trimmed = ferrun_core::utf8::trim_white_space(text);
  draft.edited.title =
      trimmed.empty() ? std::nullopt : std::optional<std::string>(std::string(trimmed));
  // Moved last, because trimmed is a view into text and must be copied before this.
  draft.title_text = std::move(text);
}

bool overrides_draft_is_dirty(const OverridesDraft& draft) {
  // Overrides compares member by member, absent equal to absent: the seven members decide.
  return draft.edited != draft.saved;
}

// The action carries its own copy, so later edits to the draft do not change what was sent.
UiAction overrides_save_action(const OverridesDraft& draft) {
  return UiAction{UiAction::SetOverrides{draft.item_id, boxed(draft.edited)}};
}

// The action carries a whole set of overrides, so the stored ones are copied and only the split
// changes. Joining clears the member instead of storing false.
UiAction overrides_split_action(const ItemId& item_id, const Overrides& stored, bool split) {
  Overrides sent = stored;
  sent.split = split ? std::optional<bool>(true) : std::nullopt;
  return UiAction{UiAction::SetOverrides{item_id, boxed(std::move(sent))}};
}

}  // namespace ferrun_gui::model
