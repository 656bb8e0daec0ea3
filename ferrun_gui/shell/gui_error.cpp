// The texts of GuiError.
#include "ferrun_gui/shell/gui_error.hpp"

#include "ferrun_core/overloaded.hpp"

namespace ferrun_gui {

// Picks the text by the variant's held type; std::visit needs a lambda for each alternative, so a
// new one added to Variant does not compile until it gets its text here.
std::string GuiError::message() const {
  return std::visit(ferrun_core::Overloaded{
                        [](const Io& e) { return "i/o error: " + e.error.text(); },
                        [](const Core& e) { return e.error.message(); },
                        [](const BackendFailed& e) { return e.error.message(); },
                        [](const Autostart& e) { return e.message; },
                        [](const Logging& e) { return "logging: " + e.message; },
                    },
                    value);
}

}  // namespace ferrun_gui
