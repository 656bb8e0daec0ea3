// race check: it starts threads.
// The event stream: the coalescer on a virtual clock, the hub's fan-out read directly
// from stream bodies, and a real stream over loopback that receives library events and
// ends with "bye".
#include "ferrun_server/api/events.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ferrun_server/http/body_wire.hpp"

#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_server/tests/support/library_fixture.hpp"
#include "ferrun_server/tests/support/loopback.hpp"

namespace ferrun_server::api::events_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ferrun_core::JobEvent;
using ferrun_core::JobKind;
using ferrun_core::JobState;
using ferrun_core::StreamEvent;

const EventInstant t0{};

JobEvent job(JobKind kind, JobState state, float progress, char part = 'a') {
  return JobEvent{*ferrun_core::item_id_parse("i_aaaaaaaaaaaaaaaa"),
                  *ferrun_core::part_id_parse("p_" + std::string(16, part)), kind, state, progress};
}

StreamEvent lib(std::uint64_t r) {
  return StreamEvent(StreamEvent::Library{r});
}

TEST(EventCoalescer, LibraryBurstsBecomeTheLatestAfterTheWindow) {
  EventCoalescer c;
  EXPECT_EQ(coalescer_set_library(c, 6, t0), std::vector{lib(6)});  // the first goes at once
  EXPECT_TRUE(coalescer_set_library(c, 7, t0 + 100ms).empty());
  EXPECT_TRUE(coalescer_set_library(c, 8, t0 + 200ms).empty());
  EXPECT_TRUE(coalescer_set_library(c, 9, t0 + 300ms).empty());
  EXPECT_EQ(coalescer_next_deadline(c), t0 + 500ms);
  EXPECT_TRUE(coalescer_take_due(c, t0 + 499ms).empty());
  EXPECT_EQ(coalescer_take_due(c, t0 + 500ms), std::vector{lib(9)});
  EXPECT_FALSE(coalescer_next_deadline(c).has_value());
  // The revision last sent again: nothing, inside or after the window.
  EXPECT_TRUE(coalescer_set_library(c, 9, t0 + 600ms).empty());
  EXPECT_FALSE(coalescer_next_deadline(c).has_value());
  EXPECT_TRUE(coalescer_set_library(c, 9, t0 + 2s).empty());
  EXPECT_EQ(coalescer_set_library(c, 10, t0 + 2s), std::vector{lib(10)});
}

TEST(EventCoalescer, JobProgressIsThrottledAndAStateChangeGoesAtOnce) {
  EventCoalescer c;
  const auto first = job(JobKind::Remux, JobState::Running, 0.10f);
  EXPECT_EQ(coalescer_offer_job(c, first, t0), StreamEvent(first));
  for (int i = 1; i <= 9; ++i) {  // every 50 ms within the window
    EXPECT_FALSE(coalescer_offer_job(c, job(JobKind::Remux, JobState::Running, 0.1f + 0.01f * i),
                                     t0 + i * 50ms));
  }
  EXPECT_EQ(coalescer_next_deadline(c), t0 + 500ms);
  const auto due = coalescer_take_due(c, t0 + 500ms);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0], StreamEvent(job(JobKind::Remux, JobState::Running, 0.19f)));  // the latest wins
  EXPECT_FALSE(coalescer_offer_job(c, job(JobKind::Remux, JobState::Running, 0.5f), t0 + 600ms));
  // Done goes out at once; the withheld progress is discarded.
  const auto done = job(JobKind::Remux, JobState::Done, 1.0f);
  EXPECT_EQ(coalescer_offer_job(c, done, t0 + 650ms), StreamEvent(done));
  EXPECT_FALSE(coalescer_next_deadline(c).has_value());
  EXPECT_TRUE(coalescer_take_due(c, t0 + 5s).empty());
  EXPECT_TRUE(c.jobs.empty());  // idle entries are forgotten after their window
}

