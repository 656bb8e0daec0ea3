// A patched MP4 served over a real loopback socket: curl's bytes equal the planned patch
// applied to the file, ranges included, and ffprobe reads the served file over HTTP.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/mp4/serve.hpp"
#include "ferrun_core/testing/mp4_clips.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/http/status.hpp"
#include "ferrun_server/tests/api/bytes_support.hpp"
#include "ferrun_server/api/media.hpp"

namespace ferrun_server::api {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
namespace library = ferrun_core::library;
namespace mp4 = ferrun_core::mp4;
using asio::ip::tcp;

constexpr std::string_view kItem = "i_aaaaaaaaaaaaaaaa";
constexpr std::string_view kPart = "p_aaaaaaaaaaaaaaaa";

// A plain HTTP/1.1 loop in front of the media handler, one task per connection: Beast
// reads the request, the response goes out as its status line, fields and body pieces.
asio::awaitable<void> serve_connection(tcp::socket socket, library::SharedSnapshot snap,
                                       MediaContext context) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    beast_http::request<beast_http::empty_body> request;
    auto [ec, n] = co_await beast_http::async_read(socket, buffer, request,
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    http::Headers headers;
    for (const auto& field : request) {
      headers.append(std::string(field.name_string()), std::string(field.value()));
    }
    context.runtime.executor = co_await asio::this_coro::executor;
    auto answer = co_await get_part_media(snap, context, std::string(kItem), std::string(kPart),
                                          request.method() == beast_http::verb::head,
                                          request_conditions(headers));
    http::Response response = answer ? std::move(*answer) : api_error_response(answer.error());
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       std::string(http::reason_phrase(response.status).value_or("Status")) + "\r\n";
    std::string fixed;
    if (const auto* text = std::get_if<std::string>(&response.body)) fixed = *text;
    if (!response.headers.contains("content-length")) {
      response.headers.append("content-length", std::to_string(fixed.size()));
    }
    for (const auto& f : response.headers.fields()) head += f.name + ": " + f.value + "\r\n";
    head += "\r\n" + fixed;
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(head),
                                                asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    if (auto source = test::source_of(response); source && request.method() != beast_http::verb::head) {
      for (;;) {
        auto piece = co_await source->next();
        if (!piece) co_return;  // cut short: the client must see the connection end
        if (piece->empty()) break;
        auto [bec, bn] = co_await asio::async_write(socket, asio::buffer(*piece),
                                                    asio::as_tuple(asio::use_awaitable));
        if (bec) co_return;
      }
    }
    if (!request.keep_alive()) co_return;
  }
}

// The acceptor lives on its own strand; closing it there ends the loop.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                  library::SharedSnapshot snap, MediaContext context) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto connection = asio::make_strand(socket.get_executor());
    asio::co_spawn(connection, serve_connection(std::move(socket), snap, context), asio::detached);
  }
}

TEST(MediaOverSocket, PatchedClipIsServedAsPlanned) {
  const auto clip = mp4::test::make_clip(
      "h264_avc3", {"-c:v", "libx264", "-tag:v", "avc3", "-c:a", "aac"});
  ASSERT_TRUE(clip);
  ferrun_core::testing::TempDir dir;
  ferrun_core::fs::RealFileSystem real;
  const auto base = real.canonicalize(dir.path()).value();
  const auto path = base / "lib/clip.mp4";
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::copy_file(*clip, path);

  // What the served bytes must be: the plan applied to the file.
  auto file = real.open_random_access(path).value();
  auto plan = mp4::mp4_plan_file(*file, mp4::kMp4Limits);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->kind, ferrun_core::PlanKind::Patched);
  std::string expected(file->len(), '\0');
  mp4::PatchedFile patched(file, std::make_shared<const ferrun_core::PatchPlan>(*plan));
  ASSERT_TRUE(patched
                  .read_exact_at(0, {reinterpret_cast<std::uint8_t*>(expected.data()),
                                     expected.size()})
                  .has_value());
  std::string on_disk = ferrun_core::testing::read_file(path);
  ASSERT_NE(expected, on_disk);

  auto meta = real.file_meta(path).value();
  library::PartServing serving;
  serving.video = ServedFile{library::MediaSourceKind::SourceFile, path, "\"clip-p\"", "video/mp4",
                             meta.size, meta.modified_ms, {}};
  library::LibraryItem item{.id = *ferrun_core::ItemId::parse(kItem)};
  library::LibraryPart part{.id = *ferrun_core::PartId::parse(kPart)};
  part.playable.mode = ferrun_core::ServingMode::Patched;
  item.parts.push_back(part);
  std::unordered_map<ferrun_core::PartId, library::PartServing> map{{part.id, serving}};
  std::vector<library::LibraryItem> items{item};
  auto snap = library::library_snapshot_from_items(1, 0, std::move(items), std::move(map), {});

  asio::thread_pool pool{2};
  ferrun_core::testing::ThreadedRuntime rt{pool, 2};
  MediaContext context{std::make_shared<ferrun_core::fs::RealFileSystem>(),
                       std::make_shared<const ferrun_core::AllowedRoots>(
                           ferrun_core::AllowedRoots{{base / "lib"}, base / "cache"}),
                       mp4::mp4_plan_cache_new(),
                       {rt.executor(), pool.get_executor()}};
  auto strand = asio::make_strand(rt.io());
  auto acceptor = std::make_shared<tcp::acceptor>(
      strand, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor->local_endpoint().port();
  asio::co_spawn(strand, accept_loop(acceptor, snap, context), asio::detached);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/media";

  const auto body_file = base / "served.mp4";
  auto whole = mp4::test::run_tool({"curl", "-sS", "--max-time", "20", "-o", body_file.string(),
                                    "-w", "%{http_code}", url});
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_EQ(whole.out, "200");
  EXPECT_EQ(ferrun_core::testing::read_file(body_file), expected);

  // A range across the patched header and one near the end.
  for (const auto& [first, last] : {std::pair<std::size_t, std::size_t>{0, 4095},
                                    {expected.size() - 1000, expected.size() - 1}}) {
    const std::string range = std::to_string(first) + "-" + std::to_string(last);
    SCOPED_TRACE(range);
    auto part_run = mp4::test::run_tool({"curl", "-sS", "--max-time", "20", "-r", range, "-o",
                                         body_file.string(), "-w", "%{http_code}", url});
    ASSERT_EQ(part_run.exit_code, 0) << part_run.err;
    EXPECT_EQ(part_run.out, "206");
    EXPECT_EQ(ferrun_core::testing::read_file(body_file),
              expected.substr(first, last - first + 1));
  }

  const auto probed = mp4::test::run_tool({"ffprobe", "-v", "error", "-rw_timeout", "20000000",
                                           "-show_streams", "-of", "json", url});
  ASSERT_EQ(probed.exit_code, 0) << probed.err;
  const auto json = nlohmann::json::parse(probed.out, nullptr, false);
  ASSERT_TRUE(json.contains("streams"));
  ASSERT_EQ(json["streams"].size(), 2u);
  EXPECT_EQ(json["streams"][0]["codec_tag_string"], "avc1");
  asio::post(strand, [acceptor] { acceptor->close(); });
}

}  // namespace
}  // namespace ferrun_server::api
