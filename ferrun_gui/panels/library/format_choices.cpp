// The format grid's choices and their edits of the draft.
#include "ferrun_gui/panels/library/format_choices.hpp"

#include <array>

#include <fmt/format.h>

#include "ferrun_core/rules/stereo.hpp"

namespace ferrun_gui::panels {

namespace {

// Each table pairs a combo box label with the override value it writes, and an empty optional
// stands for "Automatic". The accessors hand out spans over these constant tables, so the spans
// stay valid for the whole run. The text functions turn a stored value back into a label, and the
// edit functions change the caller's Overrides in place.
constexpr std::array<Choice<StereoLayout>, 7> kLayouts{{
    {"Automatic", std::nullopt},
    {"Side by side (full width)", StereoLayout::SbsFull},
    {"Side by side (half width)", StereoLayout::SbsHalf},
    {"Over/under (full height)", StereoLayout::OuFull},
    {"Over/under (half height)", StereoLayout::OuHalf},
    {"One picture (2D)", StereoLayout::Mono},
    {"Apple spatial video (MV-HEVC)", StereoLayout::MvHevc},
}};

constexpr std::array<Choice<Projection>, 5> kProjections{{
    {"Automatic", std::nullopt},
    {"VR180 dome", Projection::Equirect180},
    {"VR360 sphere", Projection::Equirect360},
    {"Fisheye dome", Projection::Fisheye},
    {"Flat screen", Projection::Flat},
}};

constexpr std::array<Choice<bool>, 3> kEyes{{
    {"Automatic", std::nullopt},
    {"Swap left and right", true},
    {"Left and right as stored", false},
}};

constexpr std::array<Choice<std::uint16_t>, 4> kFovs{{
    {"Automatic", std::nullopt},
    {"180\u00B0", 180},
    {"190\u00B0", 190},
    {"200\u00B0", 200},
}};

template <class T, std::size_t N>
std::string text_of(const std::array<Choice<T>, N>& choices, const std::optional<T>& value,
                    const char* otherwise) {
  // An empty value equals the empty optional of the "Automatic" entry, so it finds that label; the
  // fallback serves only values the table does not list.
  for (const auto& choice : choices) {
    if (choice.value == value) return choice.label;
  }
  return otherwise;
}

}  // namespace

std::span<const Choice<StereoLayout>> layout_choices() {
  return kLayouts;
}
std::span<const Choice<Projection>> projection_choices() {
  return kProjections;
}
std::span<const Choice<bool>> eyes_choices() {
  return kEyes;
}
std::span<const Choice<std::uint16_t>> fov_choices() {
  return kFovs;
}

std::string layout_choice_text(const std::optional<StereoLayout>& value) {
  return text_of(kLayouts, value, "Unknown");
}

std::string projection_choice_text(const std::optional<Projection>& value) {
  return text_of(kProjections, value, "Unknown");
}

std::string eyes_choice_text(const std::optional<bool>& value) {
  return text_of(kEyes, value, "Automatic");
}

std::string fov_choice_text(const std::optional<std::uint16_t>& value) {
  if (!value) return "Automatic";
  // Formatted from the number instead of looked up, so a stored 170, which the box does not offer,
  // still reads as 170 degrees.
  return fmt::format("{}\u00B0", *value);
}

void choose_projection(Overrides& edited, const std::optional<Projection>& chosen) {
  // Without this return, picking "Automatic" again while a field of view is set would reach the
  // check below and drop it.
  if (chosen == edited.projection) return;
  edited.projection = chosen;
  // With "Automatic" chosen there is no projection to test the angle against, so a held field of
  // view is dropped.
  if (edited.fov_deg && !(chosen && ferrun_core::rules::fov_allowed(*chosen, *edited.fov_deg)))
    edited.fov_deg.reset();
}

Projection effective_projection(const Overrides& edited, Projection current) {
  return edited.projection.value_or(current);
}

bool has_format_choice(const Overrides& edited) {
  // Each optional is tested for presence, so swap_eyes holding false still counts as a choice.
  return edited.layout || edited.projection || edited.fov_deg || edited.swap_eyes;
}

void clear_format_choices(Overrides& edited) {
  edited.layout.reset();
  edited.projection.reset();
  edited.fov_deg.reset();
  edited.swap_eyes.reset();
}

void set_force_remux(Overrides& edited, bool on) {
  edited.force_remux = on ? std::optional<bool>(true) : std::nullopt;
}

}  // namespace ferrun_gui::panels
