// Settings and folder changes asked for by a front end: one command per intention, turned
// into complete settings against those in force when the command is taken (so that a
// settings page saved from an older copy never undoes a folder change), and the unbounded
// channel on which the commands travel to the one task that applies them in order.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/sync/unbounded_channel.hpp"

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
  SettingsCommandChannel();
  // False once the channel is closed.
  bool send(SettingsCommand command);
  // The next command; none once the channel is closed and drained.
  boost::asio::awaitable<std::optional<SettingsCommand>> receive();
  void close();

 private:
  explicit SettingsCommandChannel(std::pair<ferrun_core::sync::UnboundedSender<SettingsCommand>,
                                            ferrun_core::sync::UnboundedReceiver<SettingsCommand>>
                                      ends);

  std::mutex mutex_;
  // Gone once closed: the receiver then ends after the queued commands.
  std::optional<ferrun_core::sync::UnboundedSender<SettingsCommand>> sender_;  // guarded by mutex_
  ferrun_core::sync::UnboundedReceiver<SettingsCommand> receiver_;
};

}  // namespace ferrun_gui::compose
