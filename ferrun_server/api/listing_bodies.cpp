// The listing's builder: one task on a strand of the blocking pool, woken by a new
// snapshot or by the first ask of a form, building synchronously there.
#include "ferrun_server/api/listing_bodies.hpp"

#include <array>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "ferrun_core/log.hpp"
#include "ferrun_core/sync/until_stopped.hpp"
#include "ferrun_core/sync/wake_flag.hpp"
#include "ferrun_core/sync/waker.hpp"
#include "ferrun_core/sync/watch_channel.hpp"
#include "ferrun_server/api/piece_runs.hpp"

namespace ferrun_server::api {

namespace asio = boost::asio;
namespace library = ferrun_core::library;
namespace sync = ferrun_core::sync;

namespace {

constexpr std::string_view kLibraryListingLog = "ferrun_server::api::library";
constexpr std::size_t kForms = 2;

std::size_t slot(ListingForm form) {
  return form == ListingForm::Gzip ? 1 : 0;
}

}  // namespace

struct ListingBodies::Core {
  explicit Core(std::chrono::milliseconds kept) : kept_built(kept) {}

  const std::chrono::steady_clock::duration kept_built;
  std::mutex mutex;
  // Guarded by mutex.
  bool started = false;
  bool stopped = false;
  std::array<bool, kForms> wanted{};  // asked for since the form was last taken to build
  std::array<std::optional<std::chrono::steady_clock::time_point>, kForms> last_asked{};
  std::array<library::SharedSnapshot, kForms> made_from{};  // of the last build, good or not
  std::array<SharedListing, kForms> newest{};
  std::array<std::optional<ListingFailure>, kForms> failed{};  // of the last build
  std::array<std::uint64_t, kForms> builds{};
  std::uint64_t published = 0;  // the newest revision the library has published
  sync::WaiterList waiters;     // requests that found no body of their form
  // The builder's alone: the runs of the last bodies, most of which the next ones share.
  GzipRunCache gzip_runs;
  PieceRunTable<SharedBytes> identity_runs;

