// The tray's logic with a scripted tray library: the menu it asks for, clicks turned into
// commands (the pause read from the check mark), the paused state shown in the check mark
// and the tooltip, and the process-wide handler slots.
#include "ferrun_gui/shell/tray/tray.hpp"

#include <gtest/gtest.h>

#include <map>

#include "ferrun_core/testing/log_capture.hpp"

namespace ferrun_gui::tray::tray_test {
namespace {

using ferrun_core::testing::LogCapture;
using Commands = std::vector<TrayCommand>;

// Plays the tray library: identifiers of its own, check items flipped before the handler
// runs, and every change the tray makes recorded.
class FakeIcon final : public TrayIconHandle {
 public:
  const std::vector<std::string>& item_ids() const override { return ids; }
  // An unknown identifier reads as unchecked.
  bool checked(std::string_view id) const override {
    const auto it = marks.find(std::string(id));
    return it != marks.end() && it->second;
  }
  void set_checked(std::string_view id, bool on) override {
    // Calls are counted even when the mark keeps its value, so a test can tell an untouched mark
    // from one set again to the same state.
    ++set_checked_calls;
    marks[std::string(id)] = on;
  }
  std::expected<void, std::string> set_tooltip(std::string_view text) override {
    // The text is recorded before the error is returned, so a refused attempt counts as well.
    tooltips.emplace_back(text);
    if (tooltip_error) return std::unexpected(*tooltip_error);
    return {};
  }

  std::vector<std::string> ids;
  std::map<std::string, bool> marks;
  std::vector<std::string> tooltips;
  std::optional<std::string> tooltip_error;
  int set_checked_calls = 0;
  // Points to a flag of the test that outlives the icon, since the icon itself can't be asked once
  // it is gone.
  bool* dropped = nullptr;
  ~FakeIcon() override {
    if (dropped != nullptr) *dropped = true;
  }
};

class FakePlatform final : public TrayPlatform {
 public:
  std::expected<std::unique_ptr<TrayIconHandle>, std::string> create(const TrayMenu& menu,
                                                                     TrayHandlerSlots& s) override {
    // Kept even when creation fails.
    this->menu = menu;
    slots = &s;
    if (error) return std::unexpected(*error);
    auto made = std::make_unique<FakeIcon>();
    for (std::size_t i = 0; i < menu.items.size(); ++i) {
      // The identifiers come from the library's side and don't match the positions in the menu:
      // the first icon gets lib-7, lib-8 and lib-9. A tray that took the position for the
      // identifier would fail.
      made->ids.push_back("lib-" + std::to_string(next_id++));
      if (menu.items[i].check) made->marks[made->ids.back()] = false;
    }
    // The tray owns the icon. This plain pointer is for the tests and dangles once the tray is
    // gone, so click() must not be used after that.
    icon = made.get();
    return made;
  }

  // A user's click on the item at `index` of the menu.
  void click(std::size_t index) {
    const auto& id = icon->ids.at(index);
    // The mark is flipped before the handler runs, so the tray finds the new state when it reads
    // the mark.
    if (menu.items.at(index).check) icon->marks[id] = !icon->marks[id];
    slots->menu_event(id);
  }

  std::optional<std::string> error;
  TrayMenu menu;
  TrayHandlerSlots* slots = nullptr;
  FakeIcon* icon = nullptr;
  int next_id = 7;
};

// Each fixture brings its own handler slots, so a test doesn't inherit the handlers of an earlier
// one. The repaint callback points to the fixture, which must stay where it is while the tray
// lives.
struct Fixture {
  TrayHandlerSlots slots;
  FakePlatform platform;
  int repaints = 0;
  Tray make() {
    auto tray = tray_create(
        platform, [this] { ++repaints; }, slots);
    EXPECT_TRUE(tray.has_value());
    return std::move(*tray);
  }
};

// Positions in the menu, in the order checked by the next test.
constexpr std::size_t kShow = 0;
constexpr std::size_t kPause = 1;
constexpr std::size_t kQuit = 2;

TEST(Tray, CreateAsksForTheMenuTooltipAndIcon) {
  Fixture f;
  auto tray = f.make();
  const auto& items = f.platform.menu.items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].label, "Show window");
  EXPECT_FALSE(items[0].check);
  EXPECT_EQ(items[1].label, "Pause background work");
  EXPECT_TRUE(items[1].check);
  EXPECT_EQ(items[2].label, "Quit");
  EXPECT_FALSE(items[2].check);
  EXPECT_EQ(f.platform.menu.tooltip, "Quorvel Server");
  // 32 by 32 pixels with four bytes each.
  EXPECT_EQ(f.platform.menu.icon.size(), 4096u);
  EXPECT_FALSE(tray.paused_shown);
  EXPECT_TRUE(tray_take_commands(tray).empty());
}

