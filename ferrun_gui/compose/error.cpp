// The texts of ComposeError.
#include "ferrun_gui/compose/error.hpp"

#include "ferrun_core/overloaded.hpp"

namespace ferrun_gui::compose {

// Stored in the Io variant, so a task's failure takes the same branch of message() as an
// operating-system error.
ComposeError ComposeError::task_failed(std::string text) {
  return {Io{ferrun_core::IoError::make(ferrun_core::IoKind::Other, std::move(text))}};
}

// The visitor handles each alternative of Variant by type; one added there without a branch here
// does not compile.
std::string ComposeError::message() const {
  return std::visit(ferrun_core::Overloaded{
                        [](const Core& e) { return e.error.message(); },
                        [](const Server& e) { return e.error.message(); },
                        [](const Tool& e) { return e.error.message(); },
                        [](const Io& e) { return "i/o error: " + e.error.text(); },
                    },
                    value);
}

}  // namespace ferrun_gui::compose
