// Every route handler of the API, one function per route and method family. The route
// table (api_router) binds them to their paths.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ferrun_server/api/handler.hpp"

namespace ferrun_server::api {

using boost::asio::awaitable;

awaitable<HandlerResult> get_hello(HandlerContext ctx);
awaitable<HandlerResult> get_library(HandlerContext ctx);
awaitable<HandlerResult> get_item(HandlerContext ctx);
// The media, audio and subtitle handlers serve both GET and HEAD (ctx.request.method).
awaitable<HandlerResult> get_part_media(HandlerContext ctx);
awaitable<HandlerResult> get_part_audio(HandlerContext ctx);
awaitable<HandlerResult> get_part_subtitle(HandlerContext ctx);
awaitable<HandlerResult> get_item_thumb(HandlerContext ctx);
awaitable<HandlerResult> put_item_overrides(HandlerContext ctx);
awaitable<HandlerResult> get_progress(HandlerContext ctx);
awaitable<HandlerResult> put_item_progress(HandlerContext ctx);
awaitable<HandlerResult> get_events(HandlerContext ctx);
awaitable<HandlerResult> get_ping(HandlerContext ctx);
awaitable<HandlerResult> get_speedtest(HandlerContext ctx);
awaitable<HandlerResult> get_transport(HandlerContext ctx);
awaitable<HandlerResult> enhanced_status(HandlerContext ctx);
awaitable<HandlerResult> enhanced_playlist(HandlerContext ctx);
awaitable<HandlerResult> enhanced_init_segment(HandlerContext ctx);
awaitable<HandlerResult> enhanced_media_segment(HandlerContext ctx);
// The fallback: 404 "no such endpoint".
awaitable<HandlerResult> no_such_endpoint(HandlerContext ctx);

}  // namespace ferrun_server::api