TEST(Tray, MenuClicksBecomeCommandsWithARepaintEach) {
  Fixture f;
  auto tray = f.make();
  f.platform.click(kShow);
  f.platform.click(kQuit);
  f.slots.menu_event("not-an-item");  // sends nothing and asks for no repaint
  EXPECT_EQ(f.repaints, 2);
  // Commands come out in the order of the clicks, and taking them empties the queue.
  EXPECT_EQ(tray_take_commands(tray), (Commands{TrayCommand::show_window(), TrayCommand::quit()}));
  EXPECT_TRUE(tray_take_commands(tray).empty());
}

TEST(Tray, PauseIsReadFromTheCheckMark) {
  Fixture f;
  auto tray = f.make();
  f.platform.click(kPause);  // sets the mark: pause
  // The command carries the state wanted, not a toggle: the click set the mark, so it asks for a
  // pause.
  EXPECT_EQ(tray_take_commands(tray), Commands{TrayCommand::set_paused(true)});

  // The backend reports paused: the mark is already set, the tooltip changes.
  tray_update(tray, true);
  EXPECT_TRUE(f.platform.icon->checked(tray.pause_id));
  // One entry: the first tooltip went in with the menu and was not set through the icon.
  EXPECT_EQ(f.platform.icon->tooltips,
            std::vector<std::string>{"Quorvel Server (background work paused)"});

  f.platform.click(kPause);  // clears it: resume
  EXPECT_EQ(tray_take_commands(tray), Commands{TrayCommand::set_paused(false)});
  tray_update(tray, false);
  EXPECT_EQ(f.platform.icon->tooltips.back(), "Quorvel Server");
}

TEST(Tray, TwoPauseClicksBeforeAFrameCarryTheMarkAtTakingTime) {
  Fixture f;
  auto tray = f.make();
  f.platform.click(kPause);
  f.platform.click(kPause);
  // The mark went on and off again before the commands were taken. Both commands read it at that
  // moment and say false, so the backend ends up in the state the menu shows.
  EXPECT_EQ(tray_take_commands(tray),
            (Commands{TrayCommand::set_paused(false), TrayCommand::set_paused(false)}));
}

TEST(Tray, AnUnchangedPausedStateTouchesNothing) {
  Fixture f;
  auto tray = f.make();
  tray_update(tray, false);  // the state at creation
  EXPECT_EQ(f.platform.icon->set_checked_calls, 0);
  tray_update(tray, true);
  tray_update(tray, true);
  // The second update with the same state returns without touching the mark.
  EXPECT_EQ(f.platform.icon->set_checked_calls, 1);
  EXPECT_EQ(f.platform.icon->tooltips.size(), 1u);

  // A pause that had no effect: the snapshot stays unpaused, the mark stays where the click
  // put it, the tooltip unchanged.
  tray_update(tray, false);
  f.platform.click(kPause);
  EXPECT_EQ(tray_take_commands(tray), Commands{TrayCommand::set_paused(true)});
  tray_update(tray, false);
  EXPECT_TRUE(f.platform.icon->checked(tray.pause_id));
  // The two texts are the change to paused and the change back. The click and the update after it
  // added none, because the tray compares with the state it last showed and not with the mark.
  EXPECT_EQ(f.platform.icon->tooltips.size(), 2u);
}

TEST(Tray, AFailedTooltipIsLoggedAndNotRetried) {
  LogCapture log;
  Fixture f;
  auto tray = f.make();
  f.platform.icon->tooltip_error = "refused";
  tray_update(tray, true);
  tray_update(tray, true);
  // The new state counts as shown although the tooltip was refused. The second update therefore
  // sees no change, which keeps a failing tray from being asked, and logged, on every frame.
  EXPECT_TRUE(tray.paused_shown);
  EXPECT_EQ(f.platform.icon->tooltips.size(), 1u);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"debug ferrun_gui::tray: could not update the tray tooltip "
                                     "error=refused"});
}

TEST(Tray, OnlyALeftButtonReleaseOnTheIconShowsTheWindow) {
  using E = TrayIconEvent;
  const struct {
    E event;
    bool shows;
  } cases[] = {
      {{E::Kind::Release, E::Button::Left}, true},
      {{E::Kind::Press, E::Button::Left}, false},
      {{E::Kind::Release, E::Button::Right}, false},
      {{E::Kind::Release, E::Button::Middle}, false},
      {{E::Kind::DoubleClick, E::Button::Left}, false},
      {{E::Kind::Enter, E::Button::None}, false},
      {{E::Kind::Move, E::Button::None}, false},
      {{E::Kind::Leave, E::Button::None}, false},
  };
  Fixture f;
  auto tray = f.make();
  for (const auto& c : cases) {
    // The number names the failing row: the tens are the kind of event, the units the button.
    SCOPED_TRACE(static_cast<int>(c.event.kind) * 10 + static_cast<int>(c.event.button));
    const int before = f.repaints;
    f.slots.icon_event(c.event);
    EXPECT_EQ(tray_take_commands(tray),
              c.shows ? Commands{TrayCommand::show_window()} : Commands{});
    EXPECT_EQ(f.repaints - before, c.shows ? 1 : 0);
  }
}

