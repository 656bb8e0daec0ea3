// What a frame really laid out, for layout checks: while a LayoutProbe lives, every item
// ImGui's widgets add and every label they draw clipped is looked at as it happens, and
// the faults a user would meet are kept:
//   - an interactive item narrower than 24 points (or than its own height, when lower);
//   - a label drawn cut by its frame or clip (an ellipsis is drawn by other means, so a
//     text cut with one never shows here);
//   - a text, picture or pill cut by the clip rectangle of its cell or window (a window
//     that scrolls sideways reaches what lies past its edge, so that edge does not count).
// Only what lies in the visible height of its window is looked at: scroll each area
// through before calling a page clean.
//
// The hooks sit between ImGui's widget code and ImGui's core through the linker's --wrap
// (see the test CMakeLists), so the pages need no change to be checked.
//
//   testing::LayoutProbe probe;
//   h.draw();
//   EXPECT_THAT(probe.faults(), IsEmpty());
#pragma once

#include <string>
#include <vector>

namespace ferrun_gui::testing {

struct LayoutFault {
  // The ImGui window it was drawn in (its name, which holds the ids of its parents).
  std::string window;
  // "narrow control", "label cut" or "cut by its clip".
  std::string kind;
  // The label, when there is one.
  std::string text;
  float x = 0, y = 0, width = 0, height = 0;
  // The right edge of what it was allowed to take.
  float clip_right = 0;

  std::string describe() const;
  bool operator==(const LayoutFault&) const = default;
};

class LayoutProbe {
 public:
  // One probe at a time, on the thread that draws.
  LayoutProbe();
  ~LayoutProbe();
  LayoutProbe(const LayoutProbe&) = delete;
  LayoutProbe& operator=(const LayoutProbe&) = delete;

  // The distinct faults seen so far, in the order first seen.
  const std::vector<LayoutFault>& faults() const { return faults_; }
  // How many items were looked at: a check that saw nothing proves nothing.
  int items_seen() const { return items_; }
  void clear() {
    faults_.clear();
    items_ = 0;
  }

  void add(LayoutFault fault);
  void count_item() { ++items_; }

 private:
  std::vector<LayoutFault> faults_;
  int items_ = 0;
};

}  // namespace ferrun_gui::testing
