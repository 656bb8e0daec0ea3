// Settings and folder changes asked for by a front end: one command per intention, turned
// into complete settings against those in force when the command is taken (so that a
// settings page saved from an older copy never undoes a folder change), and the unbounded
// channel on which the commands travel to the one task that applies them in order.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/sync/waker.hpp"

namespace ferrun_gui::compose {

struct SettingsCommand {
  struct Save {
    std::shared_ptr<const ferrun_core::settings::Settings> settings;
  };
  struct AddFolder {
    std::filesystem::path path;
  };
  struct RemoveFolder {
    std::filesystem::path path;
  };
  struct SetFolderEnabled {
    std::filesystem::path path;
    bool enabled = true;
  };
  using Variant = std::variant<Save, AddFolder, RemoveFolder, SetFolderEnabled>;
  Variant value;
};

// What a command makes of the current settings.
struct SettingsEdit {
  struct NoChange {};
  struct Refused {
    std::string text;
  };
  using Variant = std::variant<ferrun_core::settings::Settings, NoChange, Refused>;
  Variant value;
};

// The same folder: equal once turned into text (invalid UTF-8 replaced) and stripped of
// trailing separators; letter case counts, as it does on this file system.
bool folder_paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// Changes nothing itself; works on a copy of `current`.
SettingsEdit settings_command_edit(const SettingsCommand& command,
                                   const ferrun_core::settings::Settings& current);

// An unbounded multi-producer queue with one receiver. Sending never waits; once closed,
// sends are refused and the receiver gets what was queued, then none.
class SettingsCommandChannel {
 public:
  // False once the channel is closed.
  bool send(SettingsCommand command);
  // The next command; none once the channel is closed and drained.
  boost::asio::awaitable<std::optional<SettingsCommand>> receive();
  void close();

 private:
  std::mutex mutex_;
  std::deque<SettingsCommand> queue_;  // guarded by mutex_
  bool closed_ = false;                // guarded by mutex_
  ferrun_core::sync::detail::WaiterList waiters_;
};

}  // namespace ferrun_gui::compose