TEST(Tray, TheFirstHandlersStayInForce) {
  Fixture f;
  auto first = f.make();
  FakePlatform second_platform;
  // Starts at 100 so that the two trays' identifiers can't coincide; otherwise the first handler
  // would take the second tray's click for its own.
  second_platform.next_id = 100;
  int second_repaints = 0;
  // Creation succeeds although the slots are already taken. The second tray gets an icon, but its
  // clicks go to the first tray's handlers.
  auto second = tray_create(
      second_platform, [&] { ++second_repaints; }, f.slots);
  ASSERT_TRUE(second.has_value());

  second_platform.click(kShow);  // identifiers the first handler does not know
  f.platform.click(kQuit);
  EXPECT_TRUE(tray_take_commands(*second).empty());
  EXPECT_EQ(second_repaints, 0);
  EXPECT_EQ(tray_take_commands(first), Commands{TrayCommand::quit()});

  // Once the first tray is gone its handlers' sends fail quietly.
  const auto show_id = f.platform.icon->ids.at(kShow);
  // Assigning an empty tray destroys the first one's receiver and icon, while its handlers stay in
  // the slots with nobody to receive what they send.
  first = Tray{tray_channel().second, nullptr, {}, false};
  f.slots.menu_event(show_id);
  EXPECT_TRUE(tray_take_commands(*second).empty());
}

TEST(Tray, AFailedCreationInstallsNoHandler) {
  TrayHandlerSlots slots;
  FakePlatform broken;
  broken.error = "no tray host is running on the session bus";
  const auto failed = tray_create(broken, {}, slots);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "no tray host is running on the session bus");

  FakePlatform working;
  int repaints = 0;
  // The same slots are used again. Had the failed attempt left a handler in them, the first
  // handler would stay in force and this tray would get neither the command nor the repaint.
  auto tray = tray_create(
      working, [&] { ++repaints; }, slots);
  ASSERT_TRUE(tray.has_value());
  working.click(kShow);
  EXPECT_EQ(tray_take_commands(*tray), Commands{TrayCommand::show_window()});
  EXPECT_EQ(repaints, 1);
}

TEST(Tray, DroppingTheTrayRemovesTheIcon) {
  Fixture f;
  bool dropped = false;
  {
    auto tray = f.make();
    // Set after creation, since the icon is made inside the platform. The flag turns true when the
    // tray leaves the block.
    f.platform.icon->dropped = &dropped;
  }
  EXPECT_TRUE(dropped);
}

TEST(Tray, IconArtwork) {
  const auto pixels = tray_icon_pixels();
  ASSERT_EQ(pixels.size(), static_cast<std::size_t>(kIconSize * kIconSize * 4));
  const auto at = [&](int x, int y) {
    // Pixels are stored row by row, four bytes each, red first and alpha last. The pixel at (16,
    // 2) starts at (2 * 32 + 16) * 4 = 320.
    const auto* p = &pixels[static_cast<std::size_t>((y * kIconSize + x) * 4)];
    return std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(0, 0)[3], 0);  // outside the rounded corner: clear
  EXPECT_EQ(at(31, 31)[3], 0);
  EXPECT_EQ(at(16, 2)[3], 255);  // the navy square
  EXPECT_LT(at(16, 2)[0], 0x40);
  const auto sun = at(16, 16);
  EXPECT_GT(sun[0], 0xE0);  // orange: much red, some green, little blue
  EXPECT_LT(sun[2], 0x40);
  // The whole pixel is compared with the sun's, so a difference in one channel is enough.
  EXPECT_NE(at(16, 24), sun);  // below the horizon: no sun
  const auto line = at(16, 21);
  EXPECT_GT(line[0], 0xD0);
  EXPECT_GT(line[2], 0xD0);  // light
  // Symmetric about the middle column.
  for (int y = 0; y < kIconSize; ++y) {
    // Column 0 is compared with 31 and column 15 with 16, alpha included, so the rounded corners
    // are covered as well.
    for (int x = 0; x < kIconSize / 2; ++x) EXPECT_EQ(at(x, y), at(kIconSize - 1 - x, y));
  }
}

}  // namespace
}  // namespace ferrun_gui::tray::tray_test
