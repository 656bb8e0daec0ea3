// race check: it starts threads.
// What taking job results costs the library at scale: over libraries of several sizes, a
// stub prober answers every job the library asks for in batches, and the folder listings
// the library makes for sidecar subtitles are counted through its listing function. The
// walk already told it every folder's sidecars, so no result costs a listing; a folder the
// watcher reports a subtitle change in is listed once, however large the library; and a
// refresh looks only at the folders its observations and the jobs it asked for lie in.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ferrun_core/library/handle.hpp"
#include "ferrun_core/testing/manual_clock.hpp"
#include "ferrun_core/testing/state_fixture.hpp"

namespace ferrun_core::library::intake_scale_test {
namespace {

using Obs = LibraryObservation;

constexpr int kFilesPerFolder = 10;
// The library sizes. Under ThreadSanitizer what is checked is the threads, and from 5,000
// files on a build takes as many as it ever does; the largest size, which only shows the
// cost staying flat, is left to the other builds (it took the race check minutes).
#ifdef __SANITIZE_THREAD__
constexpr int kSizes[] = {1'000, 5'000};
#else
constexpr int kSizes[] = {1'000, 5'000, 20'000};
#endif
constexpr std::size_t kResultsPerBatch = 500;

// The folders' entry names as the fake file system holds them, with a count of listings.
struct FakeFolders {
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> names;
  std::atomic<int> listings{0};

  FolderNames lister() {
    return [this](const std::filesystem::path& folder) {
      ++listings;
      std::lock_guard lock(mutex);
      const auto it = names.find(folder.string());
      return it == names.end() ? std::vector<std::string>{} : it->second;
    };
  }
};

std::string folder_of(int f) {
  return fmt::format("/lib/Folder {:04d}", f);
}
std::string clip_of(int i) {
  return fmt::format("Clip {:05d}.mp4", i);
}

probe::ProbeResult probe_answer() {
  probe::ProbeResult p;
  p.format_name = "mov,mp4,m4a,3gp,3g2,mj2";
  p.duration_sec = 600;
  p.video = probe::VideoInfo{};
  p.video->codec = "h264";
  p.video->codec_tag = "avc1";
  p.video->width = 1920;
  p.video->height = 1080;
  p.video->fps_num = 30;
  p.video->fps_den = 1;
  probe::AudioInfo a;
  a.codec = "aac";
  a.channels = 2;
  p.audio.push_back(std::move(a));
  return p;
}

// The stub prober: the answer each job would bring back.
Obs answer(const JobRequest& request) {
  const PipelineStage stage = job_request_stage(request);
  JobResult result = JobResult::Failed{"not a stage this library asks for"};
  if (stage == PipelineStage::Probe) {
    result = JobResult::Probe{probe_answer()};
  } else if (stage == PipelineStage::Plan) {
    PatchPlan plan;
    plan.kind = PlanKind::None;
    plan.reason = PlanReason::NoPatchNeeded;
    result = JobResult::Plan{std::make_shared<const PatchPlan>(std::move(plan))};
  }
  return Obs::JobFinished{request.part_id,  stage,           std::move(result), request.size,
                          request.mtime_ms, request.geometry};
}

// The subtitle addresses of the part made from the file, if the snapshot lists it.
std::optional<std::size_t> subtitles_of(const LibrarySnapshot& snapshot, const std::string& name) {
  for (const auto& item : snapshot.items) {
    for (const auto& part : item.parts) {
      if (part.file_name == name) return part.subtitles.size();
    }
  }
  return std::nullopt;
}

struct Library {
  FakeFolders folders;
  std::shared_ptr<LibraryHandle> handle;
  std::vector<JobRequest> asked;  // what the library asked for and nobody answered yet
  int refreshes = 0;
  int results = 0;
  std::size_t looked_at = 0;  // folders the last refresh looked at
  // The most folders a refresh looked at beyond those its results lay in and those the
  // refresh before asked jobs in.
  std::ptrdiff_t most_beyond = 0;
  std::set<std::string> last_asked_in;  // folders of the jobs the last refresh asked for

  explicit Library(int files) {
    LibraryPolicy policy = fixture::test_policy();
    policy.settle_ms = 0;
    policy.thumbnails = false;
    policy.detect_vr_content = false;
    policy.hide_short_clips_under_sec = 0;
    handle = library_handle_new(library_state_new(policy, 1),
                                std::make_shared<ferrun_core::testing::ManualClock>(), nullptr,
                                folders.lister());
    // The walk: every folder with the subtitle names it holds (one in every seventh), then
    // every file, in one batch as the pipeline hands a listing over.
    const int folder_count = files / kFilesPerFolder;
    Obs::SidecarsListed sidecars;
    for (int f = 0; f < folder_count; ++f) {
      std::vector<std::string> names;
      for (int n = 0; n < kFilesPerFolder; ++n) names.push_back(clip_of(f * kFilesPerFolder + n));
      if (f % 7 == 0)
        names.push_back("Clip " + fmt::format("{:05d}", f * kFilesPerFolder) + ".en.srt");
      folders.names[folder_of(f)] = names;
      sidecars.folders.emplace_back(folder_of(f), std::move(names));
    }
    std::vector<Obs> walk{Obs(std::move(sidecars))};
    for (int i = 0; i < files; ++i) {
      const std::string dir = folder_of(i / kFilesPerFolder);
      walk.emplace_back(Obs::FileSeen{FileRecord{.created_ms = 1'000,
                                                 .dir = dir,
                                                 .name = clip_of(i),
                                                 .path = std::filesystem::path(dir) / clip_of(i),
                                                 .size = 1'000'000,
                                                 .mtime_ms = 5'000,
                                                 .hidden = false,
                                                 .origin = ListingOrigin::NewFolder}});
    }
    take(std::move(walk));
    std::vector<Obs> settled;
    for (int i = 0; i < files; ++i) {
      settled.emplace_back(Obs::FileChecked{
          true, 1'000'000, 5'000, FileKey{folder_of(i / kFilesPerFolder), clip_of(i)}, true});
    }
    take(std::move(settled));
  }

  void take(std::vector<Obs> batch) {
    ObserveResult outcome = library_observe_batch(*handle, std::move(batch));
    ASSERT_TRUE(outcome.has_value());
    ++refreshes;
    looked_at = outcome->folders_looked_at;
    last_asked_in.clear();
    for (const WantedJob& job : outcome->jobs) {
      asked.push_back(wanted_job_request(job));
      last_asked_in.insert(asked.back().path.parent_path());
    }
  }

  // Answers what was asked, a batch at a time, until the library asks for nothing more.
  void answer_everything() {
    while (!asked.empty()) {
      std::vector<JobRequest> now = std::exchange(asked, {});
      for (std::size_t at = 0; at < now.size(); at += kResultsPerBatch) {
        std::vector<Obs> batch;
        std::set<std::string> involved = last_asked_in;
        for (std::size_t i = at; i < std::min(now.size(), at + kResultsPerBatch); ++i) {
          involved.insert(now[i].path.parent_path());
          batch.push_back(answer(now[i]));
          ++results;
        }
        take(std::move(batch));
        most_beyond = std::max(most_beyond, static_cast<std::ptrdiff_t>(looked_at) -
                                                static_cast<std::ptrdiff_t>(involved.size()));
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
};

TEST(IntakeScale, ResultsCostNoFolderListingsAndAChangedFolderOne) {
  for (const int files : kSizes) {
    SCOPED_TRACE(::testing::Message() << files << " files");
    Library lib(files);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // The first build took every folder's sidecars from the walk.
    EXPECT_EQ(lib.folders.listings.load(), 0);

    lib.answer_everything();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Every file was probed and planned: two results each, all absorbed without a listing,
    // and no refresh looked at a folder nothing it took or asked for lay in.
    EXPECT_EQ(lib.results, 2 * files);
    EXPECT_EQ(lib.folders.listings.load(), 0);
    EXPECT_LE(lib.most_beyond, 0);
    const SharedSnapshot snapshot = library_snapshot_current(*lib.handle);
    std::size_t ready = 0;
    for (const auto& item : snapshot->items) ready += item.state == ItemState::Ready ? 1 : 0;
    EXPECT_EQ(ready, static_cast<std::size_t>(files));
    // The walk's subtitle is the part's.
    EXPECT_EQ(subtitles_of(*snapshot, clip_of(0)), 1u);
    EXPECT_EQ(subtitles_of(*snapshot, clip_of(kFilesPerFolder)), 0u);

    // The watcher reports a new subtitle in three folders: those alone are listed, once.
    {
      std::lock_guard lock(lib.folders.mutex);
      lib.folders.names[folder_of(1)].push_back(fmt::format("Clip {:05d}.srt", kFilesPerFolder));
    }
    std::vector<Obs> changed{Obs::SidecarsChanged{folder_of(1)}, Obs::SidecarsChanged{folder_of(2)},
                             Obs::SidecarsChanged{folder_of(3)}};
    lib.take(std::move(changed));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(lib.folders.listings.load(), 3);
    EXPECT_EQ(subtitles_of(*library_snapshot_current(*lib.handle), clip_of(kFilesPerFolder)), 1u);

    // A later walk that finds the same sidecars costs no rebuild and no listing.
    Obs::SidecarsListed again;
    for (int f = 0; f < files / kFilesPerFolder; ++f) {
      again.folders.emplace_back(folder_of(f), lib.folders.names[folder_of(f)]);
    }
    const std::uint64_t revision = library_snapshot_current(*lib.handle)->revision;
    std::vector<Obs> walk{Obs(std::move(again))};
    lib.take(std::move(walk));
    EXPECT_EQ(library_snapshot_current(*lib.handle)->revision, revision);
    EXPECT_EQ(lib.folders.listings.load(), 3);
  }
}

FileRecord record_of(int i, std::uint64_t size) {
  const std::string dir = folder_of(i / kFilesPerFolder);
  return FileRecord{.created_ms = 1'000,
                    .dir = dir,
                    .name = clip_of(i),
                    .path = std::filesystem::path(dir) / clip_of(i),
                    .size = size,
                    .mtime_ms = 5'000,
                    .hidden = false,
                    .origin = ListingOrigin::KnownFolder};
}

TEST(IntakeScale, ARefreshLooksAtTheFoldersItsChangesLieInAlone) {
  for (const int files : kSizes) {
    SCOPED_TRACE(::testing::Message() << files << " files");
    Library lib(files);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    lib.answer_everything();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(lib.asked.empty());

    // One file changes in each of three folders: it settles, is probed and planned again.
    const std::vector<int> changed{3 * kFilesPerFolder, 40 * kFilesPerFolder + 2,
                                   (files / kFilesPerFolder - 1) * kFilesPerFolder + 9};
    std::vector<Obs> seen;
    std::vector<Obs> checked;
    for (const int i : changed) {
      seen.emplace_back(Obs::FileSeen{record_of(i, 2'000'000)});
      checked.emplace_back(Obs::FileChecked{
          true, 2'000'000, 5'000, FileKey{folder_of(i / kFilesPerFolder), clip_of(i)}, true});
    }
    lib.take(std::move(seen));
    EXPECT_EQ(lib.looked_at, changed.size());
    lib.take(std::move(checked));
    EXPECT_EQ(lib.looked_at, changed.size());
    EXPECT_EQ(lib.asked.size(), 2 * changed.size());  // a probe and a plan each
    const int before = lib.results;
    lib.answer_everything();
    EXPECT_EQ(lib.results - before, static_cast<int>(2 * changed.size()));
    EXPECT_EQ(lib.looked_at, changed.size());
    EXPECT_EQ(lib.folders.listings.load(), 0);
    std::size_t ready = 0;
    for (const auto& item : library_snapshot_current(*lib.handle)->items) {
      ready += item.state == ItemState::Ready ? 1 : 0;
    }
    EXPECT_EQ(ready, static_cast<std::size_t>(files));
  }
}

// A folder whose videos all went is not remembered with the subtitles it had: when it
// comes back holding others, they are read again.
TEST(IntakeScale, AFolderWithNoVideoLeftIsListedAgainWhenOneComesBack) {
  Library lib(1'000);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const int folder = 4;  // no subtitle in the walk
  std::vector<Obs> gone;
  for (int n = 0; n < kFilesPerFolder; ++n) {
    gone.emplace_back(
        Obs::FileGone{FileKey{folder_of(folder), clip_of(folder * kFilesPerFolder + n)}});
  }
  lib.take(std::move(gone));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_EQ(subtitles_of(*library_snapshot_current(*lib.handle), clip_of(folder * kFilesPerFolder)),
            std::nullopt);

  // The folder is made again with a video and its subtitle; only the video is reported.
  const int clip = folder * kFilesPerFolder;
  {
    std::lock_guard lock(lib.folders.mutex);
    lib.folders.names[folder_of(folder)] = {clip_of(clip), fmt::format("Clip {:05d}.srt", clip)};
  }
  std::vector<Obs> back{Obs::FileSeen{record_of(clip, 1'000'000)}};
  lib.take(std::move(back));
  std::vector<Obs> settled{
      Obs::FileChecked{true, 1'000'000, 5'000, FileKey{folder_of(folder), clip_of(clip)}, true}};
  lib.take(std::move(settled));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_EQ(subtitles_of(*library_snapshot_current(*lib.handle), clip_of(clip)), 1u);
  EXPECT_EQ(lib.folders.listings.load(), 1);
}

}  // namespace
}  // namespace ferrun_core::library::intake_scale_test
