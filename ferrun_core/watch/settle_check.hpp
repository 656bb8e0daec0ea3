// The settle check: every second, the files the library still holds as settling are
// looked at again, so that a file becomes ready only once it has kept its size and time
// for the settle time and opens for reading.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/library/observation.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_core/watch/pipeline.hpp"

namespace ferrun_core::watch {

// Runs until `shutdown` is set; the runtime starts it once, beside the pipeline.
boost::asio::awaitable<void> settle_check_run(std::chrono::milliseconds interval,
                                              std::shared_ptr<PipelineLibrary> library,
                                              std::shared_ptr<const fs::FileSystem> file_system,
                                              sync::BlockingExecutor pool,
                                              sync::ShutdownSignal shutdown);

// The blocking part: one check per row that can be decided now. Openability is tested
// only for rows whose settle time has passed; a file whose folder cannot be read either
// is skipped this time (its drive may be away).
std::vector<library::LibraryObservation> settling_files_check(const fs::FileSystem& fs,
                                                              std::span<const SettlingRow> rows);

}  // namespace ferrun_core::watch
