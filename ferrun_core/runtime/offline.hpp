// The offline library build: the library of some folders made once, without a server,
// watcher or job system. The folders are walked, every file counts as settled at once,
// each file's plan and probe run once through a small pool of concurrent jobs, and the
// state's snapshot is handed back; nothing is read from or written to the state files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ferrun_core/clock.hpp"
#include "ferrun_core/error.hpp"
#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/library/build.hpp"
#include "ferrun_core/library/observation.hpp"
#include "ferrun_core/library/records.hpp"
#include "ferrun_core/probe/records.hpp"

namespace ferrun_core::runtime {

namespace asio = boost::asio;

inline constexpr std::string_view kOfflineProbeFailed = "ffprobe could not read the file";
inline constexpr std::string_view kOfflinePlanFailed = "the file could not be read";

// Runs ffprobe on one file and parses its report.
using OfflineProbe = std::function<asio::awaitable<std::expected<probe::ProbeResult, CoreError>>(
    std::filesystem::path)>;

// Told, one call at a time, how many of the jobs have ended so far and how many there are.
using OfflineProgress = std::function<void(std::size_t done, std::size_t total)>;

struct OfflineContext {
  std::shared_ptr<const fs::FileSystem> fs;
  std::vector<std::filesystem::path> folders;
  OfflineProbe probe;
  std::shared_ptr<const Clock> clock;
  std::uint64_t jobs = 1;  // the most jobs running at once; 0 counts as 1
  library::LibraryPolicy policy;
  library::FolderNames folder_names =
      library::folder_entry_names;  // where sidecar subtitles are looked for
  OfflineProgress progress{};       // optional
};

// Never fails: a folder that cannot be read is left out, and a failed job is recorded on
// its file.
asio::awaitable<library::SharedSnapshot> offline_library_build(OfflineContext context);

// Stores the readings, applies one listing observation per file and refreshes; returns
// the jobs the refresh asks for.
std::vector<library::JobRequest> offline_apply_listing(library::LibraryState& state,
                                                       std::span<const library::FileRecord> files,
                                                       std::int64_t now_ms,
                                                       std::int64_t now_mono_ms,
                                                       const library::FolderNames& folder_names);
std::vector<library::JobRequest> offline_apply_observations(
    library::LibraryState& state, std::span<const library::LibraryObservation> observations,
    std::int64_t now_ms, std::int64_t now_mono_ms, const library::FolderNames& folder_names);

// The plan of the request's file with the server's bounds, or the failure text.
library::JobResult offline_plan_job(const fs::FileSystem& fs, const library::JobRequest& request);

// The request's outcome as a job-finished observation; never fails. A plan is made on
// the calling thread; a probe awaits ffprobe.
asio::awaitable<library::LibraryObservation> offline_run_job(
    library::JobRequest request, std::shared_ptr<const fs::FileSystem> fs, OfflineProbe probe);

using OfflineJob = std::function<asio::awaitable<library::LibraryObservation>()>;

// Runs the jobs with at most `limit` (at least 1) at once, in list order; the results
// come back by position, whatever order they finished in. A job that threw leaves its
// slot empty. `progress`, when given, hears of every job that ended, thrown or not.
asio::awaitable<std::vector<std::optional<library::LibraryObservation>>> offline_job_pool(
    std::vector<OfflineJob> jobs, std::uint64_t limit, OfflineProgress progress = {});

}  // namespace ferrun_core::runtime
