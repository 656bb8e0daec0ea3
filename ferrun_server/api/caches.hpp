// The caches that live as long as the router and are shared by every connection: each
// handler family that keeps one adds its member here.
#pragma once

#include "ferrun_server/api/events.hpp"
#include "ferrun_server/api/gzip_listing.hpp"
#include "ferrun_server/api/thumb_cache.hpp"

namespace ferrun_server::api {

struct RouterCaches {
  // The listing of the current snapshot compressed, and joined into one run of bytes: its
  // items' texts are small pieces, and a socket takes at most 64 buffers per write.
  ListingBodyCache gzip;
  ListingBodyCache identity;
  ThumbCache thumbs;
  EventHubSlot events;
};

}  // namespace ferrun_server::api