TEST(EventCoalescer, KindsAndPartsAreThrottledApart) {
  EventCoalescer c;
  EXPECT_TRUE(coalescer_offer_job(c, job(JobKind::Remux, JobState::Running, 0.1f), t0));
  EXPECT_TRUE(coalescer_offer_job(c, job(JobKind::Audio, JobState::Running, 0.1f), t0 + 10ms));
  EXPECT_TRUE(coalescer_offer_job(c, job(JobKind::Remux, JobState::Running, 0.1f, 'b'), t0 + 20ms));
  EXPECT_FALSE(coalescer_offer_job(c, job(JobKind::Audio, JobState::Running, 0.2f), t0 + 30ms));
  EXPECT_EQ(coalescer_next_deadline(c), t0 + 510ms);
  // After the window a same-state event goes at once.
  EXPECT_TRUE(coalescer_offer_job(c, job(JobKind::Remux, JobState::Running, 0.3f), t0 + 500ms));
}

TEST(EventCoalescer, LibraryComesBeforeJobsInOneTake) {
  EventCoalescer c;
  (void)coalescer_set_library(c, 1, t0);
  (void)coalescer_offer_job(c, job(JobKind::Thumb, JobState::Running, 0.1f), t0);
  (void)coalescer_offer_job(c, job(JobKind::Thumb, JobState::Running, 0.2f), t0 + 1ms);
  (void)coalescer_set_library(c, 2, t0 + 1ms);
  const auto due = coalescer_take_due(c, t0 + 600ms);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0], lib(2));
  EXPECT_EQ(due[1], StreamEvent(job(JobKind::Thumb, JobState::Running, 0.2f)));
}

// A part id of its own for each n: its digits in base 16, written a to p.
std::string part_text(int n) {
  std::string id = "p_";
  const auto bits = static_cast<std::uint64_t>(n);
  for (int i = 15; i >= 0; --i) id += static_cast<char>('a' + ((bits >> (4 * i)) & 0xF));
  return id;
}

JobEvent done_job(int n) {
  return JobEvent{*ferrun_core::item_id_parse("i_aaaaaaaaaaaaaaaa"),
                  *ferrun_core::part_id_parse(part_text(n)), JobKind::Remux, JobState::Done, 1.0f};
}

template <class F>
bool eventually(F done, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct HubFixture : ::testing::Test {
  ferrun_core::testing::ThreadedRuntime rt{4};
  ferrun_core::EventSender channel = ferrun_core::event_channel_new();
  ferrun_core::sync::ShutdownSignal shutdown;
  std::atomic<std::uint64_t> revision{7};
  EventHubSlot slot;

  std::function<EventHubInputs()> inputs(std::chrono::steady_clock::duration ping,
                                         std::size_t frames) {
    return [=, this] {
      return EventHubInputs{
          channel, [this] { return revision.load(); }, shutdown, kEventWindow, ping, frames};
    };
  }

  // Frames of one body until `count` of them hold `what` (or the body ends); the views'
  // addresses are kept beside their text.
  std::vector<std::pair<std::string, const char*>> read(http::BodySource& body,
                                                        std::string_view what, std::size_t count) {
    auto got = rt.block_on(
        [](http::BodySource& b, std::string w,
           std::size_t n) -> asio::awaitable<std::vector<std::pair<std::string, const char*>>> {
          std::vector<std::pair<std::string, const char*>> out;
          std::size_t seen = 0;
          while (seen < n) {
            auto piece = co_await b.next();
            if (!piece || piece->empty()) break;
            out.emplace_back(std::string(*piece), piece->data());
            if (piece->find(w) != std::string_view::npos) ++seen;
          }
          co_return out;
        }(body, std::string(what), count));
    return got.value_or(std::vector<std::pair<std::string, const char*>>{});
  }
};

// A burst of job ends while pings fire every millisecond: every stream gets every one,
// the very same frame, after its own opening revision.
TEST_F(HubFixture, EveryEventReachesEveryStreamFramedOnce) {
  constexpr int kJobs = 300;
  std::vector<std::shared_ptr<http::BodySource>> bodies;
  for (int i = 0; i < 3; ++i)
    bodies.push_back(slot.open_stream(rt.executor(), inputs(1ms, 1 << 16)));
  for (int n = 0; n < kJobs; ++n) channel.send(ferrun_core::LibraryEvent(done_job(n)));
  std::vector<std::map<std::string, const char*>> jobs(bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const auto frames = read(*bodies[i], "\"state\":\"done\"", kJobs);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].first, "event: library\ndata: {\"revision\":7}\n\n");
    for (const auto& [text, at] : frames) {
      if (text.starts_with("event: job")) jobs[i].emplace(text, at);
    }
    EXPECT_EQ(jobs[i].size(), static_cast<std::size_t>(kJobs));
  }
  for (const auto& [text, at] : jobs[0]) {
    EXPECT_EQ(jobs[1][text], at);
    EXPECT_EQ(jobs[2][text], at);
  }
}

