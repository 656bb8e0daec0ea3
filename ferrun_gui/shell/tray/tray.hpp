// The tray icon and its menu: "Show window", "Pause background work" (a check item) and
// "Quit". Clicks become TrayCommands on a channel that the window drains once a frame;
// the window hands back the paused state it shows. The tray never touches the backend.
// The icon, its menu and the delivery of clicks come from a tray platform (the system's
// tray library), which calls the process-wide handlers installed here.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrun_gui::tray {

inline constexpr std::string_view kTrayLogTarget = "ferrun_gui::tray";
inline constexpr std::string_view kTooltip = "Quorvel Server";
inline constexpr std::string_view kTooltipPaused = "Quorvel Server (background work paused)";
inline constexpr std::string_view kShowLabel = "Show window";
inline constexpr std::string_view kPauseLabel = "Pause background work";
inline constexpr std::string_view kQuitLabel = "Quit";

struct TrayCommand {
  enum class Kind : std::uint8_t { ShowWindow, Pause, Quit };
  Kind kind = Kind::ShowWindow;
  bool pause = false;  // Pause only: true pauses background work, false resumes it

  static TrayCommand show_window() { return {Kind::ShowWindow, false}; }
  static TrayCommand set_paused(bool pause) { return {Kind::Pause, pause}; }
  static TrayCommand quit() { return {Kind::Quit, false}; }
  bool operator==(const TrayCommand&) const = default;
};

// Asks the window to run a frame; callable from any thread.
using RepaintFn = std::function<void()>;

// The command channel: unbounded, any number of senders, one receiver; once the receiver
// is gone, sends fail.
class TrayChannel;

class TraySender {
 public:
  explicit TraySender(std::shared_ptr<TrayChannel> channel);
  // False when the receiver is gone.
  bool send(TrayCommand command) const;

 private:
  std::shared_ptr<TrayChannel> channel_;
};

class TrayReceiver {
 public:
  explicit TrayReceiver(std::shared_ptr<TrayChannel> channel);
  TrayReceiver(TrayReceiver&&) = default;
  TrayReceiver& operator=(TrayReceiver&& other) noexcept;
  ~TrayReceiver();
  // One waiting command, none when the channel is empty.
  std::optional<TrayCommand> try_receive();

 private:
  void close();
  std::shared_ptr<TrayChannel> channel_;
};

std::pair<TraySender, TrayReceiver> tray_channel();

// Mouse events on the icon, as a tray library reports them.
struct TrayIconEvent {
  enum class Kind : std::uint8_t { Press, Release, DoubleClick, Enter, Move, Leave };
  enum class Button : std::uint8_t { None, Left, Right, Middle };
  Kind kind = Kind::Move;
  Button button = Button::None;
};

struct TrayMenuHandler {
  TraySender sender;
  std::string show_id;
  std::string pause_id;
  std::string quit_id;
  RepaintFn repaint;
};

struct TrayIconHandler {
  TraySender sender;
  RepaintFn repaint;
};

// The handler slots a tray library calls into. Each slot keeps the first handler installed
// in it (or the first "none") for the life of the holder; later installs are dropped.
class TrayHandlerSlots {
 public:
  void set_menu_handler(std::optional<TrayMenuHandler> handler);
  void set_icon_handler(std::optional<TrayIconHandler> handler);
  // A click on the menu item of `item_id` (a check item's mark already flipped).
  void menu_event(std::string_view item_id);
  void icon_event(TrayIconEvent event);

  // The process's slots, which the system's tray library calls.
  static TrayHandlerSlots& process();

 private:
  std::mutex mutex_;
  bool menu_filled_ = false;
  bool icon_filled_ = false;
  std::optional<TrayMenuHandler> menu_;
  std::optional<TrayIconHandler> icon_;
};

struct TrayMenuItem {
  std::string label;
  bool check = false;  // a check item, its mark off at first
};

// The icon image: 32 by 32 straight-alpha RGBA, rows from the top.
inline constexpr int kIconSize = 32;
using IconPixels = std::vector<std::uint8_t>;
IconPixels tray_icon_pixels();
// The same artwork at window-icon size, 64 by 64, each tray pixel doubled.
inline constexpr int kWindowIconSize = 64;
IconPixels window_icon_pixels();

struct TrayMenu {
  std::vector<TrayMenuItem> items;
  std::string tooltip;
  IconPixels icon;
};

// The icon with its menu, as the tray library made it; dropping it removes the icon.
class TrayIconHandle {
 public:
  virtual ~TrayIconHandle() = default;
  // The identifiers the library gave the menu's items, in their order.
  virtual const std::vector<std::string>& item_ids() const = 0;
  virtual bool checked(std::string_view item_id) const = 0;
  virtual void set_checked(std::string_view item_id, bool checked) = 0;
  // The system's error text when the tooltip cannot be set.
  virtual std::expected<void, std::string> set_tooltip(std::string_view text) = 0;
};

class TrayPlatform {
 public:
  virtual ~TrayPlatform() = default;
  // Makes the icon with `menu`, its clicks sent to `slots`; the library's error
  // text when it cannot (no tray host, a refused image, a failed menu).
  virtual std::expected<std::unique_ptr<TrayIconHandle>, std::string> create(
      const TrayMenu& menu, TrayHandlerSlots& slots) = 0;
};

struct Tray {
  TrayReceiver commands;
  std::unique_ptr<TrayIconHandle> icon;
  std::string pause_id;
  bool paused_shown = false;
};

// Makes the icon and its menu and installs the two handlers in `slots`. The handlers go
// in only once the icon exists, so that a tray that failed never holds the slots.
std::expected<Tray, std::string> tray_create(TrayPlatform& platform, RepaintFn repaint,
                                             TrayHandlerSlots& slots = TrayHandlerSlots::process());

// One command, a Pause carrying the pause item's check mark as it is now.
std::optional<TrayCommand> tray_next_command(Tray& tray);
// Every waiting command, in arrival order.
std::vector<TrayCommand> tray_take_commands(Tray& tray);
// Shows whether background work is paused: the check mark and the tooltip.
void tray_update(Tray& tray, bool paused);

}  // namespace ferrun_gui::tray
