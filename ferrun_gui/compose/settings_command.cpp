// Settings commands turned into settings, and their channel.
#include "ferrun_gui/compose/settings_command.hpp"

#include <algorithm>

#include "ferrun_core/overloaded.hpp"
#include "ferrun_core/settings/validate.hpp"

namespace ferrun_gui::compose {

namespace {

namespace settings = ferrun_core::settings;

// Wraps the path in a temporary LibraryFolder because folder_path_text takes a whole folder.
// Comparison and the refusal message both use this text, so the user reads the form that was
// compared.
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
  // The predicate keeps a reference to the command's own path, so it must not outlive the command;
  // each use below ends within the visit.
  const auto same = [](const std::filesystem::path& path) {
    return [&path](const settings::LibraryFolder& f) { return folder_paths_equal(f.path, path); };
  };
  return std::visit(
      ferrun_core::Overloaded{
          [&](const SettingsCommand::Save& save) -> Edit {
            // Requires a non-null settings pointer. The shared settings are const, so the edit
            // starts from a copy.
            settings::Settings next = *save.settings;
            // The folder list in a saved page is ignored. If the page was opened with folder A and
            // B was added meanwhile, saving it still leaves A and B.
            next.folders = current.folders;
            return {std::move(next)};
          },
          [&](const SettingsCommand::AddFolder& add) -> Edit {
            // The match ignores the enabled flag, so a folder that is listed but switched off is
            // refused too, and it stays off.
            if (std::any_of(current.folders.begin(), current.folders.end(), same(add.path))) {
              return {Edit::Refused{folder_text(add.path) + " is already in the list."}};
            }
            settings::Settings next = current;
            // The path is stored as it was given; the normalised text serves only for comparing
            // and for the message.
            next.folders.push_back(settings::LibraryFolder{.path = add.path, .enabled = true});
            return {std::move(next)};
          },
          [&](const SettingsCommand::RemoveFolder& remove) -> Edit {
            settings::Settings next = current;
            // Removes every entry that matches, not just the first. With no match the copy is
            // dropped and NoChange is returned.
            const auto gone = std::erase_if(next.folders, same(remove.path));
            if (gone == 0) return {Edit::NoChange{}};
            return {std::move(next)};
          },
          [&](const SettingsCommand::SetFolderEnabled& set) -> Edit {
            const auto it =
                std::find_if(current.folders.begin(), current.folders.end(), same(set.path));
            // An unlisted folder and a flag that already has the wanted value end the same way,
            // before the settings are copied.
            if (it == current.folders.end() || it->enabled == set.enabled) {
              return {Edit::NoChange{}};
            }
            settings::Settings next = current;
            // The iterator belongs to the const original, so its position is used as an index; the
            // copy holds the same folders in the same order.
            next.folders[static_cast<std::size_t>(it - current.folders.begin())].enabled =
                set.enabled;
            return {std::move(next)};
          },
      },
      command.value);
}

SettingsCommandChannel::SettingsCommandChannel()
    : SettingsCommandChannel(ferrun_core::sync::unbounded_channel<SettingsCommand>()) {}

SettingsCommandChannel::SettingsCommandChannel(
    std::pair<ferrun_core::sync::UnboundedSender<SettingsCommand>,
              ferrun_core::sync::UnboundedReceiver<SettingsCommand>>
        ends)
    : sender_(std::move(ends.first)), receiver_(std::move(ends.second)) {}

bool SettingsCommandChannel::send(SettingsCommand command) {
  // Keeps close() from destroying the sender while a send is using it. After close the empty
  // optional ends the test before any call.
  std::lock_guard lock(mutex_);
  return sender_ && sender_->send(std::move(command));
}

boost::asio::awaitable<std::optional<SettingsCommand>> SettingsCommandChannel::receive() {
  // Takes no lock: mutex_ guards only the sender, and holding it across this wait would block the
  // very send that could end the wait.
  co_return co_await receiver_.receive();
}

void SettingsCommandChannel::close() {
  std::lock_guard lock(mutex_);
  // Destroying the sender is what closes the channel; a repeated close finds the optional empty
  // and does nothing.
  sender_.reset();
}

}  // namespace ferrun_gui::compose
