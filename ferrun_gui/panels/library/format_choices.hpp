// The choices of the details pane's format grid: the entries of its combo boxes with the
// value each writes, the closed box's text of any stored value, and the edits that the
// grid and the "Automatic format" button make to a draft's overrides.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ferrun_core/enums.hpp"
#include "ferrun_core/user_data.hpp"

namespace ferrun_gui::panels {

using ferrun_core::Overrides;
using ferrun_core::Projection;
using ferrun_core::StereoLayout;

template <class T>
struct Choice {
  const char* label;
  std::optional<T> value;  // none: "Automatic"
};

std::span<const Choice<StereoLayout>> layout_choices();
std::span<const Choice<Projection>> projection_choices();
std::span<const Choice<bool>> eyes_choices();
std::span<const Choice<std::uint16_t>> fov_choices();

// The closed box's text of a value, offered or not.
std::string layout_choice_text(const std::optional<StereoLayout>& value);
std::string projection_choice_text(const std::optional<Projection>& value);
std::string eyes_choice_text(const std::optional<bool>& value);
std::string fov_choice_text(const std::optional<std::uint16_t>& value);

// A projection chosen in the box: a field of view survives only where it fits the new
// projection. Choosing the value already held changes nothing.
void choose_projection(Overrides& edited, const std::optional<Projection>& chosen);
// The edited projection when chosen, else the one the title is shown with now.
Projection effective_projection(const Overrides& edited, Projection current);

// "Automatic format" is offered while any of layout, projection, field of view or eyes is
// chosen; it forgets those four and keeps the title, the split and the conversion.
bool has_format_choice(const Overrides& edited);
void clear_format_choices(Overrides& edited);

// The conversion switch: on is stored as yes, off as none (never no).
void set_force_remux(Overrides& edited, bool on);

}  // namespace ferrun_gui::panels
