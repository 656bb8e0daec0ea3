// ThumbnailTextureCache: the titles' thumbnail textures, read from the cache folder's
// JPEGs on the main thread. This first form holds none.
#pragma once

namespace ferrun_gui {

class ThumbnailTextureCache {};

}  // namespace ferrun_gui
