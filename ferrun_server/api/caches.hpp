// The caches of one server, made with it and shared by every connection it serves: each
// handler family that keeps one adds its member here. Two servers in one process keep
// theirs apart.
#pragma once

#include "ferrun_server/api/body_stream.hpp"
#include "ferrun_server/api/events.hpp"
#include "ferrun_server/api/listing_bodies.hpp"
#include "ferrun_server/api/rendition_cache.hpp"
#include "ferrun_server/api/thumb_cache.hpp"

namespace ferrun_server::api {

struct ServerCaches {
  // The listing's wire bodies, built as the library changes.
  ListingBodies listing;
  ThumbCache thumbs;
  EventHubSlot events;
  RenditionCache renditions;
  ChunkPool chunks;
};

}  // namespace ferrun_server::api
