// A whole backend composed on a data folder of the test's own with generated clips: it
// lists them with thumbnails, stops within its deadline writing its state files, and a
// second composition on the same folder restores the library without probing again and
// makes a thumbnail that was deleted meanwhile again.
#include "ferrun_gui/compose/backend.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/library/persist.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_gui/compose/shutdown.hpp"
#include "ferrun_gui/testing/backend_fixture.hpp"
#include "ferrun_gui/testing/http_client.hpp"
#include "ferrun_server/serve/transport_options.hpp"

namespace ferrun_gui::compose::compose_test {
namespace {

namespace library = ferrun_core::library;
using namespace testing;

// True once exactly this many items exist, each one Ready with a thumbnail path, and the job queue
// has nothing running or waiting. It looks at one moment only, so callers poll it with wait_long.
bool library_settled(const ComposedBackend& backend, std::size_t items) {
  const auto snapshot = library::library_snapshot_current(*backend.library);
  if (snapshot->items.size() != items) return false;
  for (const auto& item : snapshot->items) {
    if (!item.thumb_path || item.state != ferrun_core::ItemState::Ready) return false;
  }
  // Finished items are not enough: a job still queued could change the library after the caller
  // has moved on.
  const auto status = backend.jobs->queue()->status();
  return status.running.empty() && status.queued_total == 0;
}

namespace engine = ferrun_server::engine;

// Both listeners bound on loopback, as the published state says.
bool server_running(const ComposedBackend& backend) {
  // The addresses are checked along with the state because the callers dereference them without a
  // further test.
  const auto status = engine::server_handle_status(backend.server);
  return std::holds_alternative<ferrun_core::ServerStatus::Running>(status.status.value) &&
         status.tcp_address && status.quic_address;
}

// Lets the test wait until the server itself has the event stream open, rather than trusting that
// the request was sent.
bool has_open_stream(const ComposedBackend& backend) {
  for (const auto& device : engine::server_handle_connections(backend.server)) {
    for (const auto& row : device.rows) {
      if (row.open_streams > 0) return true;
    }
  }
  return false;
}

// Returns at most count bytes. The string is cut to what was really read, so a shorter file gives
// a shorter string and not trailing zeros.
std::string file_bytes(const std::filesystem::path& path, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::string out(count, '\0');
  in.read(out.data(), static_cast<std::streamsize>(count));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// The library and one media range over TCP and over QUIC give the same answers; progress
// sent over TCP is taken. Returns the first item's id.
ferrun_core::ItemId check_served(ferrun_core::testing::ThreadedRuntime& rt,
                                 const ComposedBackend& backend,
                                 const std::filesystem::path& videos) {
  // Both addresses are dereferenced below, so server_running must have been true before this
  // function is called.
  const auto status = engine::server_handle_status(backend.server);
  EXPECT_EQ(status.tcp_address->address(), boost::asio::ip::make_address("127.0.0.1"));
  const boost::asio::ip::tcp::endpoint tcp = *status.tcp_address;

  auto listing = rt.block_on(tcp_exchange(tcp, http_request("GET", "/v1/library")));
  EXPECT_TRUE(listing.has_value());
  EXPECT_EQ(listing->status, 200);
  const auto json = nlohmann::json::parse(listing->body);
  EXPECT_EQ(json["items"].size(), 2U);
  // The ids come from the served listing, so the media path is built from what a client would see.
  // The snapshot is used only to find the file behind it.
  const std::string item_id = json["items"][0]["id"];
  const std::string part_id = json["items"][0]["parts"][0]["id"];
  const auto snapshot = library::library_snapshot_current(*backend.library);
  const auto* item = library::snapshot_item_by_id(*snapshot, *ferrun_core::item_id_parse(item_id));
  EXPECT_NE(item, nullptr);
  const auto source = videos / item->parts[0].file_name.str();
  const std::string media = "/v1/items/" + item_id + "/parts/" + part_id + "/media";
  // Both ends of a byte range are included: 0-99 is 100 bytes, which is why the body is compared
  // with the first 100 bytes of the source file.
  const std::string range = "Range: bytes=0-99\r\n";

  auto tcp_range = rt.block_on(tcp_exchange(tcp, http_request("GET", media, {}, range)));
  EXPECT_EQ(tcp_range->status, 206);
  EXPECT_EQ(tcp_range->headers["content-range"],
            "bytes 0-99/" + std::to_string(std::filesystem::file_size(source)));
  EXPECT_EQ(tcp_range->body, file_bytes(source, 100));

  // One second into the item's first part. The server has to keep it: the test looks for the item
  // in user.json after the shutdown and again in the second run.
  const std::string progress =
      R"({"position_sec":1.0,"finished":false,"part_ids":[")" + part_id + R"("]})";
  auto put = rt.block_on(
      tcp_exchange(tcp, http_request("PUT", "/v1/items/" + item_id + "/progress", progress)));
  EXPECT_GE(put->status, 200);
  EXPECT_LT(put->status, 300) << put->body;

  // The same over QUIC, on the QUIC listener's address.
  ferrun_transport::quic::QuicClientOptions options;
  options.params =
      ferrun_server::serve::quic_params_from_settings(ferrun_core::settings::Settings{}.transport);
  auto client = rt.block_on(ferrun_transport::quic::quic_connect(*status.quic_address, options));
  // Two results are nested: the outer one comes from block_on, the inner one from the connect
  // itself. Both must hold before the connection is used.
  EXPECT_TRUE(client.has_value() && client->has_value());
  if (client && *client) {
    auto connection = (*client)->connection;
    auto quic_listing = rt.block_on(quic_exchange(connection, http_request("GET", "/v1/library")));
    EXPECT_EQ(quic_listing->status, 200);
    // The TCP listing was fetched before the progress was sent and this one after it, so equal
    // bodies also mean that progress leaves the listing unchanged.
    EXPECT_EQ(quic_listing->body, listing->body);
    auto quic_range = rt.block_on(quic_exchange(connection, http_request("GET", media, {}, range)));
    EXPECT_EQ(quic_range->status, 206);
    EXPECT_EQ(quic_range->body, tcp_range->body);
    (*client)->endpoint->close(0, "done");
  }
  return *ferrun_core::item_id_parse(item_id);
}

// An ffprobe that answers its version check and writes down every other call.
std::filesystem::path recording_ffprobe(const std::filesystem::path& dir) {
  // It has to pass the version check to be taken as a working tool. Any other call is appended to
  // "calls" in the same folder and fails with 1, so as long as that file does not exist, nothing
  // was probed.
  const auto script = dir / "ffprobe";
  std::ofstream(script)
      << "#!/bin/sh\n"
         "if [ \"$1\" = \"-version\" ]; then echo 'ffprobe version test'; exit 0; fi\n"
         "echo \"$@\" >> '"
      << (dir / "calls").string() << "'\nexit 1\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

// Both runs share one data folder and one config. The first backend lives in an inner scope, so it
// is stopped and destroyed before the state files are read and the second one is composed on them.
TEST(ComposeBackend, BuildsServesStopsAndRestores) {
  ferrun_core::testing::TempDir dir;
  const auto videos = dir / "videos";
  std::filesystem::create_directories(videos);
  const auto a = small_clip("compose_a", "testsrc");
  const auto b = small_clip("compose_b", "testsrc2");
  ASSERT_FALSE(a.empty() || b.empty());
  std::filesystem::copy_file(a, videos / "Harbour at Dawn.mp4");
  std::filesystem::copy_file(b, videos / "Garden Walk.mp4");

  // Declared before the runtime and the backends that use it, so it is destroyed after them.
  ferrun_core::sync::BlockingPool pool(4);
  ferrun_core::testing::ThreadedRuntime rt(pool, 4);
  BackendConfig config{.dirs = dirs_under(dir.path()),
                       .settings = loopback_settings(videos),
                       .default_device_name = "Test PC",
                       .listen_address = boost::asio::ip::make_address("127.0.0.1"),
                       .log_target = std::string(kCliLogTarget)};

  // First run: everything is found, probed and given its thumbnail.
  std::optional<ferrun_core::ItemId> watched_item;
  // Filled during the first run and used after it, so it has to outlive the inner scope.
  std::filesystem::path deleted_thumb;
  {
    auto composed = rt.block_on(compose_backend(config, pool.get_executor()));
    ASSERT_TRUE(composed.has_value());
    ASSERT_TRUE(composed->has_value()) << composed->error().message();
    const ComposedBackend& backend = **composed;
    EXPECT_TRUE(backend.ffmpeg.found && backend.ffprobe.found);
    EXPECT_TRUE(wait_long([&] { return library_settled(backend, 2); }));

    // An ASSERT, because the next step dereferences the TCP address.
    ASSERT_TRUE(wait_long([&] { return server_running(backend); }));

    // An event stream stays open until the shutdown says goodbye.
    const auto tcp = *engine::server_handle_status(backend.server).tcp_address;
    // Started without waiting for it: this exchange ends only when the server closes the stream,
    // so block_on here would not come back before the shutdown that is still to come.
    auto events = asio::co_spawn(
        rt.executor(), tcp_exchange(tcp, http_request("GET", "/v1/events")), asio::use_future);
    // Without this wait the shutdown could come before the server has the stream, and there would
    // be nobody to say goodbye to.
    ASSERT_TRUE(wait_long([&] { return has_open_stream(backend); }));

    watched_item = check_served(rt, backend, videos);
    const auto snapshot = library::library_snapshot_current(*backend.library);
    // With two items, skipping the watched one leaves the other, whose thumbnail path is kept for
    // the second run.
    for (const auto& item : snapshot->items) {
      if (item.id == *watched_item) continue;
      const library::ItemThumbnail* thumb = library::snapshot_thumb(*snapshot, item.id);
      ASSERT_NE(thumb, nullptr);
      deleted_thumb = thumb->path;
    }

    // A steady clock, so a change of the system time cannot spoil the measurement.
    const auto started = std::chrono::steady_clock::now();
    auto stopped = rt.block_on(backend_shutdown(backend));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(stopped->has_value()) << stopped->error().message();
    // The deadline bounds every stage but the server's own stop; a wide margin keeps a
    // loaded machine from failing this.
    EXPECT_LT(took, kShutdownDeadline + std::chrono::seconds(4));
    EXPECT_TRUE(backend.jobs->queue()->status().running.empty());
    EXPECT_TRUE(std::holds_alternative<ferrun_core::ServerStatus::Stopped>(
        engine::server_handle_status(backend.server).status.value));

    // A second shutdown finds every stage done and writes nothing.
    const auto written = std::filesystem::last_write_time(dir / "data" / "library.json");
    auto again = rt.block_on(backend_shutdown(backend));
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->has_value()) << again->error().message();
    EXPECT_EQ(std::filesystem::last_write_time(dir / "data" / "library.json"), written);

    // The wait is bounded, so a stream that the shutdown failed to end makes the test fail here
    // instead of hanging in get.
    ASSERT_EQ(events.wait_for(ferrun_core::testing::kDeadline), std::future_status::ready);
    const auto stream = events.get();
    EXPECT_EQ(stream.status, 200);
    // The whole event is matched up to its blank line, which is what ends an event in an event
    // stream; a goodbye that was cut short would not pass.
    EXPECT_NE(stream.body.find("event: bye\ndata: {\"reason\":\"shutdown\"}\n\n"),
              std::string::npos)
        << stream.body;
  }

  // The files are loaded straight from disk, apart from any backend, so this checks what was
  // really saved.
  const ferrun_core::fs::RealFileSystem fs;
  auto persisted =
      library::state_files_load(fs, dir / "data" / "library.json", dir / "data" / "user.json");
  ASSERT_TRUE(persisted.has_value()) << persisted.error().message();
  EXPECT_EQ(persisted->library.files.size(), 2U);
  EXPECT_TRUE(persisted->user.progress.items.contains(*watched_item));

  // Second run: the library comes back as it was, without ffprobe; the thumbnail deleted
  // meanwhile is made again.
  ASSERT_FALSE(deleted_thumb.empty());
  // Removed while no backend is running, so the second run has to discover the loss by itself.
  ASSERT_TRUE(std::filesystem::remove(deleted_thumb));
  // Only the second run gets this script; the first needed a real ffprobe to fill the library.
  config.settings.tools.ffprobe_path = recording_ffprobe(dir.path());
  auto composed = rt.block_on(compose_backend(config, pool.get_executor()));
  ASSERT_TRUE(composed.has_value());
  ASSERT_TRUE(composed->has_value()) << composed->error().message();
  const ComposedBackend& backend = **composed;
  // Checked at once and without polling: the items have to come from the state files and not from
  // a new scan.
  EXPECT_EQ(library::library_snapshot_current(*backend.library)->items.size(), 2U);
  EXPECT_TRUE(library::library_progress_map(*backend.library).items.contains(*watched_item));
  // library_settled sees only the recorded path, which may be set although the file is gone, so
  // the file itself is checked as well.
  EXPECT_TRUE(wait_long(
      [&] { return library_settled(backend, 2) && std::filesystem::exists(deleted_thumb); }));
  // Once the watcher has listed the folder, unchanged files are not probed again.
  EXPECT_TRUE(wait_long([&] {
    const auto status = backend.library_runtime->status();
    return !status.folders.empty();
  }));
  // That something does not happen cannot be polled for, so a wrongly queued probe is given half a
  // second to start and leave its mark in "calls".
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(library_settled(backend, 2));
  EXPECT_FALSE(std::filesystem::exists(dir / "calls"));
  auto stopped = rt.block_on(backend_shutdown(backend));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->has_value()) << stopped->error().message();
}

// The outer result must hold in both cases while the inner one carries the error: a refusal is an
// answer of compose_backend and not a failure of the runtime.
TEST(ComposeBackend, RefusesInvalidSettingsAndNewerStateFiles) {
  ferrun_core::testing::TempDir dir;
  ferrun_core::sync::BlockingPool pool(2);
  ferrun_core::testing::ThreadedRuntime rt(pool, 2);
  BackendConfig config{.dirs = dirs_under(dir.path()),
                       .settings = loopback_settings(dir / "videos"),
                       .default_device_name = "Test PC"};

  // Above the upper limit of 3600. The message has to name the setting, the value and the allowed
  // range.
  config.settings.library.settle_seconds = 4000;
  auto invalid = rt.block_on(compose_backend(config, pool.get_executor()));
  ASSERT_TRUE(invalid.has_value());
  ASSERT_FALSE(invalid->has_value());
  EXPECT_EQ(invalid->error().message(),
            "invalid settings: library.settle_seconds: 4000 is outside 0..=3600");

  // The lowest allowed value, so the settings pass this time and the state file is what gets
  // refused.
  config.settings.library.settle_seconds = 0;
  ferrun_core::testing::write_file(dir / "data" / "library.json", R"({"schema": 999})");
  auto newer = rt.block_on(compose_backend(config, pool.get_executor()));
  ASSERT_TRUE(newer.has_value());
  ASSERT_FALSE(newer->has_value());
  // Searching backwards from position 0 can match only at the very start, so this is a test for
  // the prefix.
  EXPECT_EQ(newer->error().message().rfind("state file: ", 0), 0U) << newer->error().message();
  EXPECT_NE(newer->error().message().find("was written by a newer version of the app"),
            std::string::npos);
  // A newer file is left as it was.
  EXPECT_EQ(ferrun_core::testing::read_file(dir / "data" / "library.json"), R"({"schema": 999})");
}

}  // namespace
}  // namespace ferrun_gui::compose::compose_test
