// The Library page's model: ready-made table rows built from a library snapshot, with the
// page's own state (filter, selection, the selected title's override draft, expanded
// titles, the short-clip switch, the delete question), the texts the rows carry, the
// filter that picks the visible rows and the two override actions the details pane sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ferrun_core/enums.hpp"
#include "ferrun_core/ids.hpp"
#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_core/media/records.hpp"
#include "ferrun_core/user_data.hpp"
#include "ferrun_gui/records/ui_action.hpp"
#include "ferrun_gui/widgets/format.hpp"
#include "ferrun_gui/widgets/theme.hpp"

namespace ferrun_gui::model {

using ferrun_core::ItemId;
using ferrun_core::Overrides;
using ferrun_core::library::LibraryItem;
using ferrun_core::library::LibraryPart;
using ferrun_core::library::LibrarySnapshot;
using ferrun_core::media::StereoInfo;
using ThumbnailFile = ferrun_core::library::ItemThumbnail;

struct StateLabel {
  std::string text;
  Tone tone = Tone::Good;
  bool operator==(const StateLabel&) const = default;
};

// A part's row, made when it is drawn or read: the texts it shows straight from its
// snapshot record are views into that record, which the title row holds.
struct PartRow {
  std::optional<double> duration_sec;
  ferrun_core::PartId id;
  std::string label;
  std::string_view file_name;
  std::string_view state_label;
  Tone state_tone = Tone::Good;
  std::string_view playable_label;
  std::uint64_t original_bytes = 0;
  bool operator==(const PartRow&) const = default;
};

PartRow part_row_of(const LibraryPart& part);

// The parts of a title row, each made as it is asked for.
class PartRows {
 public:
  class const_iterator {
   public:
    using value_type = PartRow;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    explicit const_iterator(const LibraryPart* at) : at_(at) {}
    PartRow operator*() const { return part_row_of(*at_); }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++at_;
      return was;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    const LibraryPart* at_ = nullptr;
  };

  PartRows() = default;
  explicit PartRows(std::span<const LibraryPart> parts) : parts_(parts) {}
  std::size_t size() const { return parts_.size(); }
  bool empty() const { return parts_.empty(); }
  PartRow operator[](std::size_t index) const { return part_row_of(parts_[index]); }
  const_iterator begin() const { return const_iterator(parts_.data()); }
  const_iterator end() const { return const_iterator(parts_.data() + parts_.size()); }

 private:
  std::span<const LibraryPart> parts_;
};

// Something the row's source record may hold, looked at only when asked: the rebuild that
// makes the row reads nothing of it. Compares by value.
template <class T>
class SourceRef {
 public:
  SourceRef() = default;
  explicit SourceRef(const ferrun_core::SharedValue<T>& held) : held_(held.get()) {}
  bool has_value() const { return held_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const T& operator*() const { return *held_; }
  const T* operator->() const { return held_; }
  const T* get() const { return held_; }
  bool operator==(const SourceRef& other) const {
    if (!has_value() || !other.has_value()) return has_value() == other.has_value();
    return *held_ == *other.held_;
  }

 private:
  const T* held_ = nullptr;  // the record's own, which it never changes
};

// Made by a rebuild, which writes each row over the one that stood at its place; the
// pages only read it. A row keeps what the filter and the lookups by id read of every
// title and the age it shows; everything else the record it was made from holds, and the
// row hands it out from there or makes it when asked (only the rows on screen are): at
// 20,000 titles a copy of each field would hold megabytes the record already has.
struct TitleRow {
  ItemId id;
  std::string title_folded;  // what the filter searches
  std::string added_relative;
  // The record's, for the filter, which asks it of every title that passes.
  std::uint32_t part_count = 0;
  bool short_clip = false;
  // Whether the title or a file name holds East Asian text, found while they are at hand.
  bool east_asian_text = false;
  // The snapshot's record the row was made from, which the views read: a later snapshot
  // that lists the same record at the same place changes only the row's age.
  ferrun_core::library::SharedItem source;

