// race check: it starts threads.
#include "ferrun_core/watch/watcher.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <mutex>
#include <thread>

#include <sys/inotify.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_core/watch/debouncer.hpp"
#include "ferrun_core/watch/folder_depth.hpp"

namespace ferrun_core::watch::watcher_test {
namespace {

using namespace std::chrono_literals;
using ferrun_core::testing::LogCapture;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;
namespace stdfs = std::filesystem;

// Checks the folder watcher from its event mapping up to real inotify. watcher_event_handler turns
// a notifier event into WatchEvents on a channel, watcher_event_forward moves them to the
// pipeline's channel, and folder_watcher_create ties a watcher to the receiving end of such a
// channel. The RealWatcher tests change files on disk and gather events with until(), which hands
// over what came since its last call. To show that something is not reported, they write a
// sentinel file afterwards and rely on the order of the one event queue.
constexpr auto kDeadline = 10s;

// The notifier logs on its own thread; wait for the line instead of hoping it came.
bool wait_for_log(const LogCapture& logs, const std::string& line) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    const auto lines = logs.lines();
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
    // Tested after the search, so the log is looked at once even if the deadline has already
    // passed.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
}

// Takes what is queued at this moment and does not wait, so it suits senders that have already
// finished.
std::vector<WatchEvent> drain(WatchEventReceiver& rx) {
  std::vector<WatchEvent> out;
  while (auto e = rx.try_receive()) out.push_back(std::move(*e));
  return out;
}

// ---- The mapping of notifier events ----

struct HandlerCase {
  const char* name;
  NotifyEvent event;
  // Expected path and kind in the order of sending; an empty list means that the event is dropped.
  std::vector<std::pair<stdfs::path, FsChangeKind>> sent;
};

TEST(WatcherEventHandler, MapsNotifierKinds) {
  using K = FsChangeKind;
  const stdfs::path a = "/lib/a.mp4", b = "/lib/b.mp4", c = "/lib/c.mp4";
  // An event is written as kind, rename mode, paths and a flag for lost events. A rename with mode
  // Both needs exactly two paths to be read as old and new name; with three they cannot be paired,
  // so each is merely Changed. The flag puts a Rescan of the root ahead of the event's own paths,
  // and works without any path too.
  const std::vector<HandlerCase> cases = {
      {"create", {NotifyKind::Create, {}, {a, b}, false}, {{a, K::Appeared}, {b, K::Appeared}}},
      {"modify", {NotifyKind::Modify, {}, {a}, false}, {{a, K::Changed}}},
      {"remove", {NotifyKind::Remove, {}, {a}, false}, {{a, K::Removed}}},
      {"rename to", {NotifyKind::Modify, RenameMode::To, {a}, false}, {{a, K::Appeared}}},
      {"rename from", {NotifyKind::Modify, RenameMode::From, {a}, false}, {{a, K::Removed}}},
      {"rename both",
       {NotifyKind::Modify, RenameMode::Both, {a, b}, false},
       {{a, K::Removed}, {b, K::Appeared}}},
      {"rename both with three paths",
       {NotifyKind::Modify, RenameMode::Both, {a, b, c}, false},
       {{a, K::Changed}, {b, K::Changed}, {c, K::Changed}}},
      {"rename any", {NotifyKind::Modify, RenameMode::Any, {a}, false}, {{a, K::Changed}}},
      {"rename other", {NotifyKind::Modify, RenameMode::Other, {a}, false}, {{a, K::Changed}}},
      {"access", {NotifyKind::Access, {}, {a}, false}, {}},
      {"any", {NotifyKind::Any, {}, {a}, false}, {}},
      {"other", {NotifyKind::Other, {}, {a}, false}, {}},
      {"rescan first",
       {NotifyKind::Create, {}, {a}, true},
       {{"/lib", K::Rescan}, {a, K::Appeared}}},
      {"rescan alone", {NotifyKind::Other, {}, {}, true}, {{"/lib", K::Rescan}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = sync::unbounded_channel<WatchEvent>();
    // The handler sends before it returns, so the channel can be drained right after the call
    // without a wait.
    watcher_event_handler("/lib", tx, c.event);
    std::vector<WatchEvent> expected;
    for (const auto& [path, kind] : c.sent) expected.push_back({"/lib", path, kind});
    EXPECT_EQ(drain(rx), expected);
  }
}

TEST(WatcherEventHandler, LogsEventsAndErrors) {
  LogCapture logs;
  auto [tx, rx] = sync::unbounded_channel<WatchEvent>();
  watcher_event_handler("/lib", tx, NotifyEvent{NotifyKind::Create, {}, {"/lib/a.mp4"}, false});
  // An error carries no path, so it ends in the log and sends nothing; the single event counted
  // below is from the Create.
  watcher_event_handler("/lib", tx, std::unexpected(WatchError{"queue broke"}));
  EXPECT_EQ(drain(rx).size(), 1u);
  EXPECT_EQ(
      logs.lines(),
      (std::vector<std::string>{
          "debug ferrun_core::watch::notify_backend: fs event path=/lib/a.mp4 kind=Appeared",
          "warning ferrun_core::watch::notify_backend: folder watcher error err=\"queue broke\""}));
}

TEST(WatcherEventHandler, SendingToAGonePipelineIsSilent) {
  auto [tx, rx] = sync::unbounded_channel<WatchEvent>();
  { auto gone = std::move(rx); }
  // The block above moved the receiver into a local and so destroyed it. The send now has no
  // receiver, which is an ordinary state while a pipeline shuts down.
  watcher_event_handler("/lib", tx, NotifyEvent{NotifyKind::Remove, {}, {"/lib/a"}, false});
  EXPECT_TRUE(tx.is_closed());
}

// ---- The forwarder ----

// poll() runs every ready handler and returns, so nothing here waits on time.
TEST(WatcherEventForward, MovesEventsUntilEitherSideCloses) {
  boost::asio::io_context io;
  auto [watcher_tx, watcher_rx] = sync::unbounded_channel<WatchEvent>();
  auto [pipe_tx, pipe_rx] = sync::unbounded_channel<WatchEvent>();
  bool ended = false;
  // The lambda owns both channel ends and has to be mutable so that they can be moved on into the
  // forwarder. tx is a copy here, so pipe_tx stays open in the test.
  boost::asio::co_spawn(
      io,
      [&, rx = std::move(watcher_rx), tx = pipe_tx]() mutable -> boost::asio::awaitable<void> {
        co_await watcher_event_forward(std::move(rx), std::move(tx));
        ended = true;
      },
      boost::asio::detached);
  // Starts the forwarder, which then waits on its empty channel.
  io.poll();
  const WatchEvent e{"/lib", "/lib/a", FsChangeKind::Changed};
  watcher_tx.send(e);
  // poll() leaves the context stopped when it runs out of work, and a stopped context runs no
  // handlers until restart() is called.
  io.restart();
  io.poll();
  EXPECT_EQ(pipe_rx.try_receive(), e);
  EXPECT_FALSE(ended);
  { auto dropped = std::move(watcher_tx); }  // the watcher goes away
  io.restart();
  io.poll();
  // The closed channel ended the task although the pipeline's receiver was still there.
  EXPECT_TRUE(ended);

  // The pipeline's end closes first: the next event is dropped and the task ends.
  auto [w2_tx, w2_rx] = sync::unbounded_channel<WatchEvent>();
  auto [p2_tx, p2_rx] = sync::unbounded_channel<WatchEvent>();
  bool ended2 = false;
  boost::asio::co_spawn(
      io,
      [&, rx = std::move(w2_rx), tx = std::move(p2_tx)]() mutable -> boost::asio::awaitable<void> {
        co_await watcher_event_forward(std::move(rx), std::move(tx));
        ended2 = true;
      },
      boost::asio::detached);
  { auto dropped = std::move(p2_rx); }
  // w2_tx stays open, so the closed far end is the only thing that can end this task. The event is
  // needed because the forwarder finds that out when it tries to pass something on.
  w2_tx.send(e);
  io.restart();
  io.poll();
  EXPECT_TRUE(ended2);
}

// ---- Real inotify on a temporary folder ----

class RealWatcher : public ::testing::Test {
 protected:
  // "outside" is a sibling of the watched root, so renames between the two cross the edge of the
  // tree.
  void SetUp() override {
    stdfs::create_directories(root());
    stdfs::create_directories(tmp_ / "outside");
  }
  stdfs::path root() const { return tmp_ / "lib"; }

  CreatedWatcher start(WatcherOptions options = {}) {
    auto created = folder_watcher_create(root(), std::move(options));
    if (!created) ADD_FAILURE() << created.error().message();
    return std::move(*created);
  }

  // Collects events until `done` holds over all of them, or the deadline passes.
  template <class Done>
  std::vector<WatchEvent> until(WatchEventReceiver& rx, Done done) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    // The condition is tested before the first receive, so events already in seen_ count. Reading
    // stops as soon as it holds, and later events stay in the channel for the next call.
    while (!done(seen_) && std::chrono::steady_clock::now() < end) {
      if (auto e = rx.try_receive()) {
        seen_.push_back(std::move(*e));
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    // Tested again because the loop also ends at the deadline.
    EXPECT_TRUE(done(seen_)) << "events did not arrive in time";
    // Empties seen_, so the next call cannot be satisfied by an event that was already returned.
    return std::exchange(seen_, {});
  }

  static auto has(const stdfs::path& path, FsChangeKind kind) {
    // Captures copies, as callers pass temporary paths that are gone before the predicate runs.
    // Path and kind must match in the same event.
    return [path, kind](const std::vector<WatchEvent>& events) {
      return std::any_of(events.begin(), events.end(),
                         [&](const WatchEvent& e) { return e.path == path && e.kind == kind; });
    };
  }

  // The kinds reported for `path`, in order.
  static std::vector<FsChangeKind> kinds_of(const std::vector<WatchEvent>& events,
                                            const stdfs::path& path) {
    // Repeated kinds are kept, so a comparison with a one-element list also proves that the event
    // came just once.
    std::vector<FsChangeKind> out;
    for (const auto& e : events) {
      if (e.path == path) out.push_back(e.kind);
    }
    return out;
  }

  TempDir tmp_;
  std::vector<WatchEvent> seen_;
};

TEST_F(RealWatcher, SlowCopyFoldsIntoOneDuePath) {
  auto w = start();
  const auto file = root() / "movie.mp4";
  // Chunks written one by one, each waited for, with the debouncer fed at a made-up
  // clock 100 ms apart: the burst stays one pending path and is due once, 750 ms on.
  auto d = change_debouncer_new(750ms, 5s);
  // Milliseconds on the made-up clock. The debouncer is told the time, so a slow machine cannot
  // change the outcome.
  std::int64_t now = 0;
  std::size_t takes = 0;
  std::FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  for (int chunk = 0; chunk < 5; ++chunk) {
    std::fputs("0123456789", out);
    std::fflush(out);
    // Events are awaited chunk by chunk, so those of one write are noted at that chunk's time. The
    // first round also brings the event for the file's creation.
    for (const auto& e : until(w.events, has(file, FsChangeKind::Changed))) {
      EXPECT_EQ(e.root, root());
      change_debouncer_note(d, e.path, now);
    }
    now += 100;
    // Asks 100 ms after each note, well short of the 750 ms of quiet, so nothing may be due yet.
    takes += change_debouncer_take_due(d, now).size();
  }
  // The channel is not read after this, so whatever the close reports does not move the last note.
  std::fclose(out);
  EXPECT_EQ(takes, 0u);
  // The five notes fall at 0, 100, 200, 300 and 400 ms. Quiet counts from the last one, so the
  // path is due at 400 + 750 = 1150 ms and not yet at 1149.
  EXPECT_EQ(change_debouncer_take_due(d, 400 + 749), std::vector<stdfs::path>{});
  EXPECT_EQ(change_debouncer_take_due(d, 400 + 750), std::vector<stdfs::path>{file});
}

TEST_F(RealWatcher, RenamesInsideAndAcrossTheEdge) {
  // Both files exist before the watcher starts, so their creation leaves no events that would
  // upset the exact count below.
  write_file(root() / "a.mp4", "x");
  write_file(tmp_ / "outside" / "in.mp4", "x");
  auto w = start();

  stdfs::rename(root() / "a.mp4", root() / "b.mp4");
  auto events = until(w.events, has(root() / "b.mp4", FsChangeKind::Appeared));
  // A rename inside the tree gives exactly two events, the old name first.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (WatchEvent{root(), root() / "a.mp4", FsChangeKind::Removed}));
  EXPECT_EQ(events[1], (WatchEvent{root(), root() / "b.mp4", FsChangeKind::Appeared}));

  // The new name lies outside the tree, so only the removal can be seen.
  stdfs::rename(root() / "b.mp4", tmp_ / "outside" / "b.mp4");
  EXPECT_EQ(
      kinds_of(until(w.events, has(root() / "b.mp4", FsChangeKind::Removed)), root() / "b.mp4"),
      std::vector<FsChangeKind>{FsChangeKind::Removed});

  stdfs::rename(tmp_ / "outside" / "in.mp4", root() / "in.mp4");
  until(w.events, has(root() / "in.mp4", FsChangeKind::Appeared));
}

TEST_F(RealWatcher, NewSubfoldersAreWatchedAndFollowTheirRenames) {
  auto w = start();
  stdfs::create_directories(root() / "sub" / "deep");
  until(w.events, has(root() / "sub", FsChangeKind::Appeared));
  // "deep" may have been made before "sub" had its watch; its own watch comes from the
  // walk that watching "sub" makes, so a file in it is seen either way.
  write_file(root() / "sub" / "deep" / "x.mp4", "x");
  until(w.events, has(root() / "sub" / "deep" / "x.mp4", FsChangeKind::Appeared));

  // inotify reports names relative to the watched folder, and its watches stay with a folder that
  // is renamed. The watcher must therefore replace the paths it keeps for "sub" and "deep", or
  // y.mp4 would be reported below the old name.
  stdfs::rename(root() / "sub", root() / "moved");
  until(w.events, has(root() / "moved", FsChangeKind::Appeared));
  write_file(root() / "moved" / "deep" / "y.mp4", "y");
  until(w.events, has(root() / "moved" / "deep" / "y.mp4", FsChangeKind::Appeared));

  // Moved out of the tree, it reports nothing more under either name.
  stdfs::rename(root() / "moved", tmp_ / "outside" / "moved");
  until(w.events, has(root() / "moved", FsChangeKind::Removed));
  // The kernel's watches would follow the folder out of the tree, so this write would still be
  // reported if they had not been removed.
  write_file(tmp_ / "outside" / "moved" / "deep" / "z.mp4", "z");
  write_file(root() / "sentinel.mp4", "s");
  auto events = until(w.events, has(root() / "sentinel.mp4", FsChangeKind::Appeared));
  // z.mp4 was written before the sentinel, so its event would have come first and would be in this
  // list.
  for (const auto& e : events) EXPECT_EQ(e.path, root() / "sentinel.mp4");
}

// What a new folder gets before its own watch exists has made no event of its own; the
// walk that adds the watch reports it. The stand-in fills the folder at the worst moment.
TEST_F(RealWatcher, WhatANewFolderGotBeforeItsWatchIsReported) {
  WatcherOptions late;
  late.add_watch = [&](int fd, const stdfs::path& dir, std::uint32_t mask) {
    // Fills just the new folder itself; when "inner" gets its watch, the function goes straight on
    // to the real call.
    if (dir == root() / "new") {
      write_file(dir / "early.mp4", "e");
      stdfs::create_directories(dir / "inner");
      write_file(dir / "inner" / "earlier.mp4", "e");
    }
    // The real watch is set after the files exist, so the kernel has no event for them and only
    // the walk can report them.
    return ::inotify_add_watch(fd, dir.c_str(), mask);
  };
  auto w = start(late);
  stdfs::create_directories(root() / "new");
  // The three reports may come in any order, so one condition covers them all. earlier.mp4 lies a
  // level deeper, which shows that the walk goes on into new subfolders.
  const auto events = until(w.events, [&](const std::vector<WatchEvent>& seen) {
    return has(root() / "new" / "early.mp4", FsChangeKind::Appeared)(seen) &&
           has(root() / "new" / "inner", FsChangeKind::Appeared)(seen) &&
           has(root() / "new" / "inner" / "earlier.mp4", FsChangeKind::Appeared)(seen);
  });
  EXPECT_FALSE(kinds_of(events, root() / "new").empty());
}

TEST_F(RealWatcher, DeletedFolderReportsItsFilesAndItself) {
  write_file(root() / "sub" / "a.mp4", "a");
  write_file(root() / "sub" / "b.mp4", "b");
  auto w = start();
  // remove_all deletes the contents before the folder, so the files' events are queued ahead of
  // the folder's own.
  stdfs::remove_all(root() / "sub");
  auto events = until(w.events, has(root() / "sub", FsChangeKind::Removed));
  // Exactly one Removed per file: the end of the folder must not report its files a second time.
  EXPECT_EQ(kinds_of(events, root() / "sub" / "a.mp4"),
            std::vector<FsChangeKind>{FsChangeKind::Removed});
  EXPECT_EQ(kinds_of(events, root() / "sub" / "b.mp4"),
            std::vector<FsChangeKind>{FsChangeKind::Removed});
}

TEST_F(RealWatcher, SkippedFoldersGetNoWatch) {
  auto w = start();
  // The folder's own appearance is still reported, because that event comes from the watch on the
  // root.
  stdfs::create_directories(root() / ".trash");
  until(w.events, has(root() / ".trash", FsChangeKind::Appeared));
  write_file(root() / ".trash" / "x.mp4", "x");
  // One queue for all watches: once the later write is seen, the earlier would have been.
  write_file(root() / "sentinel.mp4", "s");
  auto events = until(w.events, has(root() / "sentinel.mp4", FsChangeKind::Appeared));
  EXPECT_TRUE(kinds_of(events, root() / ".trash" / "x.mp4").empty());

  // Renamed to an ordinary name it gets its watch; an ordinary folder renamed to a
  // skipped name loses its own.
  stdfs::create_directories(root() / "keep");
  until(w.events, has(root() / "keep", FsChangeKind::Appeared));
  // This rename comes before the other one, so once ".keep" has been reported the watcher has
  // dealt with "shown" as well, and y.mp4 below meets a working watch.
  stdfs::rename(root() / ".trash", root() / "shown");
  stdfs::rename(root() / "keep", root() / ".keep");
  until(w.events, has(root() / ".keep", FsChangeKind::Appeared));
  // Written before y.mp4, which serves as the sentinel here: an event for k.mp4 would have to come
  // first.
  write_file(root() / ".keep" / "k.mp4", "k");
  write_file(root() / "shown" / "y.mp4", "y");
  events = until(w.events, has(root() / "shown" / "y.mp4", FsChangeKind::Appeared));
  EXPECT_TRUE(kinds_of(events, root() / ".keep" / "k.mp4").empty());
}

TEST_F(RealWatcher, RemovedRootIsReportedAndItsEndWarned) {
  // Set up before the watcher so that the warning from the notifier's thread is captured.
  LogCapture logs;
  auto w = start();
  stdfs::remove_all(root());
  // The event and the warning are separate: the event tells the pipeline of the removal, the log
  // says that no further events will come.
  until(w.events, has(root(), FsChangeKind::Removed));
  const std::string expected =
      "warning ferrun_core::watch::notify_backend: folder watcher error err=\"change "
      "notifications for " +
      root().string() +
      " ended (the folder was removed, moved or unmounted); only listings cover it now\"";
  EXPECT_TRUE(wait_for_log(logs, expected));
}

TEST_F(RealWatcher, DroppingTheWatcherClosesItsChannel) {
  auto w = start();
  write_file(root() / "a.mp4", "a");
  // An event has come through, so the watcher is known to be at work when it is destroyed.
  until(w.events, has(root() / "a.mp4", FsChangeKind::Appeared));
  { auto gone = std::move(w.watcher); }
  // Takes out what was still queued, so that the check below looks at an empty channel.
  drain(w.events);
  // Checked without waiting: the sending end must be gone by the time the watcher's destructor has
  // returned.
  EXPECT_TRUE(w.events.is_closed());
}

TEST_F(RealWatcher, FolderThatCannotBeWatchedIsAnError) {
  auto missing = folder_watcher_create(tmp_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "folder watcher error: cannot watch " +
                                           (tmp_ / "missing").string() +
                                           ": No such file or directory (os error 2)");

  // The watch limit is machine-wide, so it is reached here by a stand-in that refuses
  // one subfolder as the kernel would.
  stdfs::create_directories(root() / "a" / "b");
  // At creation one refused subfolder fails the whole watcher, though the root and "a" could be
  // watched. The caller then knows that the tree is not fully covered.
  WatcherOptions refuse_b;
  refuse_b.add_watch = [&](int fd, const stdfs::path& dir, std::uint32_t mask) {
    if (dir == root() / "a" / "b") {
      // The failure is passed on as the system call does it: -1 as the result, the reason in
      // errno.
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, dir.c_str(), mask);
  };
  auto refused = folder_watcher_create(root(), refuse_b);
  ASSERT_FALSE(refused);
  // The message names the refused subfolder and not the root, and ENOSPC gets its own words, since
  // the system's usual text for it speaks of disk space.
  EXPECT_EQ(refused.error().message(), "folder watcher error: cannot watch " +
                                           (root() / "a" / "b").string() +
                                           ": the system's limit of inotify watches is reached "
                                           "(fs.inotify.max_user_watches)");
}

TEST_F(RealWatcher, RootThatTheSystemWouldReadOtherwiseIsRefused) {
  struct Case {
    stdfs::path root;
    std::string shown;
  };
  // Past the NUL the system sees the library folder itself, below which each watch would
  // find the same folders again without end.
  const std::string with_nul = root().string() + std::string("\0/etc", 5);
  const std::vector<Case> cases = {
      {with_nul, root().string() + "\\0/etc"},
      {"lib", "lib"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto refused = folder_watcher_create(c.root);
    ASSERT_FALSE(refused);
    // The message shows the NUL as a backslash and a zero, so the part of the path behind it can
    // still be read.
    EXPECT_EQ(refused.error().message(), "folder watcher error: cannot watch " + c.shown +
                                             ": the path is not absolute or holds a NUL");
  }
}

TEST_F(RealWatcher, WatchesEndAtTheDepthBound) {
  stdfs::path deepest = root();
  // Three levels deeper than the bound, so a walk that went too far would show in the counts.
  for (std::size_t i = 0; i < kMaxFolderDepth + 3; ++i) deepest /= "d";
  stdfs::create_directories(deepest);
  std::mutex mutex;
  std::size_t deepest_watched = 0;
  std::size_t watches = 0;
  const stdfs::path top = root();
  WatcherOptions counting;
  counting.add_watch = [&](int fd, const stdfs::path& dir, std::uint32_t mask) {
    // The function also runs when the watcher handles new folders on its own thread, while the
    // test reads the counters.
    std::lock_guard lock(mutex);
    ++watches;
    // Depth is the number of path parts below the root: 0 for the root itself, 2 for root/d/d.
    const auto depth = static_cast<std::size_t>(std::distance(dir.begin(), dir.end())) -
                       static_cast<std::size_t>(std::distance(top.begin(), top.end()));
    deepest_watched = std::max(deepest_watched, depth);
    return ::inotify_add_watch(fd, dir.c_str(), mask);
  };
  auto w = start(counting);
  {
    std::lock_guard lock(mutex);
    // The chain has one folder per level, so the depths 0 to kMaxFolderDepth make kMaxFolderDepth
    // + 1 watches.
    EXPECT_EQ(watches, kMaxFolderDepth + 1);
    EXPECT_EQ(deepest_watched, kMaxFolderDepth);
  }
  // A folder made at the bound gets no watch either.
  stdfs::path at_bound = root();
  for (std::size_t i = 0; i < kMaxFolderDepth; ++i) at_bound /= "d";
  // "new" lies at depth kMaxFolderDepth + 1. Its appearance is still reported, by the watch on its
  // parent.
  stdfs::create_directories(at_bound / "new");
  until(w.events, has(at_bound / "new", FsChangeKind::Appeared));
  // Declared after w, so the lock is released before the watcher is destroyed.
  std::lock_guard lock(mutex);
  EXPECT_EQ(deepest_watched, kMaxFolderDepth);
}

TEST_F(RealWatcher, SubfolderRefusedLaterIsReportedNotHidden) {
  LogCapture logs;
  WatcherOptions refuse_new;
  // Refuses by name alone. The folder does not exist when the watcher starts, so creation succeeds
  // and the refusal falls into the running watcher.
  refuse_new.add_watch = [&](int fd, const stdfs::path& dir, std::uint32_t mask) {
    if (dir.filename() == "new") {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, dir.c_str(), mask);
  };
  auto w = start(refuse_new);
  stdfs::create_directories(root() / "new");
  // The folder is reported even though its watch failed, as the event comes from the root's watch.
  until(w.events, has(root() / "new", FsChangeKind::Appeared));
  const std::string expected =
      "warning ferrun_core::watch::notify_backend: folder watcher error err=\"cannot watch " +
      (root() / "new").string() +
      ": the system's limit of inotify watches is reached (fs.inotify.max_user_watches)\"";
  // Unlike a refusal at creation, this one has no caller to return an error to, so it has to
  // appear in the log.
  EXPECT_TRUE(wait_for_log(logs, expected));
}

}  // namespace
}  // namespace ferrun_core::watch::watcher_test