// A stream that falls a whole ring behind is told where the library stands instead.
TEST_F(HubFixture, AnOverrunStreamGetsTheCurrentRevision) {
  auto slow = slot.open_stream(rt.executor(), inputs(1h, 4));
  auto keeping_up = slot.open_stream(rt.executor(), inputs(1h, 4));
  ASSERT_EQ(read(*slow, "event: library", 1).size(), 1u);
  ASSERT_EQ(read(*keeping_up, "event: library", 1).size(), 1u);
  for (int n = 0; n < 10; ++n) {
    channel.send(ferrun_core::LibraryEvent(done_job(n)));
    ASSERT_EQ(read(*keeping_up, "event: job", 1).size(), 1u);
  }
  revision = 12;
  const auto frames = read(*slow, "event: library", 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, "event: library\ndata: {\"revision\":12}\n\n");
  channel.send(ferrun_core::LibraryEvent(done_job(99)));
  const auto after = read(*slow, "event: job", 1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].first.find(part_text(99)), std::string::npos) << after[0].first;
}

// The hub and its receiver go with the last stream; a stream opened at shutdown says bye.
TEST_F(HubFixture, TheHubEndsWithItsLastStream) {
  auto a = slot.open_stream(rt.executor(), inputs(1ms, 16));
  auto b = slot.open_stream(rt.executor(), inputs(1ms, 16));
  EXPECT_TRUE(slot.active());
  EXPECT_EQ(channel.receiver_count(), 1u);
  a.reset();
  EXPECT_TRUE(slot.active());
  b.reset();
  EXPECT_TRUE(eventually([&] { return !slot.active() && channel.receiver_count() == 0; }));
  shutdown.trigger();
  auto late = slot.open_stream(rt.executor(), inputs(1h, 16));
  const auto frames = read(*late, "event: bye", 1);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].first, "event: bye\ndata: {\"reason\":\"shutdown\"}\n\n");
  EXPECT_TRUE(read(*late, "", 1).empty());  // then the end
}

// A connection's wire whose socket takes at most `room` bytes at once between two writes
// of the stream's own task, and whose peer leaves when the test says so.
class TightWire final : public http::BodyWire {
 public:
  explicit TightWire(std::size_t room) : room_(room), left_(room) {}

  bool chunked() const override { return true; }
  bool direct() const override { return true; }
  std::expected<std::size_t, boost::system::error_code> try_write(
      std::span<const std::string_view> parts) override {
    std::lock_guard lock(mutex_);
    writers_.insert(std::this_thread::get_id());
    std::size_t took = 0;
    for (auto part : parts) {
      const auto n = std::min(part.size(), left_);
      bytes_.append(part.substr(0, n));
      left_ -= n;
      took += n;
      if (n < part.size()) {
        ++cut_;
        break;
      }
    }
    return took;
  }
  asio::awaitable<boost::system::error_code> write(
      std::span<const std::string_view> parts) override {
    std::lock_guard lock(mutex_);
    for (auto part : parts) bytes_.append(part);
    left_ = room_;  // the peer read meanwhile
    ++task_writes_;
    co_return boost::system::error_code{};
  }
  bool watch_peer(std::function<void(boost::system::error_code)> gone) override {
    std::lock_guard lock(mutex_);
    gone_ = std::move(gone);
    return true;
  }

