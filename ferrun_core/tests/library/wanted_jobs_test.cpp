// Committing wanted jobs: each job whose file is still known is recorded in flight and kept,
// in order, with its file's path; the requests made from the committed jobs carry all of it.
#include "ferrun_core/library/wanted_jobs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ferrun_core/testing/state_fixture.hpp"

namespace ferrun_core::library::wanted_jobs_test {
namespace {

using namespace fixture;

// The job of the `at`-th file of a folder: a thumbnail with its geometry every third one,
// a probe otherwise, each with its own size, time and priority.
WantedJob job_for(const std::string& name, int at) {
  const bool thumb = at % 3 == 2;
  JobPayload payload = ProbeParams{};
  std::optional<StereoGeometry> geometry;
  if (thumb) {
    payload = ThumbParams{.stereo = {}, .video = {}, .duration_sec = 30.0 + at, .width = 640};
    geometry = StereoGeometry{Projection::Flat, StereoLayout::SbsHalf};
  }
  return WantedJob{.key = FileKey{"/v", name},
                   .payload = PayloadBox(std::move(payload)),
                   .item_id = iid(static_cast<char>('a' + at)),
                   .part_id = pid(static_cast<char>('a' + at)),
                   .size = 100U + static_cast<std::uint64_t>(at),
                   .mtime_ms = 7 + at,
                   .geometry = geometry,
                   .priority = static_cast<std::uint8_t>(at % 4)};
}

TEST(WantedJobsCommit, KeepsTheJobsOfKnownFilesInOrderWithTheirPaths) {
  // One letter per wanted job: 'k' its file is known, '-' it is gone by the commit.
  const std::vector<std::string> cases{"kkkk", "-kkk", "k-kk", "kkk-", "-k-k-", "----", "", "k"};
  for (const std::string& pattern : cases) {
    SCOPED_TRACE(pattern);
    LibraryState state = test_state();
    WantedJobs wanted;
    std::vector<std::string> known;
    for (std::size_t at = 0; at < pattern.size(); ++at) {
      const std::string name = "f" + std::to_string(at) + ".mkv";
      if (pattern[at] == 'k') {
        put_file(state, file_entry("/v", name, 1, 1));
        known.push_back(name);
      }
      wanted.push_back(job_for(name, static_cast<int>(at)));
    }
    std::vector<JobRequest> expected;
    for (std::size_t at = 0; at < pattern.size(); ++at) {
      if (pattern[at] != 'k') continue;
      JobRequest request = wanted_job_request(wanted[at]);
      request.path = "/v/f" + std::to_string(at) + ".mkv";
      expected.push_back(std::move(request));
    }

    WantedJobs committed = wanted_jobs_commit(state, std::move(wanted));

    ASSERT_EQ(committed.size(), known.size());
    for (std::size_t i = 0; i < known.size(); ++i) {
      EXPECT_EQ(std::string(committed[i].key.name.view()), known[i]);
      EXPECT_EQ(committed[i].path, "/v/" + known[i]);
      EXPECT_EQ(in_flight_stages(state, {"/v", known[i]}),
                (std::set<PipelineStage>{committed[i].payload.stage()}));
      EXPECT_EQ(state.files.at(FileKey{"/v", known[i]})
                    .in_flight.at(committed[i].payload.stage())
                    .geometry,
                committed[i].geometry);
    }
    EXPECT_EQ(wanted_jobs_requests(committed), expected);
    // Taken apart as the queue takes them, the requests are the same.
    std::vector<JobRequest> handed;
    for (WantedJob& job : committed) handed.push_back(wanted_job_request(std::move(job)));
    EXPECT_EQ(handed, expected);
  }
}

TEST(WantedJobsCommit, RequestsCarryEveryFieldOfTheJob) {
  LibraryState state = test_state();
  put_file(state, file_entry("/v", "f2.mkv", 1, 1));
  WantedJobs wanted;
  wanted.push_back(job_for("f2.mkv", 2));
  WantedJobs committed = wanted_jobs_commit(state, std::move(wanted));
  ASSERT_EQ(committed.size(), 1u);
  const JobRequest request = wanted_job_request(std::move(committed[0]));
  EXPECT_EQ(request.path, std::filesystem::path("/v/f2.mkv"));
  EXPECT_EQ(request.file_name, "f2.mkv");
  EXPECT_EQ(request.item_id, iid('c'));
  EXPECT_EQ(request.part_id, pid('c'));
  EXPECT_EQ(request.size, 102u);
  EXPECT_EQ(request.mtime_ms, 9);
  EXPECT_EQ(request.priority, 2);
  EXPECT_EQ(request.geometry, (StereoGeometry{Projection::Flat, StereoLayout::SbsHalf}));
  const auto* thumb = std::get_if<ThumbParams>(&request.payload);
  ASSERT_NE(thumb, nullptr);
  EXPECT_EQ(thumb->width, 640u);
  EXPECT_EQ(thumb->duration_sec, 32.0);
}

}  // namespace
}  // namespace ferrun_core::library::wanted_jobs_test
