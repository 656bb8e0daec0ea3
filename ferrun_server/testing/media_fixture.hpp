// One library file served through the media route, for socket tests and benchmarks: a
// snapshot whose item has one part per serving mode, all playing the same file, and a
// router that answers the media route from that snapshot with the state's file system,
// roots, plan cache and blocking pool; any other target is not found.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_server/api/handlers.hpp"
#include "ferrun_server/api/media.hpp"
#include "ferrun_server/api/router.hpp"

namespace ferrun_server::testing {

inline constexpr std::string_view kMediaItem = "i_aaaaaaaaaaaaaaaa";

// The part id of the i-th mode: "p_aaaa…", "p_bbbb…", …
inline std::string media_part_id(std::size_t i) {
  return "p_" + std::string(16, static_cast<char>('a' + i));
}

inline std::string media_target(std::size_t part) {
  return "/v1/items/" + std::string(kMediaItem) + "/parts/" + media_part_id(part) + "/media";
}

inline ferrun_core::library::SharedSnapshot one_file_snapshot(
    const std::filesystem::path& path, const std::vector<ferrun_core::ServingMode>& modes) {
  namespace library = ferrun_core::library;
  const auto meta = ferrun_core::fs::RealFileSystem().file_meta(path);
  if (!meta) throw std::runtime_error("cannot read " + path.string());
  library::LibraryItem item{.id = *ferrun_core::ItemId::parse(kMediaItem)};
  std::unordered_map<ferrun_core::PartId, library::PartServing> serving;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    library::LibraryPart part{.id = *ferrun_core::PartId::parse(media_part_id(i))};
    part.playable.mode = modes[i];
    library::PartServing s;
    s.video = api::ServedFile{library::MediaSourceKind::SourceFile,
                              path.native(),
                              "\"media-" + std::to_string(i) + "\"",
                              "video/mp4",
                              meta->size,
                              meta->modified_ms,
                              {}};
    serving.emplace(part.id, std::move(s));
    item.parts.push_back(std::move(part));
  }
  std::vector<library::LibraryItem> items{std::move(item)};
  return library::library_snapshot_from_items(1, 0, std::move(items), std::move(serving), {});
}

namespace detail {
inline boost::asio::awaitable<api::HandlerResult> fixed_media(
    ferrun_core::library::SharedSnapshot snapshot, api::HandlerContext ctx) {
  auto context = api::media_context_from(ctx, co_await boost::asio::this_coro::executor);
  auto conditions = api::request_conditions(ctx.request.headers);
  if (auto now = api::part_media_at_once(*snapshot, context, ctx.params.at(0), ctx.params.at(1),
                                         ctx.request.method == http::Method::Head, conditions)) {
    co_return std::move(*now);
  }
  co_return co_await api::part_media_opened(
      std::move(snapshot), std::move(context), ctx.params.at(0), ctx.params.at(1),
      ctx.request.method == http::Method::Head, std::move(conditions));
}
}  // namespace detail

inline api::Router fixed_media_router(std::shared_ptr<const api::AppState> state,
                                      ferrun_core::library::SharedSnapshot snapshot) {
  api::Router router(std::move(state));
  api::Handler media = [snapshot](api::HandlerContext ctx) {
    return detail::fixed_media(snapshot, std::move(ctx));
  };
  for (auto method : {http::Method::Get, http::Method::Head}) {
    router.route(method, "/v1/items/{item_id}/parts/{part_id}/media", media);
  }
  router.fallback(api::no_such_endpoint);
  return router;
}

}  // namespace ferrun_server::testing
