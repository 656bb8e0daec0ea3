// Settings commands turned into settings, and their channel.
#include "ferrun_gui/compose/settings_command.hpp"

#include <algorithm>

#include "ferrun_core/overloaded.hpp"
#include "ferrun_core/settings/validate.hpp"

namespace ferrun_gui::compose {

namespace {

namespace settings = ferrun_core::settings;

std::string folder_text(const std::filesystem::path& path) {
  return settings::folder_path_text(settings::LibraryFolder{.path = path, .enabled = true});
}

}  // namespace

bool folder_paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return settings::folder_key(folder_text(a)) == settings::folder_key(folder_text(b));
}

SettingsEdit settings_command_edit(const SettingsCommand& command,
                                   const settings::Settings& current) {
  using Edit = SettingsEdit;
  const auto same = [](const std::filesystem::path& path) {
    return [&path](const settings::LibraryFolder& f) { return folder_paths_equal(f.path, path); };
  };
  return std::visit(
      ferrun_core::Overloaded{
          [&](const SettingsCommand::Save& save) -> Edit {
            settings::Settings next = *save.settings;
            next.folders = current.folders;
            return {std::move(next)};
          },
          [&](const SettingsCommand::AddFolder& add) -> Edit {
            if (std::any_of(current.folders.begin(), current.folders.end(), same(add.path))) {
              return {Edit::Refused{folder_text(add.path) + " is already in the list."}};
            }
            settings::Settings next = current;
            next.folders.push_back(settings::LibraryFolder{.path = add.path, .enabled = true});
            return {std::move(next)};
          },
          [&](const SettingsCommand::RemoveFolder& remove) -> Edit {
            settings::Settings next = current;
            const auto gone = std::erase_if(next.folders, same(remove.path));
            if (gone == 0) return {Edit::NoChange{}};
            return {std::move(next)};
          },
          [&](const SettingsCommand::SetFolderEnabled& set) -> Edit {
            const auto it =
                std::find_if(current.folders.begin(), current.folders.end(), same(set.path));
            if (it == current.folders.end() || it->enabled == set.enabled) {
              return {Edit::NoChange{}};
            }
            settings::Settings next = current;
            next.folders[static_cast<std::size_t>(it - current.folders.begin())].enabled =
                set.enabled;
            return {std::move(next)};
          },
      },
      command.value);
}

bool SettingsCommandChannel::send(SettingsCommand command) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(command));
  waiters_.wake_one();
  return true;
}

boost::asio::awaitable<std::optional<SettingsCommand>> SettingsCommandChannel::receive() {
  std::optional<SettingsCommand> out;
  bool ended = false;
  co_await ferrun_core::sync::detail::wait_until(mutex_, waiters_, [&] {
    if (!queue_.empty()) {
      out = std::move(queue_.front());
      queue_.pop_front();
      return true;
    }
    ended = closed_;
    return ended;
  });
  co_return out;
}

void SettingsCommandChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  waiters_.wake_all();
}

}  // namespace ferrun_gui::compose
