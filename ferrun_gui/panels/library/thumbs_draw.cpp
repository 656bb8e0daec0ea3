// Painting thumbnails with ImGui, the per-context shared cache, and the OpenGL textures.
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <unordered_map>

#include "ferrun_gui/panels/library/thumbs.hpp"

namespace ferrun_gui {

namespace {

// Paints thumbnails into ImGui draw lists and supplies the disk and OpenGL side of the cache. A
// paint call finds the cache of the current ImGui context in a registry, asks it for a texture
// under that cache's lock, and then draws either the texture or a placeholder. One lock guards the
// registry and each cache has its own; the two are never held together. The texture calls need the
// right GL context to be current on the calling thread.
std::mutex g_registry_lock;
std::unordered_map<ImGuiContext*, std::shared_ptr<SharedThumbnails>>& registry() {
  static std::unordered_map<ImGuiContext*, std::shared_ptr<SharedThumbnails>> map;
  return map;
}

float corner_radius(bool large) {
  return large ? 6.0F : 3.0F;
}

void paint_placeholder(ImDrawList* draw, const ImVec2& min, const ImVec2& max, bool large,
                       const ThumbnailColors& colors) {
  draw->AddRectFilled(min, max, colors.fill, corner_radius(large));
  // The half puts a one-pixel line on the centre of a pixel row, so it is not smeared over two:
  // from 10 to 55 the middle is 32.5, floored to 32 and drawn at 32.5.
  const float y = std::floor((min.y + max.y) / 2) + 0.5F;
  const float w = max.x - min.x;
  draw->AddLine(ImVec2(min.x + w * 0.3F, y), ImVec2(min.x + w * 0.7F, y), colors.line, 1.0F);
}

}  // namespace

std::shared_ptr<SharedThumbnails> thumbnail_cache_shared(ImGuiContext* ctx) {
  std::lock_guard guard(g_registry_lock);
  auto& slot = registry()[ctx];
  if (!slot) slot = std::make_shared<SharedThumbnails>();
  // The caller gets its own reference, so the cache outlives its removal from the registry for as
  // long as someone still uses it.
  return slot;
}

void thumbnail_cache_drop(ImGuiContext* ctx, ThumbnailUploader& backend) {
  // Declared before the cache's guard below, so that the guard unlocks before this reference can
  // destroy the mutex.
  std::shared_ptr<SharedThumbnails> shared;
  {
    std::lock_guard guard(g_registry_lock);
    auto it = registry().find(ctx);
    if (it == registry().end()) return;
    shared = std::move(it->second);
    registry().erase(it);
  }
  // Waits for a lookup in progress to finish before the textures are freed.
  std::lock_guard guard(shared->lock);
  thumbnail_cache_release(shared->cache, backend);
}

void gui_thumbnail_texture(ImDrawList* draw, const ImVec2& min, const ImVec2& max,
                           const ThumbnailFile* file, bool large, ThumbnailUploader& backend,
                           const ThumbnailColors& colors) {
  if (!file) {
    paint_placeholder(draw, min, max, large, colors);
    return;
  }
  std::optional<ThumbnailTexture> texture;
  {
    // The cache's lock is held through a possible file read and decode, but no longer while
    // drawing, which needs only the copied texture.
    const auto shared = thumbnail_cache_shared(ImGui::GetCurrentContext());
    std::lock_guard guard(shared->lock);
    texture = thumbnail_cache_get(shared->cache, backend, *file, large,
                                  static_cast<std::uint64_t>(ImGui::GetFrameCount()));
  }
  if (!texture) {
    paint_placeholder(draw, min, max, large, colors);
    return;
  }
  // Whole-pixel corners keep the picture's edges sharp. The crop is worked out from the rounded
  // size, so the aspect matches what is drawn.
  const ImVec2 a(std::round(min.x), std::round(min.y));
  const ImVec2 b(std::round(max.x), std::round(max.y));
  const UvRect uv = thumbnail_uv(static_cast<float>(texture->width),
                                 static_cast<float>(texture->height), b.x - a.x, b.y - a.y);
  draw->AddImageRounded(reinterpret_cast<ImTextureID>(texture->handle), a, b, ImVec2(uv.u0, uv.v0),
                        ImVec2(uv.u1, uv.v1), IM_COL32_WHITE, corner_radius(large));
}

// An empty file gives an empty string rather than none, and is then turned down by the decoder.
std::optional<std::string> GlThumbnailUploader::read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::uintptr_t GlThumbnailUploader::create_texture(const std::string&, const RgbaImage& image) {
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  // The default filter expects mipmaps, and without them the texture would count as incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // Keeps the linear filter from blending in the opposite edge at the border.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(image.width),
               static_cast<GLsizei>(image.height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
               image.pixels.data());
  // Leaves no texture bound, rather than restoring the one bound before.
  glBindTexture(GL_TEXTURE_2D, 0);
  ++textures_made_;
  return id;
}

void GlThumbnailUploader::free_texture(std::uintptr_t handle) {
  const auto id = static_cast<GLuint>(handle);
  glDeleteTextures(1, &id);
}

void GlThumbnailUploader::request_frame() {
  // A callback given to the constructor replaces the wake-up altogether.
  if (request_frame_) {
    request_frame_();
  } else {
    glfwPostEmptyEvent();
  }
}

}  // namespace ferrun_gui
