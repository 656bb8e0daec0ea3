// race check: the actions run on the host runtime of a real composed backend.
// The window's actions on a real backend over a library of the test's own (watched by
// polling on intervals far beyond the test, so nothing but the actions changes it):
// deleting titles (files removed, a missing file counted as deleted, a file outside every
// enabled folder and a link pointing outside refused, the notices with their quotes and
// plurals), a title's overrides, the rescan, clearing and showing the cache and the
// firewall fix; and the notices of the tasks on tables of outcomes.
#include "ferrun_gui/host/action_tasks.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/library/handle.hpp"
#include "ferrun_core/settings/store.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_gui/shell/platform/open_folder.hpp"
#include "ferrun_gui/tests/support/running_host.hpp"
#include "ferrun_gui/widgets/firewall_text.hpp"

namespace ferrun_gui::actions_test {
namespace {

namespace fs = std::filesystem;
namespace library = ferrun_core::library;
using compose::Notice;
using compose::NoticeKind;
using compose::testing::wait_long;
using ferrun_core::testing::TempDir;
using testing::RunningHost;

void quiet_polling(ferrun_core::settings::Settings& s) {
  s.library.watch_mode = ferrun_core::settings::WatchMode::PollingOnly;
  s.library.poll_interval_seconds = 3600;
  s.library.full_rescan_minutes = 10080;
}

const library::LibraryItem* item_titled(const compose::HostSnapshot& s, std::string_view title) {
  for (const auto& item : s.library->items) {
    if (item.title == title) return &item;
  }
  return nullptr;
}

// Waits for the newest notice to differ from `before` and returns it.
Notice next_notice(RunningHost& rig, std::size_t before) {
  std::optional<Notice> last;
  EXPECT_TRUE(wait_long([&] {
    const auto notices = rig.snapshot().notices;
    if (notices.size() <= before) return false;
    last = notices.back();
    return true;
  }));
  return last.value_or(Notice{});
}

Notice send_and_wait(RunningHost& rig, HostAction action) {
  const std::size_t before = rig.snapshot().notices.size();
  rig.backend->send(std::move(action));
  return next_notice(rig, before);
}

TEST(DeleteTitleFiles, EveryCaseOnOneLibrary) {
  TempDir outside;
  const fs::path other = outside / "other";
  const fs::path secret = outside / "secret.mp4";
  const fs::path clip = compose::testing::small_clip("actions-clip", "testsrc");
  ASSERT_FALSE(clip.empty());
  // The folders are filled before the host starts, so that its first listing finds them.
  auto fill = [&](ferrun_core::settings::Settings& s) {
    quiet_polling(s);
    const fs::path videos = s.folders.front().path;
    for (const char* name : {"Trip part1.mp4", "Trip part2.mp4", "Gone.mp4", "Pair part1.mp4",
                             "Pair part2.mp4", "Named.mp4"}) {
      fs::copy_file(clip, videos / name);
    }
    fs::create_directories(other);
    fs::copy_file(clip, other / "Elsewhere.mp4");
    fs::copy_file(clip, secret);
    s.folders.push_back({other, true});
  };
  RunningHost r(ActionServices{}, fill);
  const fs::path videos = r.videos;

  ASSERT_TRUE(wait_long([&] {
    const auto s = r.snapshot();
    for (const char* title : {"Trip", "Gone", "Pair", "Named", "Elsewhere"}) {
      if (item_titled(s, title) == nullptr) return false;
    }
    return true;
  })) << "the five titles reach the library";
  const auto snap = r.snapshot();
  ASSERT_EQ(item_titled(snap, "Trip")->parts.size(), 2u);
  ASSERT_EQ(item_titled(snap, "Pair")->parts.size(), 2u);
  const auto id_of = [&](std::string_view title) { return item_titled(snap, title)->id; };

  // An identifier the library does not know: nothing touched.
  const auto unknown = ferrun_core::ItemId::parse("i_aaaaaaaaaaaaaaaa");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(send_and_wait(r, {UiAction::DeleteTitle{*unknown}}),
            (Notice{std::string(kTitleGone), NoticeKind::Warning}));

  // Both files go, and with them the cache files made from them.
  ASSERT_TRUE(wait_long([&] {
    const auto files = library::library_title_files(*r.stack()->backend.library, id_of("Pair"));
    return files && files->size() == 2 && !files->at(0).outputs.empty();
  })) << "the thumbnail job leaves a cache file";
  const auto pair_files = *library::library_title_files(*r.stack()->backend.library, id_of("Pair"));
  EXPECT_EQ(send_and_wait(r, {UiAction::DeleteTitle{id_of("Pair")}}),
            (Notice{"\u201cPair\u201d was deleted from disk (2 files).", NoticeKind::Info}));
  for (const auto& file : pair_files) {
    EXPECT_FALSE(fs::exists(file.path)) << file.path;
    for (const auto& asset : file.outputs) EXPECT_FALSE(fs::exists(asset.path)) << asset.path;
  }
  EXPECT_EQ(item_titled(r.snapshot(), "Pair"), nullptr) << "the title left the library";

  // A file removed outside the program counts as deleted.
  fs::remove(videos / "Gone.mp4");
  EXPECT_EQ(send_and_wait(r, {UiAction::DeleteTitle{id_of("Gone")}}),
            (Notice{"\u201cGone\u201d was deleted from disk (1 file).", NoticeKind::Info}));
  EXPECT_EQ(item_titled(r.snapshot(), "Gone"), nullptr);

  // A part that became a link to a file outside every folder stays, and so does its
  // target; the other part goes and leaves the library.
  const fs::path part2 = videos / "Trip part2.mp4";
  fs::remove(part2);
  fs::create_symlink(secret, part2);
  EXPECT_EQ(send_and_wait(r, {UiAction::DeleteTitle{id_of("Trip")}}),
            (Notice{"1 of 2 files of \u201cTrip\u201d could not be deleted (another program may "
                    "have them open): " +
                        part2.string() + ": it is not inside a library folder",
                    NoticeKind::Error}));
  EXPECT_FALSE(fs::exists(videos / "Trip part1.mp4"));
  EXPECT_TRUE(fs::is_symlink(part2));
  EXPECT_TRUE(fs::exists(secret));
  const auto keys = library::library_known_file_keys(*r.stack()->backend.library);
  EXPECT_EQ(
      std::count(keys.begin(), keys.end(), library::FileKey{videos.string(), "Trip part1.mp4"}), 0);
  EXPECT_EQ(
      std::count(keys.begin(), keys.end(), library::FileKey{videos.string(), "Trip part2.mp4"}), 1);

  // The overrides reach the title; the notice names it as the library now does.
  auto renamed = std::make_shared<ferrun_core::Overrides>();
  renamed->title = "Named \"quoted\" anew";
  r.backend->send({UiAction::SetOverrides{id_of("Named"), renamed}});
  ASSERT_TRUE(wait_long([&] { return item_titled(r.snapshot(), "Named \"quoted\" anew"); }));
  EXPECT_EQ(send_and_wait(r, {UiAction::DeleteTitle{id_of("Named")}}),
            (Notice{"\u201cNamed \"quoted\" anew\u201d was deleted from disk (1 file).",
                    NoticeKind::Info}));

  // A folder that is no longer enabled is outside every root: its file stays. The settings
  // in force are another controller's, over the same backend.
  auto settings = ferrun_core::settings::clone_settings(*r.stack()->settings->current());
  settings.folders.back().enabled = false;
  compose::RunningStack disabled{
      .backend = r.stack()->backend,
      .settings = ferrun_core::settings::settings_controller_new(
          std::move(settings), {},
          std::make_shared<ferrun_core::settings::JsonSettingsStore>(
              outside / "unused.json", std::make_shared<ferrun_core::fs::RealFileSystem>()),
          r.stack()->backend.events, r.host()->executors.pool),
      .commands = r.stack()->commands,
  };
  EXPECT_EQ(delete_title_files(id_of("Elsewhere"), disabled),
            (Notice{"1 of 1 files of \u201cElsewhere\u201d could not be deleted (another "
                    "program may have them open): " +
                        (other / "Elsewhere.mp4").string() + ": it is not inside a library folder",
                    NoticeKind::Error}));
  EXPECT_TRUE(fs::exists(other / "Elsewhere.mp4"));
}

TEST(HostActions, ClearingAnEmptyCacheRescanningAndTheFirewallFix) {
  std::vector<std::uint16_t> fixed_ports;
  ActionServices services;
  services.firewall_fix =
      [&fixed_ports](
          std::uint16_t port) -> std::expected<FirewallFixOutcome, ferrun_core::IoError> {
    fixed_ports.push_back(port);
    return FirewallFixOutcome{FirewallFixOutcome::Failed{-5}};
  };
  fs::path opened;
  services.open_folder =
      [&opened](const fs::path& folder,
                ferrun_core::sync::BlockingExecutor) -> std::expected<void, std::string> {
    opened = folder;
    return std::unexpected(std::string("no file manager"));
  };
  RunningHost rig(services, quiet_polling);

  EXPECT_EQ(send_and_wait(rig, {UiAction::ClearCache{}}),
            (Notice{"The cache was cleared: 0 B freed.", NoticeKind::Info}));

  const auto cache_dir = rig.stack()->backend.cache->dir_current();
  fs::remove_all(cache_dir);
  EXPECT_EQ(send_and_wait(rig, {UiAction::OpenCacheFolder{}}),
            (Notice{std::string(kCacheNotOpened) + "no file manager", NoticeKind::Error}));
  EXPECT_EQ(opened, cache_dir);
  EXPECT_TRUE(fs::is_directory(cache_dir)) << "made before it is shown";

  EXPECT_EQ(send_and_wait(rig, {UiAction::AllowFirewall{}}),
            (Notice{"The firewall rules could not be added (exit code -5).", NoticeKind::Error}));
  ASSERT_TRUE(wait_long([&] { return !rig.snapshot().firewall_fix_running; }));
  EXPECT_EQ(fixed_ports, std::vector<std::uint16_t>{rig.snapshot().server.tcp_address->port()});

  // A file that came after the first listing is found by the rescan alone.
  std::ofstream(rig.videos / "late.mp4") << "not really a video";
  rig.backend->send({UiAction::Rescan{}});
  EXPECT_TRUE(wait_long([&] {
    const auto keys = library::library_known_file_keys(*rig.stack()->backend.library);
    return std::count(keys.begin(), keys.end(),
                      library::FileKey{rig.videos.string(), "late.mp4"}) == 1;
  }));
}

TEST(HostActions, TheFirewallFixOfThisSystemSaysItCannotStart) {
  RunningHost rig({}, quiet_polling);
  // Nothing offers it here: the card has no button for it and says the check is not
  // available instead of showing rows that could only read "unknown".
  const auto snap = rig.snapshot();
  EXPECT_FALSE(snap.firewall_fix_available);
  ASSERT_TRUE(snap.firewall);
  const auto parts = panels::firewall_card_parts(*snap.firewall, snap.firewall_fix_available);
  EXPECT_FALSE(parts.fix_button || parts.commands || parts.rows);
  EXPECT_EQ(send_and_wait(rig, {UiAction::AllowFirewall{}}),
            (Notice{"The firewall helper could not start: the firewall fix is not available on "
                    "this system",
                    NoticeKind::Error}));
}

TEST(ActionNotices, CacheClearingAndFirewallFixOutcomes) {
  using Outcome =
      std::expected<std::expected<FirewallFixOutcome, ferrun_core::IoError>, std::string>;
  const struct {
    Outcome outcome;
    Notice notice;
  } cases[] = {
      {std::unexpected(std::string("thread gone")),
       {"The firewall helper failed: thread gone", NoticeKind::Error}},
      {std::expected<FirewallFixOutcome, ferrun_core::IoError>(
           std::unexpected(ferrun_core::IoError::from_errno(ENOENT))),
       {"The firewall helper could not start: No such file or directory (os error 2)",
        NoticeKind::Error}},
      {FirewallFixOutcome{FirewallFixOutcome::Applied{}},
       {"Windows Firewall now lets the headset in on private networks.", NoticeKind::Info}},
      {FirewallFixOutcome{FirewallFixOutcome::Cancelled{}},
       {"Windows did not get the administrator permission, so nothing was changed.",
        NoticeKind::Warning}},
      {FirewallFixOutcome{FirewallFixOutcome::Failed{2}},
       {"The firewall rules could not be added (exit code 2).", NoticeKind::Error}},
      {FirewallFixOutcome{FirewallFixOutcome::Failed{std::nullopt}},
       {"The firewall rules could not be added (exit code none).", NoticeKind::Error}},
  };
  for (const auto& c : cases) EXPECT_EQ(firewall_fix_notice(c.outcome), c.notice);

  EXPECT_EQ(cache_cleared_notice(1536),
            (Notice{"The cache was cleared: 1.5 KiB freed.", NoticeKind::Info}));
  EXPECT_EQ(cache_cleared_notice(std::unexpected(std::string("boom"))),
            (Notice{"The cache could not be cleared: boom", NoticeKind::Error}));
}

// xdg-open is looked up on the absolute folders of PATH only and gets the folder as its
// one argument; nobody waits for it.
TEST(OpenFolderInViewer, RunsTheViewerFromPathWithTheFolderAlone) {
  TempDir tmp;
  const fs::path bin = tmp / "bin";
  const fs::path record = tmp / "args.txt";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << record.string() << ".part'\nmv '"
           << record.string() << ".part' '" << record.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  std::string path_value;
  const auto env = [&path_value](std::string_view name) -> std::optional<std::string> {
    if (name == "PATH") return path_value;
    return std::nullopt;
  };
  boost::asio::thread_pool pool(1);
  const fs::path folder = tmp / "a folder; with $(odd) chars";

  path_value = "relative/bin:" + (tmp / "nothing").string();
  const auto missing = platform::open_folder_in_viewer(folder, env, pool.get_executor());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "xdg-open was not found on PATH");

  path_value = ":" + bin.string();
  ASSERT_TRUE(platform::open_folder_in_viewer(folder, env, pool.get_executor()));
  ASSERT_TRUE(wait_long([&] { return fs::exists(record); }, std::chrono::seconds(60)));
  std::ifstream in(record);
  const std::string args((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(args, "1|" + folder.string() + "|");
  pool.join();
}

}  // namespace
}  // namespace ferrun_gui::actions_test