  sync::WakeFlag asked;       // a form is wanted that the builder may not have seen
  sync::ShutdownSignal stop;  // the owner is gone, or the server stops
  sync::ShutdownSignal::Subscription server_stop;
};

namespace {

using Core = ListingBodies::Core;

std::expected<ListingBody, ListingFailure> make_body(const library::BodyResult& json,
                                                     ListingForm form, Core& core) {
  if (!json) {
    ferrun_core::log::warn(kLibraryListingLog, "the library body could not be written",
                           {{"error", json.error().message()}});
    return std::unexpected(ListingFailure::Unwritten);
  }
  try {
    if (form == ListingForm::Identity) {
      // In runs: an item's text is a small piece, and a socket takes at most 64 buffers
      // per write.
      return joined_runs(*json, core.identity_runs);
    }
    auto zipped = core.gzip_runs.gzip(*json);
    if (!zipped) {
      ferrun_core::log::warn(kLibraryListingLog, "the library could not be compressed",
                             {{"error", zipped.error().text()}});
      return std::unexpected(ListingFailure::Uncompressed);
    }
    return std::make_shared<const std::string>(std::move(*zipped));
  } catch (const std::exception& e) {
    ferrun_core::log::warn(kLibraryListingLog, "the library body could not be written",
                           {{"error", e.what()}});
    return std::unexpected(ListingFailure::Unwritten);
  }
}

// Builds every wanted form that the newest snapshot lacks, then looks again: the forms of
// one snapshot are all made before a newer one is taken, so a slow form is not starved by
// a fast stream of revisions.
void build_newest(Core& core, sync::WatchReceiver<library::SharedSnapshot>& snapshots) {
  for (;;) {
    const library::SharedSnapshot snapshot = snapshots.borrow_and_update();
    std::array<bool, kForms> due{};
    bool any = false;
    {
      std::lock_guard lock(core.mutex);
      const auto now = std::chrono::steady_clock::now();
      for (std::size_t f = 0; f < kForms; ++f) {
        const bool lately = core.last_asked[f] && now - *core.last_asked[f] < core.kept_built;
        due[f] = (core.wanted[f] || lately) && core.made_from[f] != snapshot;
        if (due[f]) core.wanted[f] = false;
        any = any || due[f];
      }
    }
    if (!any || core.stop.is_triggered()) return;
    const library::BodyResult json = library::library_snapshot_json(*snapshot);
    for (const ListingForm form : {ListingForm::Identity, ListingForm::Gzip}) {
      const std::size_t f = slot(form);
      if (!due[f]) continue;
      auto body = make_body(json, form, core);
      std::lock_guard lock(core.mutex);
      core.made_from[f] = snapshot;
      ++core.builds[f];
      if (body) {
        core.newest[f] = std::make_shared<const BuiltListing>(BuiltListing{snapshot, *body});
        core.failed[f].reset();
      } else {
        core.failed[f] = body.error();
      }
      core.waiters.wake_all();
    }
  }
}

// A new snapshot (none once the channel is closed) or a form newly asked for.
asio::awaitable<bool> next_reason(Core& core, sync::WatchReceiver<library::SharedSnapshot>& rx,
                                  bool closed) {
  using namespace asio::experimental::awaitable_operators;
  if (closed) {
    co_await core.asked.wait_and_clear();
    co_return false;
  }
  auto first = co_await (rx.changed() || core.asked.wait_and_clear());
  co_return first.index() == 0 && !std::get<0>(first).has_value();
}

asio::awaitable<void> follow(std::shared_ptr<Core> core,
                             std::shared_ptr<library::LibraryHandle> handle) {
  try {
    auto snapshots = library::library_snapshot_subscribe(*handle);
    handle.reset();  // the channel is enough; the library may go before the router
    bool closed = false;
    for (;;) {
      build_newest(*core, snapshots);
      const auto woke =
          co_await sync::until_stopped(core->stop, next_reason(*core, snapshots, closed));
      if (!woke) break;
      closed = closed || *woke;
    }
  } catch (const std::exception& e) {
    ferrun_core::log::warn(kLibraryListingLog, "the listing builder stopped",
                           {{"error", e.what()}});
  }
  std::lock_guard lock(core->mutex);
  core->stopped = true;
  core->waiters.wake_all();
}

// Tells the waiting requests of each revision the library publishes: one that asked for an
// older one is then answered at once, as its client will hear of the newer one and ask
// again. Apart from the builder, which is busy while it builds.
asio::awaitable<void> watch_published(std::shared_ptr<Core> core,
                                      std::shared_ptr<library::LibraryHandle> handle) {
  try {
    auto snapshots = library::library_snapshot_subscribe(*handle);
    handle.reset();
    for (std::uint64_t revision = snapshots.borrow_and_update()->revision;;) {
      {
        std::lock_guard lock(core->mutex);
        core->published = revision;
        core->waiters.wake_all();
      }
      const auto next = co_await sync::until_stopped(core->stop, snapshots.changed());
      if (!next || !*next) break;
      revision = (**next)->revision;
    }
  } catch (const std::exception& e) {
    ferrun_core::log::warn(kLibraryListingLog, "the listing builder stopped",
                           {{"error", e.what()}});
  }
}

}  // namespace

ListingBodies::ListingBodies(std::chrono::milliseconds kept_built)
    : core_(std::make_shared<Core>(kept_built)) {}

ListingBodies::~ListingBodies() {
  core_->stop.trigger();
}

asio::awaitable<std::expected<SharedListing, ListingFailure>> ListingBodies::latest(
    const ListingSource& source, ListingForm form) {
  const std::shared_ptr<Core> core = core_;
  const std::size_t f = slot(form);
  const library::SharedSnapshot current = library::library_snapshot_current(*source.library);
  bool start = false;
  {
    std::lock_guard lock(core->mutex);
    const auto now = std::chrono::steady_clock::now();
    core->last_asked[f] = now;
    if (core->newest[f] && core->newest[f]->snapshot == current) co_return core->newest[f];
    core->wanted[f] = true;
    if (!core->started) {
      core->started = true;
      start = true;
      core->server_stop = source.shutdown.subscribe([stop = core->stop] { stop.trigger(); });
    }
  }
  if (start) {
    asio::co_spawn(asio::make_strand(source.pool), follow(core, source.library), asio::detached);
    asio::co_spawn(co_await asio::this_coro::executor, watch_published(core, source.library),
                   asio::detached);
  } else {
    core->asked.set();
  }
  // The builder takes the newest snapshot, so a build from this one or a later one ends
  // the wait. So does a newer revision while a body exists: the library is busy, and the
  // body built is served at once. A client told of this revision while the library then
  // keeps quiet gets this revision, not the one before.
  co_await sync::wait_until(core->mutex, core->waiters, [&] {
    return (core->made_from[f] && core->made_from[f]->revision >= current->revision) ||
           (core->newest[f] && core->published > current->revision) || core->stopped;
  });
  std::lock_guard lock(core->mutex);
  if (core->newest[f]) co_return core->newest[f];
  if (core->failed[f]) co_return std::unexpected(*core->failed[f]);
  co_return std::unexpected(ListingFailure::Stopped);
}

std::uint64_t ListingBodies::builds(ListingForm form) const {
  std::lock_guard lock(core_->mutex);
  return core_->builds[slot(form)];
}

}  // namespace ferrun_server::api
