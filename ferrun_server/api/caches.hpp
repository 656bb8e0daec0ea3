// The caches that live as long as the router and are shared by every connection: each
// handler family that keeps one adds its member here.
#pragma once

namespace ferrun_server::api {

struct RouterCaches {};

}  // namespace ferrun_server::api
