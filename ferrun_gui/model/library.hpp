// LibraryView: the Library page's rows built from a library snapshot, with the page's
// filter, selection, expansion and edit state. This first form only keeps the counts the
// window shows elsewhere; the rows come with the Library page.
#pragma once

#include <cstdint>

#include "ferrun_core/library/snapshot.hpp"

namespace ferrun_gui::model {

class LibraryView {
 public:
  // Builds the rows from every item of `library` as of `now_ms`.
  void rebuild(const ferrun_core::library::LibrarySnapshot& library, std::int64_t now_ms) {
    (void)library;
    (void)now_ms;
  }
  // Keeps the selection, expansion and draft consistent with the rows just built.
  void reconcile() {}
  // Whether a row's text holds East Asian characters (the window then loads a font).
  bool rows_contain_cjk_text() const { return false; }
};

}  // namespace ferrun_gui::model