  void peer_leaves() {
    std::function<void(boost::system::error_code)> gone;
    {
      std::lock_guard lock(mutex_);
      gone = gone_;
    }
    gone(asio::error::eof);
  }
  std::string bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::size_t cut() const {
    std::lock_guard lock(mutex_);
    return cut_;
  }
  std::size_t task_writes() const {
    std::lock_guard lock(mutex_);
    return task_writes_;
  }
  // The threads the hub wrote on.
  std::set<std::thread::id> writers() const {
    std::lock_guard lock(mutex_);
    return writers_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t room_;
  std::size_t left_;
  std::string bytes_;
  std::size_t cut_ = 0;
  std::size_t task_writes_ = 0;
  std::set<std::thread::id> writers_;
  std::function<void(boost::system::error_code)> gone_;
};

// The chunks of a chunked body, whole; none when the bytes are not a run of whole chunks.
std::optional<std::vector<std::string>> chunks_of(std::string_view bytes) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    const auto line = bytes.find("\r\n");
    if (line == std::string_view::npos) return std::nullopt;
    const auto size = std::stoul(std::string(bytes.substr(0, line)), nullptr, 16);
    if (bytes.size() < line + 2 + size + 2 || bytes.substr(line + 2 + size, 2) != "\r\n")
      return std::nullopt;
    out.emplace_back(bytes.substr(line + 2, size));
    bytes.remove_prefix(line + 2 + size + 2);
  }
  return out;
}

std::future<boost::system::error_code> write_body(HubFixture& f, http::BodySource& body,
                                                  http::BodyWire& wire) {
  auto* wired = dynamic_cast<http::WiredBodySource*>(&body);
  EXPECT_NE(wired, nullptr);
  return asio::co_spawn(f.rt.executor(), wired->write_to(wire), asio::use_future);
}

