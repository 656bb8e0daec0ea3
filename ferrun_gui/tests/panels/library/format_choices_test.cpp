// The format grid's choices and the edits they make to a draft.
#include "ferrun_gui/panels/library/format_choices.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ferrun_gui/model/library.hpp"

namespace ferrun_gui::panels::format_choices_test {
namespace {

// Pins down the format grid's tables and the edits behind them, without drawing anything. The
// tables pair a label with an optional value, the text functions turn a held value into what a
// closed box shows, and the edit functions change an Overrides in place. The last test carries
// those edits into a draft, where the dirty check compares them with the empty Overrides it began
// with. The helper here copies labels in table order, so one comparison covers wording, order and
// count.
template <class T>
std::vector<std::string> labels(std::span<const Choice<T>> choices) {
  std::vector<std::string> out;
  for (const auto& choice : choices) out.emplace_back(choice.label);
  return out;
}

TEST(FormatChoices, EntriesInOrder) {
  EXPECT_EQ(labels(layout_choices()),
            (std::vector<std::string>{"Automatic", "Side by side (full width)",
                                      "Side by side (half width)", "Over/under (full height)",
                                      "Over/under (half height)", "One picture (2D)",
                                      "Apple spatial video (MV-HEVC)"}));
  // Labels alone would not notice a value paired with the wrong text, so a few positions are tied
  // to their enum values.
  EXPECT_EQ(layout_choices()[1].value, StereoLayout::SbsFull);
  EXPECT_EQ(layout_choices()[6].value, StereoLayout::MvHevc);
  EXPECT_EQ(labels(projection_choices()),
            (std::vector<std::string>{"Automatic", "VR180 dome", "VR360 sphere", "Fisheye dome",
                                      "Flat screen"}));
  EXPECT_EQ(projection_choices()[4].value, Projection::Flat);
  EXPECT_EQ(labels(fov_choices()),
            (std::vector<std::string>{"Automatic", "180\u00B0", "190\u00B0", "200\u00B0"}));
}

TEST(FormatChoices, ClosedBoxTexts) {
  EXPECT_EQ(layout_choice_text(std::nullopt), "Automatic");
  EXPECT_EQ(layout_choice_text(StereoLayout::OuHalf), "Over/under (half height)");
  // Unknown is not among the offered entries, yet a held Unknown still needs a text.
  EXPECT_EQ(layout_choice_text(StereoLayout::Unknown), "Unknown");
  EXPECT_EQ(projection_choice_text(Projection::Equirect360), "VR360 sphere");
  EXPECT_EQ(projection_choice_text(Projection::Unknown), "Unknown");
  EXPECT_EQ(eyes_choice_text(std::nullopt), "Automatic");
  EXPECT_EQ(eyes_choice_text(true), "Swap left and right");
  // Three states: false is a choice of its own and must not read as "Automatic".
  EXPECT_EQ(eyes_choice_text(false), "Left and right as stored");
  EXPECT_EQ(fov_choice_text(std::nullopt), "Automatic");
  EXPECT_EQ(fov_choice_text(190), "190\u00B0");
  EXPECT_EQ(fov_choice_text(220), "220\u00B0");  // stored, not offered
}

TEST(FormatChoices, ProjectionKeepsOnlyAFittingFieldOfView) {
  struct Case {
    std::optional<Projection> from;
    std::uint16_t fov;
    std::optional<Projection> to;
    std::optional<std::uint16_t> kept;
  };
  // 180 fits both domes and survives a move between them, while 190 is dropped on the way from
  // Fisheye to Equirect180. Going back to no projection drops even 200, which did fit Fisheye.
  const std::vector<Case> cases = {
      {Projection::Fisheye, 190, Projection::Equirect180, std::nullopt},
      {Projection::Fisheye, 180, Projection::Equirect180, 180},
      {Projection::Fisheye, 180, Projection::Flat, std::nullopt},
      {std::nullopt, 360, Projection::Equirect360, 360},
      {std::nullopt, 200, Projection::Fisheye, 200},
      {Projection::Fisheye, 200, std::nullopt, std::nullopt},
      {Projection::Equirect180, 180, Projection::Fisheye, 180},
      // The value already held: nothing changes, even a field of view that does not fit.
      {Projection::Flat, 190, Projection::Flat, 190},
  };
  for (const Case& c : cases) {
    Overrides edited;
    edited.projection = c.from;
    edited.fov_deg = c.fov;
    choose_projection(edited, c.to);
    EXPECT_EQ(edited.projection, c.to);
    EXPECT_EQ(edited.fov_deg, c.kept) << c.fov;
  }
}

TEST(FormatChoices, EffectiveProjectionDecidesTheFieldOfViewRow) {
  Overrides edited;
  // With no projection in the edit the second argument decides; once one is chosen, it wins.
  EXPECT_EQ(effective_projection(edited, Projection::Fisheye), Projection::Fisheye);
  edited.projection = Projection::Equirect180;
  EXPECT_EQ(effective_projection(edited, Projection::Fisheye), Projection::Equirect180);
}

TEST(FormatChoices, AutomaticFormatAndTheConversionSwitch) {
  model::OverridesDraft draft =
      model::overrides_draft_new(*ferrun_core::ItemId::parse("i_aaaaaaaaaaaaaaaa"), Overrides{});
  // Title and conversion alone do not offer "Automatic format".
  model::overrides_draft_set_title_text(draft, "Name");
  set_force_remux(draft.edited, true);
  EXPECT_FALSE(has_format_choice(draft.edited));
  EXPECT_EQ(draft.edited.force_remux, true);
  // Each function sets a single field, so every one of the four must count as a format choice by
  // itself. swap_eyes is set to false because being set is what counts, not being true.
  for (auto choose : std::vector<void (*)(Overrides&)>{
           [](Overrides& o) { o.layout = StereoLayout::Mono; },
           [](Overrides& o) { o.projection = Projection::Flat; },
           [](Overrides& o) { o.fov_deg = 180; }, [](Overrides& o) { o.swap_eyes = false; }}) {
    // A fresh copy each round keeps the title and conversion in place and stops one round's choice
    // from hiding a miss in the next.
    Overrides o = draft.edited;
    choose(o);
    EXPECT_TRUE(has_format_choice(o));
    clear_format_choices(o);
    EXPECT_FALSE(has_format_choice(o));
    EXPECT_EQ(o.title, "Name");
    EXPECT_EQ(o.force_remux, true);
  }
  // Off is none, never no.
  set_force_remux(draft.edited, false);
  // A stored false would differ from the empty Overrides the draft started from, and the clean
  // check below relies on there being no such difference.
  EXPECT_FALSE(draft.edited.force_remux.has_value());
  // A layout chosen and then "Automatic" again leaves the draft clean.
  model::overrides_draft_set_title_text(draft, "");
  // Clearing the title text has to remove the title override, not store an empty one.
  EXPECT_FALSE(model::overrides_draft_is_dirty(draft));
  draft.edited.layout = layout_choices()[2].value;
  EXPECT_TRUE(model::overrides_draft_is_dirty(draft));
  draft.edited.layout = layout_choices()[0].value;
  EXPECT_FALSE(model::overrides_draft_is_dirty(draft));
}

}  // namespace
}  // namespace ferrun_gui::panels::format_choices_test
