// The settle check task and its file checks.
#include "ferrun_core/watch/settle_check.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ferrun_core/sync/strand.hpp"
#include "ferrun_core/sync/until_stopped.hpp"
#include "ferrun_core/watch/interval_ticks.hpp"

namespace ferrun_core::watch {

namespace asio = boost::asio;
using Obs = library::LibraryObservation;

// Works through the rows in order and gives each at most one FileChecked, so the batch can be
// shorter than the rows. A row with no observation is simply left undecided by this pass.
// settle_check_loop runs this on the blocking pool and hands the result to
// pipeline_listing_deliver.
std::vector<library::LibraryObservation> settling_files_check(const fs::FileSystem& fs,
                                                              std::span<const SettlingRow> rows) {
  std::vector<library::LibraryObservation> out;
  out.reserve(rows.size());  // a whole library may settle at once
  auto absent = [&](const SettlingRow& row) {
    out.emplace_back(Obs::FileChecked{.present = false,
                                      .size = 0,
                                      .mtime_ms = 0,
                                      .key = library::FileKey{row.dir, row.name},
                                      .readable = false});
  };
  for (const auto& row : rows) {
    auto meta = fs.file_meta(row.path);
    if (meta) {
      // Something that exists under the name but is no regular file, such as a folder put in its
      // place, counts as the file being absent.
      if (meta->kind != fs::FileKind::File) {
        absent(row);
        continue;
      }
      // A row that is not due is never opened, so false here means either not tested yet or not
      // openable.
      const bool readable = row.due && fs.check_regular_file(row.path).has_value();
      out.emplace_back(Obs::FileChecked{.present = true,
                                        .size = meta->size,
                                        .mtime_ms = meta->modified_ms,
                                        .key = library::FileKey{row.dir, row.name},
                                        .readable = readable});
      continue;
    }
    // Only NotFound can mean the file is gone. Any other error, such as a refused permission,
    // leaves the row undecided.
    if (meta.error().kind() != IoKind::NotFound) continue;
    const auto parent = row.path.parent_path();
    // The folder must still answer before a missing file counts as absent: with /media/a readable,
    // a missing /media/a/x.mkv is reported, but with /media/a gone too nothing is. A bare name has
    // an empty parent and a root path is its own parent, so neither has a folder to ask.
    if (parent.empty() || parent == row.path || !fs.file_meta(parent)) continue;
    absent(row);
  }
  return out;
}

namespace {

asio::awaitable<void> settle_check_loop(std::chrono::milliseconds interval,
                                        std::shared_ptr<PipelineLibrary> library,
                                        std::shared_ptr<const fs::FileSystem> file_system,
                                        sync::BlockingExecutor pool,
                                        sync::ShutdownSignal shutdown) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  IntervalTicks ticks(IntervalTicks::Clock::now(), interval);
  for (;;) {
    timer.expires_at(ticks.next());
    // The loop looks at the shutdown only in this wait, so a check already under way is finished
    // and delivered first.
    if (!co_await sync::until_stopped(shutdown, timer.async_wait(asio::use_awaitable))) co_return;
    if (!ticks.take(IntervalTicks::Clock::now())) continue;

    auto read_rows = [library] { return library->settling_rows(); };
    auto rows = co_await pipeline_run_blocking(pool, read_rows);
    if (!rows || rows->empty()) continue;
    std::optional<std::vector<library::LibraryObservation>> checked;
    {
      // The rows go before the library takes the batch: with a whole library settling at
      // once they are as large as the batch itself.
      auto shared_rows = std::make_shared<std::vector<SettlingRow>>(std::move(*rows));
      rows.reset();
      // The lambda shares the rows through a pointer, so copying it does not copy them. Leaving
      // this block lets go of both before the delivery below.
      auto check = [file_system, shared_rows] {
        return settling_files_check(*file_system, *shared_rows);
      };
      checked = co_await pipeline_run_blocking(pool, check);
    }
    if (!checked) continue;
    // Awaited before the next tick is waited for, so two batches of this loop never overlap.
    co_await pipeline_listing_deliver(std::move(*checked), library, pool);
  }
}

}  // namespace

asio::awaitable<void> settle_check_run(std::chrono::milliseconds interval,
                                       std::shared_ptr<PipelineLibrary> library,
                                       std::shared_ptr<const fs::FileSystem> file_system,
                                       sync::BlockingExecutor pool, sync::ShutdownSignal shutdown) {
  co_await sync::run_on_own_strand(settle_check_loop(
      interval, std::move(library), std::move(file_system), std::move(pool), std::move(shutdown)));
}

}  // namespace ferrun_core::watch
