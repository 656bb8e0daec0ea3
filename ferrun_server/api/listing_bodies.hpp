// The wire bodies of the library listing, made off the path of the requests that ask for
// them. One builder per router follows the library's snapshots on the blocking pool and
// makes each form that was asked for lately (identity, gzip) at most once per snapshot,
// always from the newest one: the revisions published while it builds are passed over.
// A request whose snapshot is built takes that body. Otherwise it waits, never for a build
// of its own: for the build of its snapshot, or, while a body exists, only until the library
// publishes a newer revision, when the newest body built is served at once (the client
// hears of the newer revision and asks again). So while the library works, requests are
// answered from the bodies built, a build behind; once it keeps quiet, every client gets
// its newest revision. The tag and "revision" of a body say which snapshot it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/library/handle.hpp"
#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_server/api/gzip_listing.hpp"

namespace ferrun_server::api {

enum class ListingForm : std::uint8_t { Identity, Gzip };

// The gzip form is one string; the identity form the listing's runs of pieces, each joined
// once (piece_runs.hpp) and sent as they lie: a revision joins only the runs it changed.
using ListingBody = std::variant<SharedBytes, ferrun_core::SharedPiecedText>;

// A body with the snapshot it was made from, whose tag and build time it answers with.
struct BuiltListing {
  ferrun_core::library::SharedSnapshot snapshot;
  ListingBody body;
};
using SharedListing = std::shared_ptr<const BuiltListing>;

enum class ListingFailure : std::uint8_t {
  Unwritten,     // the snapshot's JSON could not be written
  Uncompressed,  // the compressor failed
  Stopped,       // the server stops: nothing will be built any more
};

// What the builder follows and where it runs; taken from the first request.
struct ListingSource {
  std::shared_ptr<ferrun_core::library::LibraryHandle> library;
  ferrun_core::sync::BlockingExecutor pool;
  ferrun_core::sync::ShutdownSignal shutdown;
};

// How long after the last ask of a form the builder keeps making it for every snapshot:
// while the library changes and nobody lists it, nothing is built.
inline constexpr std::chrono::milliseconds kListingKeptBuilt{30'000};

class ListingBodies {
 public:
  explicit ListingBodies(std::chrono::milliseconds kept_built = kListingKeptBuilt);
  ListingBodies(const ListingBodies&) = delete;
  ListingBodies& operator=(const ListingBodies&) = delete;
  // Stops the builder; a build under way still finishes on its pool thread.
  ~ListingBodies();

  // The newest body of the form. The builder starts with the first ask of any form. A
  // failure is answered only when the build waited for failed and no body of the form was
  // ever made; otherwise the last good body is served until a later one.
  boost::asio::awaitable<std::expected<SharedListing, ListingFailure>> latest(
      const ListingSource& source, ListingForm form);

  // How many bodies of the form were made, failed ones included.
  std::uint64_t builds(ListingForm form) const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace ferrun_server::api
