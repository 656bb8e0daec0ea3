// The tray's command channel, handlers and the logic between them and the window.
#include "ferrun_gui/shell/tray/tray.hpp"

#include "ferrun_core/log.hpp"

namespace ferrun_gui::tray {

// Carries clicks from the tray library to the window: the event handlers put commands on a
// mutex-guarded queue and ask for a repaint, and the window pulls them out through its Tray. Both
// ends own the channel jointly, so a sender that outlives the receiver still finds a valid mutex
// and flag to check. The menu and icon handlers made by tray_create feed the same channel, so
// their commands come out in arrival order. The paused state flows the other way, through
// tray_update to the check mark and tooltip.
class TrayChannel {
 public:
  std::mutex mutex;
  std::deque<TrayCommand> queue;
  bool receiver_alive = true;
};

TraySender::TraySender(std::shared_ptr<TrayChannel> channel) : channel_(std::move(channel)) {}

bool TraySender::send(TrayCommand command) const {
  std::lock_guard lock(channel_->mutex);
  if (!channel_->receiver_alive) return false;
  channel_->queue.push_back(command);
  return true;
}

TrayReceiver::TrayReceiver(std::shared_ptr<TrayChannel> channel) : channel_(std::move(channel)) {}

// Closes the channel held so far before taking over the other, so that its senders get false
// instead of queueing for nobody.
TrayReceiver& TrayReceiver::operator=(TrayReceiver&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

TrayReceiver::~TrayReceiver() {
  close();
}

// A moved-from receiver has a null channel_ and nothing to close. The flag and the queue change
// under one lock, so no send can slip a command in after the clear.
void TrayReceiver::close() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_alive = false;
  channel_->queue.clear();
}

std::optional<TrayCommand> TrayReceiver::try_receive() {
  std::lock_guard lock(channel_->mutex);
  if (channel_->queue.empty()) return std::nullopt;
  const auto command = channel_->queue.front();
  channel_->queue.pop_front();
  return command;
}

std::pair<TraySender, TrayReceiver> tray_channel() {
  auto channel = std::make_shared<TrayChannel>();
  return {TraySender(channel), TrayReceiver(channel)};
}

void TrayHandlerSlots::set_menu_handler(std::optional<TrayMenuHandler> handler) {
  std::lock_guard lock(mutex_);
  // A separate flag, because an installed nullopt fills the slot too and menu_ alone could not
  // show that.
  if (menu_filled_) return;
  menu_filled_ = true;
  menu_ = std::move(handler);
}

void TrayHandlerSlots::set_icon_handler(std::optional<TrayIconHandler> handler) {
  std::lock_guard lock(mutex_);
  if (icon_filled_) return;
  icon_filled_ = true;
  icon_ = std::move(handler);
}

void TrayHandlerSlots::menu_event(std::string_view item_id) {
  std::optional<TrayCommand> command;
  // Copied under the lock but called after it is released, so a callback that comes back into
  // these slots does not deadlock on mutex_.
  RepaintFn repaint;
  {
    std::lock_guard lock(mutex_);
    if (!menu_) return;
    if (item_id == menu_->show_id) {
      command = TrayCommand::show_window();
    } else if (item_id == menu_->pause_id) {
      // The value is the check mark's, read where the tray lives when the window takes it.
      command = TrayCommand::set_paused(false);
    } else if (item_id == menu_->quit_id) {
      command = TrayCommand::quit();
    } else {
      return;
    }
    menu_->sender.send(*command);
    repaint = menu_->repaint;
  }
  if (repaint) repaint();
}

void TrayHandlerSlots::icon_event(TrayIconEvent event) {
  RepaintFn repaint;
  {
    std::lock_guard lock(mutex_);
    if (!icon_) return;
    if (event.kind != TrayIconEvent::Kind::Release || event.button != TrayIconEvent::Button::Left) {
      return;
    }
    icon_->sender.send(TrayCommand::show_window());
    repaint = icon_->repaint;
  }
  if (repaint) repaint();
}

TrayHandlerSlots& TrayHandlerSlots::process() {
  static TrayHandlerSlots slots;
  return slots;
}

std::expected<Tray, std::string> tray_create(TrayPlatform& platform, RepaintFn repaint,
                                             TrayHandlerSlots& slots) {
  TrayMenu menu;
  menu.items = {{std::string(kShowLabel), false},
                {std::string(kPauseLabel), true},
                {std::string(kQuitLabel), false}};
  menu.tooltip = kTooltip;
  menu.icon = tray_icon_pixels();
  auto icon = platform.create(menu, slots);
  if (!icon) return std::unexpected(std::move(icon.error()));
  const auto ids = (*icon)->item_ids();
  // The ids are matched to show, pause and quit by position, so the count must agree before ids[0]
  // to ids[2] are read.
  if (ids.size() != menu.items.size()) {
    return std::unexpected(std::string("the tray library made a different menu"));
  }
  auto [sender, receiver] = tray_channel();
  slots.set_menu_handler(TrayMenuHandler{sender, ids[0], ids[1], ids[2], repaint});
  slots.set_icon_handler(TrayIconHandler{sender, repaint});
  return Tray{std::move(receiver), std::move(*icon), ids[1], false};
}

// The mark is read when the command is taken, not when it was clicked. Two quick clicks on an
// unchecked item, taken together afterwards, give two Pause commands that both carry false, the
// final state.
std::optional<TrayCommand> tray_next_command(Tray& tray) {
  auto command = tray.commands.try_receive();
  if (command && command->kind == TrayCommand::Kind::Pause) {
    command->pause = tray.icon->checked(tray.pause_id);
  }
  return command;
}

std::vector<TrayCommand> tray_take_commands(Tray& tray) {
  std::vector<TrayCommand> out;
  while (auto command = tray_next_command(tray)) out.push_back(*command);
  return out;
}

void tray_update(Tray& tray, bool paused) {
  if (paused == tray.paused_shown) return;
  // Recorded before the tooltip is set, so a failed tooltip is logged once per change and not
  // retried on the next call with the same state.
  tray.paused_shown = paused;
  tray.icon->set_checked(tray.pause_id, paused);
  const auto set = tray.icon->set_tooltip(paused ? kTooltipPaused : kTooltip);
  if (!set) {
    ferrun_core::log::debug(kTrayLogTarget, "could not update the tray tooltip",
                            {{"error", set.error()}});
  }
}

}  // namespace ferrun_gui::tray
