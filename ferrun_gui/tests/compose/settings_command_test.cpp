// Settings commands against the settings in force: folder matching by this system's rule
// (trailing separators dropped, letter case kept), refusals, no-change outcomes and a save
// that never touches the folder list.
#include "ferrun_gui/compose/settings_command.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "ferrun_core/testing/runtime.hpp"

namespace ferrun_gui::compose::settings_command_test {
namespace {

using ferrun_core::settings::LibraryFolder;
using ferrun_core::settings::Settings;
using Folders = std::vector<LibraryFolder>;

Settings with_folders(Folders folders) {
  Settings s;
  s.folders = std::move(folders);
  return s;
}

// The folder list a command leaves, "no change", or the refusal's text.
std::string outcome_of(const SettingsEdit& edit) {
  if (std::holds_alternative<SettingsEdit::NoChange>(edit.value)) return "no change";
  if (const auto* r = std::get_if<SettingsEdit::Refused>(&edit.value)) return "refused: " + r->text;
  std::string out;
  for (const auto& f : std::get<Settings>(edit.value).folders) {
    out += f.path.string() + (f.enabled ? "+" : "-") + " ";
  }
  return out;
}

// The comparison works on the text of the path and does not resolve it: "." and ".." stay as they
// are, so "/srv/a/../videos" differs from "/srv/videos". Trailing separators go, however many
// there are, and the root still equals "//".
TEST(FolderPathsEqual, DropsTrailingSeparatorsAndKeepsLetterCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"/srv/videos", "/srv/videos", true},
      {"/srv/videos", "/srv/videos/", true},
      {"/srv/videos//", "/srv/videos", true},
      {"/srv/Videos", "/srv/videos", false},
      {"/srv/videos", "/srv/videos2", false},
      {"/srv/./videos", "/srv/videos", false},
      {"/", "//", true},
      {"/srv/a/../videos", "/srv/videos", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(folder_paths_equal(c.a, c.b), c.equal);
    // Asked both ways round, since dropping separators from one side alone would pass half of the
    // rows.
    EXPECT_EQ(folder_paths_equal(c.b, c.a), c.equal);
  }
}

// Each row applies one command to the same starting list and compares the whole outcome as text,
// where "+" marks an enabled folder and "-" a disabled one. An edit returns a new Settings value
// and `current` is const, so no row sees the effect of another.
TEST(SettingsCommandEdit, FolderCommandsAgainstTheCurrentList) {
  // Two folders that differ in one letter's case, with opposite enabled flags, show which entry a
  // command hit: disabling "/srv/videos//" must turn the first one off, and removing
  // "/srv/videos/" must leave the second in the list.
  const Settings current =
      with_folders({{"/srv/videos", true}, {"/srv/Videos", false}, {"/mnt/b", true}});
  using C = SettingsCommand;
  struct Case {
    const char* name;
    SettingsCommand command;
    std::string outcome;
  };
  // Adding a folder that is already listed is refused with a text for the user, which repeats the
  // path as typed, slash included. Removing or switching a folder that is not listed is "no
  // change" instead, as is enabling one that is already enabled.
  const Case cases[] = {
      {"add a new folder at the end",
       {C::AddFolder{"/mnt/c"}},
       "/srv/videos+ /srv/Videos- /mnt/b+ /mnt/c+ "},
      {"add with a trailing separator is refused as typed",
       {C::AddFolder{"/mnt/b/"}},
       "refused: /mnt/b/ is already in the list."},
      {"add of a disabled folder is refused",
       {C::AddFolder{"/srv/Videos"}},
       "refused: /srv/Videos is already in the list."},
      {"add differing only in letter case is another folder",
       {C::AddFolder{"/MNT/B"}},
       "/srv/videos+ /srv/Videos- /mnt/b+ /MNT/B+ "},
      {"remove with a trailing separator",
       {C::RemoveFolder{"/srv/videos/"}},
       "/srv/Videos- /mnt/b+ "},
      {"remove of a folder not listed", {C::RemoveFolder{"/nowhere"}}, "no change"},
      {"disable the first match only",
       {C::SetFolderEnabled{"/srv/videos//", false}},
       "/srv/videos- /srv/Videos- /mnt/b+ "},
      {"enable an enabled folder", {C::SetFolderEnabled{"/mnt/b", true}}, "no change"},
      {"enable a folder not listed", {C::SetFolderEnabled{"/nowhere", true}}, "no change"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome_of(settings_command_edit(c.command, current)), c.outcome);
  }
  // An empty folder list takes the same path as a list without a match.
  EXPECT_EQ(outcome_of(settings_command_edit({C::RemoveFolder{"/x"}}, Settings{})), "no change");
}

// A save carries a whole Settings value, whose folder list may be out of date by the time it
// arrives. The edit therefore takes everything but the folders from the command and the folders
// from the current settings: port 5000 comes through, "/old/copy" does not.
TEST(SettingsCommandEdit, SaveKeepsTheCurrentFolders) {
  const Settings current = with_folders({{"/srv/videos", true}});
  Settings edited = with_folders({{"/old/copy", true}});
  edited.network.port = 5000;
  const auto edit = settings_command_edit(
      {SettingsCommand::Save{std::make_shared<const Settings>(edited)}}, current);
  const auto* next = std::get_if<Settings>(&edit.value);
  // A fatal check, because the lines below read through the pointer.
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->network.port, 5000);
  EXPECT_EQ(next->folders, current.folders);
  // Even an identical save is applied: the controller decides what reacts.
  EXPECT_TRUE(std::holds_alternative<Settings>(
      settings_command_edit({SettingsCommand::Save{std::make_shared<const Settings>(current)}},
                            current)
          .value));
}

// Collects the index of each command's alternative until receive() yields an empty value, which is
// the channel's end signal. Without a close() the loop would wait for ever.
boost::asio::awaitable<std::vector<std::size_t>> drain(SettingsCommandChannel& channel) {
  std::vector<std::size_t> kinds;
  while (auto c = co_await channel.receive()) kinds.push_back(c->value.index());
  co_return kinds;
}

TEST(SettingsCommandChannel, HandsOutInOrderThenEndsOnceClosedAndDrained) {
  ferrun_core::testing::ThreadedRuntime rt(1);
  SettingsCommandChannel channel;
  ASSERT_TRUE(channel.send({SettingsCommand::AddFolder{"/a"}}));
  ASSERT_TRUE(channel.send({SettingsCommand::RemoveFolder{"/b"}}));
  // Closing comes before anything is read: the two queued commands must still be handed out, while
  // a send from here on returns false.
  channel.close();
  EXPECT_FALSE(channel.send({SettingsCommand::AddFolder{"/c"}}));
  auto drained = rt.block_on(drain(channel));
  ASSERT_TRUE(drained);
  // Index 1 is AddFolder and 2 is RemoveFolder, so reordering the variant's alternatives changes
  // this expectation. The refused third command would show up as another 1.
  EXPECT_EQ(*drained, (std::vector<std::size_t>{1, 2}));
}

}  // namespace
}  // namespace ferrun_gui::compose::settings_command_test