  const LibraryItem& item() const { return source->item; }
  std::string_view title() const { return item().title; }
  PartRows parts() const { return PartRows(item().parts); }
  std::span<const std::uint32_t> missing_parts() const { return item().missing_parts; }
  const StereoInfo& stereo() const { return item().stereo; }
  // Every member absent when the title has none.
  const Overrides& overrides() const;
  SourceRef<ThumbnailFile> thumb() const { return SourceRef<ThumbnailFile>(source->thumb); }
  std::optional<double> duration_sec() const { return item().duration_sec; }
  std::uint64_t total_bytes() const { return item().total_bytes; }
  std::int64_t added_ms() const { return item().added_ms; }
  std::string added_at() const;  // the instant, in UTC
  std::string format_label() const;
  std::string_view state_label() const;
  Tone state_tone() const;
  bool operator==(const TitleRow&) const = default;
};

// A title row, or one of its parts (indices into LibraryView::rows and that row's parts).
struct VisibleRow {
  std::size_t title = 0;
  std::optional<std::size_t> part;
  bool operator==(const VisibleRow&) const = default;
};

struct OverridesDraft {
  ItemId item_id;
  std::string title_text;  // the title box as typed
  Overrides saved;         // as stored when the draft was made
  Overrides edited;        // as edited; the pages write its members directly
};

struct LibraryView {
  std::vector<TitleRow> rows;
  std::string filter;
  std::optional<ItemId> selected_id;
  std::optional<OverridesDraft> draft;
  std::unordered_set<ItemId> expanded;
  bool show_short_clips = false;
  bool confirm_delete = false;
};

// Replaces the rows with those of the snapshot and reconciles the selection with them;
// the window does it for a new library revision or a new clock minute.
void library_view_rebuild(LibraryView& view, const LibrarySnapshot& snapshot, std::int64_t now_ms);

std::vector<TitleRow> library_rows_build(const LibrarySnapshot& snapshot, std::int64_t now_ms);
// The same rows written over the given ones: a row whose record is unchanged only ages, a
// title whose text is unchanged keeps its folded form, and the strings keep their storage.
void library_rows_rebuild(std::vector<TitleRow>& rows, const LibrarySnapshot& snapshot,
                          std::int64_t now_ms);
// The row of a record made from a copy of the item.
TitleRow title_row_from_item(const LibraryItem& item, const std::optional<ThumbnailFile>& thumb,
                             std::int64_t now_ms);

// `video` is null when the size is not known.
std::string stereo_format_label(const StereoInfo& stereo,
                                const ferrun_core::media::VideoSummary* video);
std::string stereo_source_label(const StereoInfo& stereo);
StateLabel item_state_label(ferrun_core::ItemState state, const std::optional<std::string>& detail);
// A view of a constant text or of the reason in `playable`.
std::string_view playable_label(const ferrun_core::library::PlayableInfo& playable);
std::string title_cell_text(const TitleRow& row);

// The filter's comparison form of a title or a query: full case folding, so that letters
// match across case whatever their position (a final sigma included).
std::string library_fold(std::string_view text);
// The filter trimmed of white space at both ends, then folded.
std::string library_filter_query(std::string_view filter);
std::vector<VisibleRow> library_visible_rows(const LibraryView& view);
std::vector<VisibleRow> library_visible_rows(const LibraryView& view, std::string_view query);

bool text_has_cjk(std::string_view text);

const TitleRow* library_view_row(const LibraryView& view, const ItemId& id);
const TitleRow* library_view_selected_row(const LibraryView& view);
void library_view_select(LibraryView& view, const std::optional<ItemId>& id);
void library_view_reconcile(LibraryView& view);
void library_view_toggle_expanded(LibraryView& view, const ItemId& id);
std::size_t library_short_clip_count(const LibraryView& view);

OverridesDraft overrides_draft_new(const ItemId& item_id, const Overrides& overrides);
void overrides_draft_revert(OverridesDraft& draft);
void overrides_draft_set_title_text(OverridesDraft& draft, std::string text);
bool overrides_draft_is_dirty(const OverridesDraft& draft);

UiAction overrides_save_action(const OverridesDraft& draft);
// Split or join from the title's stored overrides, as the pane shows them; unsaved edits
// are not sent.
UiAction overrides_split_action(const ItemId& item_id, const Overrides& stored, bool split);

}  // namespace ferrun_gui::model
