// Title thumbnails as textures: the JPEG the library names is read from the cache folder on
// the window thread, scaled to its size class and kept as a texture under its path, entity
// tag and size class. At most 8 files are read per frame, at most 400 textures are held
// (the least recently painted go first), and a file that could not be read or decoded is
// not tried again while the process runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ferrun_core/library/snapshot.hpp"

struct ImDrawList;
struct ImGuiContext;

namespace ferrun_gui {

using ThumbnailFile = ferrun_core::library::ItemThumbnail;

inline constexpr std::size_t kThumbnailReadsPerFrame = 8;
inline constexpr std::size_t kThumbnailTextureLimit = 400;
inline constexpr std::string_view kThumbnailLogTarget = "ferrun_gui::thumbs";

struct ThumbnailKey {
  std::string path;
  std::string etag;
  bool large = false;
  bool operator==(const ThumbnailKey&) const = default;
};

struct ThumbnailKeyHash {
  std::size_t operator()(const ThumbnailKey& key) const noexcept;
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

struct ThumbnailTexture {
  std::uintptr_t handle = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What the cache needs of the world: the file's bytes (none when it cannot be read), and
// textures made from and given back as RGBA images.
class ThumbnailUploader {
 public:
  virtual ~ThumbnailUploader() = default;
  virtual std::optional<std::string> read_file(const std::string& path) = 0;
  virtual std::uintptr_t create_texture(const std::string& name, const RgbaImage& image) = 0;
  virtual void free_texture(std::uintptr_t handle) = 0;
  // Another frame soon, for the files this frame had no budget left to read.
  virtual void request_frame() = 0;
};

struct ThumbnailEntry {
  std::optional<ThumbnailTexture> texture;  // none: this key failed, for good
  std::uint64_t last_used = 0;
};

struct ThumbnailTextureCache {
  std::unordered_map<ThumbnailKey, ThumbnailEntry, ThumbnailKeyHash> entries;
  std::uint64_t frame = 0;
  std::uint64_t loads_this_frame = 0;
  std::size_t textures = 0;  // entries that hold a texture
  // Evicted textures with the frame that evicted them: a texture may still be drawn by
  // that frame, so it is freed only once a later frame starts.
  std::vector<std::pair<std::uint64_t, std::uintptr_t>> retired;
};

// The picture's size within a class's box, aspect kept (small pictures are enlarged).
struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};
PixelSize thumbnail_box(bool large);
PixelSize thumbnail_fit(PixelSize picture, PixelSize box);

// The part of the picture that covers a rectangle of another aspect, cropped around the
// centre: never letterboxed.
struct UvRect {
  float u0 = 0, v0 = 0, u1 = 1, v1 = 1;
};
UvRect thumbnail_uv(float picture_w, float picture_h, float rect_w, float rect_h);

// JPEG bytes to RGBA; the decoder's error text on failure. Pictures too large to hold in
// memory are refused the same way. With `at_least`, the decoder may shrink the picture by
// itself while it still covers that size (much cheaper than decoding it whole).
struct DecodedPicture {
  RgbaImage image;
  PixelSize original;  // as the file states it
};
std::optional<DecodedPicture> thumbnail_decode(std::string_view bytes, std::string& error,
                                               PixelSize at_least = {});
// Area-averaged resampling to any size.
RgbaImage thumbnail_scale(const RgbaImage& picture, PixelSize size);

// The texture to paint for a thumbnail in this frame, loading it when the budget allows;
// none means the placeholder.
std::optional<ThumbnailTexture> thumbnail_cache_get(ThumbnailTextureCache& cache,
                                                    ThumbnailUploader& backend,
                                                    const ThumbnailFile& file, bool large,
                                                    std::uint64_t frame);
// Frees every evicted texture (once no frame can draw them any more).
void thumbnail_cache_free_retired(ThumbnailTextureCache& cache, ThumbnailUploader& backend);
// Frees every texture the cache holds: the window's last act before its GL context goes.
void thumbnail_cache_release(ThumbnailTextureCache& cache, ThumbnailUploader& backend);

}  // namespace ferrun_gui

struct ImVec2;

namespace ferrun_gui {

// The colours the placeholder is painted with (the theme's border and muted text).
struct ThumbnailColors {
  std::uint32_t fill = 0xFF42302C;  // ImGui's ABGR packing
  std::uint32_t line = 0xFFB8A19A;
};

// The process's one cache, shared by the table and the details pane under one lock. It is
// kept per ImGui context (ImGui 1.86 keeps no shareable values of its own).
struct SharedThumbnails {
  std::mutex lock;
  ThumbnailTextureCache cache;
};
std::shared_ptr<SharedThumbnails> thumbnail_cache_shared(ImGuiContext* ctx);
// Frees the context's textures and forgets its cache; while its GL context still lives.
void thumbnail_cache_drop(ImGuiContext* ctx, ThumbnailUploader& backend);

// Paints the thumbnail, or the placeholder while there is none, into [min, max] of the
// draw list; loads it on first use within the frame's budget.
void gui_thumbnail_texture(ImDrawList* draw, const ImVec2& min, const ImVec2& max,
                           const ThumbnailFile* file, bool large, ThumbnailUploader& backend,
                           const ThumbnailColors& colors);

// Files read from disk and textures made with OpenGL 2 (linear filtering, clamped, no
// mipmaps); another frame is asked for by waking the GLFW event loop, unless told otherwise.
class GlThumbnailUploader final : public ThumbnailUploader {
 public:
  GlThumbnailUploader() = default;
  explicit GlThumbnailUploader(std::function<void()> request_frame)
      : request_frame_(std::move(request_frame)) {}
  std::optional<std::string> read_file(const std::string& path) override;
  std::uintptr_t create_texture(const std::string& name, const RgbaImage& image) override;
  void free_texture(std::uintptr_t handle) override;
  void request_frame() override;
  // How many textures were made so far: a new one may reuse a freed one's id, which the
  // window's draw lists alone would not tell apart.
  std::uint64_t textures_made() const { return textures_made_; }

 private:
  std::function<void()> request_frame_;
  std::uint64_t textures_made_ = 0;
};

}  // namespace ferrun_gui
