// The caches that live as long as the router and are shared by every connection: each
// handler family that keeps one adds its member here.
#pragma once

#include "ferrun_server/api/events.hpp"
#include "ferrun_server/api/listing_bodies.hpp"
#include "ferrun_server/api/thumb_cache.hpp"

namespace ferrun_server::api {

struct RouterCaches {
  // The listing's wire bodies, built as the library changes.
  ListingBodies listing;
  ThumbCache thumbs;
  EventHubSlot events;
};

}  // namespace ferrun_server::api
