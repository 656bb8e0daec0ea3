// The frame's action list: every widget appends what the user asked for, and the window
// applies the list in order once the frame's panels are drawn. Widgets never act while
// they are drawn.
#pragma once

#include <vector>

#include "ferrun_gui/records/ui_action.hpp"

namespace ferrun_gui::app {

using Actions = std::vector<UiAction>;

struct App;

}  // namespace ferrun_gui::app