// The hub writes each event onto the stream's socket itself; what the socket does not
// take at once, the stream's task writes, the rest of a cut frame first: every frame
// arrives whole and in order, then bye.
TEST_F(HubFixture, AStreamWhoseSocketIsFullGetsEveryFrameWholeInOrder) {
  constexpr int kJobs = 200;
  auto body = slot.open_stream(rt.executor(), inputs(1h, 1 << 16));
  TightWire wire(400);
  auto written = write_body(*this, *body, wire);
  ASSERT_TRUE(eventually([&] { return wire.bytes().find("event: library") != std::string::npos; }));
  for (int n = 0; n < kJobs; ++n) channel.send(ferrun_core::LibraryEvent(done_job(n)));
  ASSERT_TRUE(
      eventually([&] { return wire.bytes().find(part_text(kJobs - 1)) != std::string::npos; }));
  shutdown.trigger();
  ASSERT_EQ(written.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(written.get());

  const auto chunks = chunks_of(wire.bytes());
  ASSERT_TRUE(chunks.has_value()) << wire.bytes();
  ASSERT_EQ(chunks->size(), static_cast<std::size_t>(kJobs + 2));
  EXPECT_EQ(chunks->front(), "event: library\ndata: {\"revision\":7}\n\n");
  for (int n = 0; n < kJobs; ++n) {
    const auto& chunk = (*chunks)[static_cast<std::size_t>(n + 1)];
    EXPECT_TRUE(chunk.starts_with("event: job\n")) << chunk;
    EXPECT_NE(chunk.find(part_text(n)), std::string::npos) << n << ": " << chunk;
  }
  EXPECT_EQ(chunks->back(), "event: bye\ndata: {\"reason\":\"shutdown\"}\n\n");
  // Both ways were taken: frames cut by a full socket, and the task's own writes.
  EXPECT_GT(wire.cut(), 0u);
  EXPECT_GT(wire.task_writes(), 1u);
}

// A stream whose peer leaves ends at once and lets the hub go, though no ping is due.
TEST_F(HubFixture, AStreamWhosePeerLeavesEndsWithoutWaitingForAPing) {
  auto body = slot.open_stream(rt.executor(), inputs(1h, 16));
  TightWire wire(1 << 20);
  auto written = write_body(*this, *body, wire);
  ASSERT_TRUE(eventually([&] { return wire.bytes().find("event: library") != std::string::npos; }));
  channel.send(ferrun_core::LibraryEvent(done_job(1)));
  ASSERT_TRUE(eventually([&] { return wire.bytes().find("event: job") != std::string::npos; }));
  EXPECT_EQ(wire.task_writes(), 1u);  // the job went by the hub alone
  wire.peer_leaves();
  ASSERT_EQ(written.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(written.get(), asio::error::eof);
  body.reset();
  EXPECT_TRUE(eventually([&] { return !slot.active() && channel.receiver_count() == 0; }));
}

// The hub writes an event to the streams of a loop on that loop, though it runs elsewhere,
// and a slice at a time: what else the loop has queued meanwhile (another connection's
// answer) runs between the slices, not after the whole fan-out.
TEST_F(HubFixture, ALoopWritesToItsOwnStreamsAndRunsOtherWorkBetweenSlices) {
  constexpr std::size_t kStreams = 4 * kEventDeliverSlice;
  auto elsewhere = slot.open_stream(rt.executor(), inputs(1h, 16));  // the hub runs on rt
  ferrun_core::testing::ThreadedRuntime loop{1};
  const auto loop_thread = loop.block_on(
      []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  ASSERT_TRUE(loop_thread.has_value());
  std::vector<std::shared_ptr<http::BodySource>> bodies;
  std::vector<std::unique_ptr<TightWire>> wires;
  std::vector<std::future<boost::system::error_code>> written;
  for (std::size_t i = 0; i < kStreams; ++i) {
    bodies.push_back(slot.open_stream(loop.executor(), inputs(1h, 16)));
    wires.push_back(std::make_unique<TightWire>(1 << 20));
    auto* wired = dynamic_cast<http::WiredBodySource*>(bodies.back().get());
    ASSERT_NE(wired, nullptr);
    written.push_back(
        asio::co_spawn(loop.executor(), wired->write_to(*wires.back()), asio::use_future));
  }
  const auto have = [&](std::string_view what) {
    return static_cast<std::size_t>(std::count_if(wires.begin(), wires.end(), [&](const auto& w) {
      return w->bytes().find(what) != std::string::npos;
    }));
  };
  ASSERT_TRUE(eventually([&] { return have("event: library") == kStreams; }));
  // A turn after their opening frames the streams are parked.
  ASSERT_TRUE(loop.block_on([]() -> asio::awaitable<bool> { co_return true; }()));

  // At each of its turns the loop notes how many streams have the job so far.
  std::vector<std::size_t> turns;
  std::atomic<bool> done{false};
  std::function<void()> tick = [&] {
    const auto n = have(part_text(1));
    turns.push_back(n);
    if (n < kStreams && !done) asio::post(loop.executor(), tick);
  };
  asio::post(loop.executor(), tick);
  channel.send(ferrun_core::LibraryEvent(done_job(1)));
  const bool reached = eventually([&] { return have(part_text(1)) == kStreams; });
  done = true;
  ASSERT_TRUE(loop.block_on([]() -> asio::awaitable<bool> { co_return true; }()));
  ASSERT_TRUE(reached);
  EXPECT_TRUE(
      std::any_of(turns.begin(), turns.end(), [](std::size_t n) { return n > 0 && n < kStreams; }));
  for (const auto& w : wires) {
    EXPECT_EQ(w->writers(), std::set{*loop_thread});
    EXPECT_EQ(w->task_writes(), 1u);  // the opening frame; the job went by the hub
  }

  shutdown.trigger();
  for (auto& w : written) {
    ASSERT_EQ(w.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(w.get());
  }
}

struct StreamFixture : ::testing::Test {
  testing::AppFixture app;
  std::shared_ptr<AppState> state = [this] {
    auto s = app.make_state();
    s->library = testing::library_with_files(app.clock, app.sink, {"a.mp4"});
    return s;
  }();
  std::uint64_t revision =
      ferrun_core::library::library_snapshot_current(*state->library)->revision;
  testing::LoopbackServer server{state, app};

  static bool has(const std::string& got, const std::string& what) {
    return got.find(what) != std::string::npos;
  }
};

TEST_F(StreamFixture, StreamGetsTheCurrentRevisionThenChangesThenBye) {
  testing::LoopbackClient client(server.port());
  client.send(testing::request_text("GET", "/v1/events"));
  const auto first = "event: library\ndata: {\"revision\":" + std::to_string(revision) + "}\n\n";
  auto got = client.read_until([&](const std::string& g) { return has(g, first); });
  ASSERT_TRUE(has(got, first)) << got;
  EXPECT_TRUE(has(got, "content-type: text/event-stream\r\n"));
  EXPECT_TRUE(has(got, "cache-control: no-cache\r\n"));
  EXPECT_TRUE(has(got, "transfer-encoding: chunked\r\n"));

  // Messages that are not for clients produce nothing; a new revision arrives after the
  // window of the first.
  app.events.send(ferrun_core::LibraryEvent::connection_opened(
      boost::asio::ip::make_address("10.0.0.1"), ferrun_core::TransportKind::Tcp));
  app.events.send(ferrun_core::LibraryEvent(ferrun_core::LibraryEvent::ServerStatusChanged{}));
  app.events.send(ferrun_core::LibraryEvent(ferrun_core::LibraryEvent::Library{revision + 5}));
  const auto next = "event: library\ndata: {\"revision\":" + std::to_string(revision + 5) + "}\n\n";
  got = client.read_until([&](const std::string& g) { return has(g, next); });
  ASSERT_TRUE(has(got, next)) << got;
  EXPECT_FALSE(has(got, "client"));

  state->shutdown.trigger();
  got = client.read_until([&](const std::string& g) { return has(g, "\r\n0\r\n\r\n"); });
  const auto bye = std::string("event: bye\ndata: {\"reason\":\"shutdown\"}\n\n");
  ASSERT_TRUE(has(got, bye)) << got;
  EXPECT_EQ(got.find(bye), got.rfind(bye));  // one bye only
  const auto rs = testing::parse_responses(got);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs[0].body.ends_with(bye));
}

TEST_F(StreamFixture, ShutdownNoticeOnTheChannelAlsoSaysBye) {
  testing::LoopbackClient client(server.port());
  client.send(testing::request_text("GET", "/v1/events"));
  client.read_until([&](const std::string& g) { return has(g, "event: library"); });
  app.events.send(ferrun_core::LibraryEvent(ferrun_core::LibraryEvent::ShuttingDown{}));
  const auto got = client.read_until([&](const std::string& g) { return has(g, "\r\n0\r\n\r\n"); });
  EXPECT_TRUE(has(got, "event: bye\ndata: {\"reason\":\"shutdown\"}\n\n")) << got;
  EXPECT_FALSE(client.timed_out);
}

// The client's close is noticed while the stream is idle: its connection and the hub go
// well before the first ping (15 s) would have found it.
TEST_F(StreamFixture, AClosedStreamIsReleasedBeforeAnyPing) {
  {
    testing::LoopbackClient client(server.port());
    client.send(testing::request_text("GET", "/v1/events"));
    client.read_until([&](const std::string& g) { return has(g, "event: library"); });
    ASSERT_EQ(app.events.receiver_count(), 1u);
  }
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (app.events.receiver_count() != 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(app.events.receiver_count(), 0u);
}

TEST_F(StreamFixture, JobEventsReachTheStream) {
  testing::LoopbackClient client(server.port());
  client.send(testing::request_text("GET", "/v1/events"));
  client.read_until([&](const std::string& g) { return has(g, "event: library"); });
  app.events.send(ferrun_core::LibraryEvent(job(JobKind::Probe, JobState::Running, 0.5f)));
  const auto got = client.read_until([&](const std::string& g) { return has(g, "event: job"); });
  EXPECT_TRUE(has(
      got,
      "event: job\ndata: {\"item_id\":\"i_aaaaaaaaaaaaaaaa\",\"part_id\":\"p_aaaaaaaaaaaaaaaa\","
      "\"kind\":\"probe\",\"state\":\"running\",\"progress\":0.5}\n\n"))
      << got;
}

}  // namespace
}  // namespace ferrun_server::api::events_test
