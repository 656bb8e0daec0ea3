// The loopback enhancer client: the start-up grace with the stand-in program started by
// the supervisor, and the exchange and its time limits against listeners of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "ferrun_core/fs/unique_fd.hpp"
#include "ferrun_core/testing/manual_clock.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/enhancer/client.hpp"
#include "ferrun_server/enhancer/locate.hpp"
#include "ferrun_server/tests/enhancer/helper/env_reader.hpp"
#include "ferrun_server/tests/enhancer/helper/fake_content.hpp"

namespace ferrun_server::enhancer::client_test {

namespace fs = std::filesystem;
namespace enh = ferrun_server::enhancer;
namespace http = ferrun_server::http;
using ferrun_core::IoKind;
using ferrun_core::fs::UniqueFd;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::ThreadedRuntime;
using namespace std::chrono_literals;

namespace {

namespace asio = boost::asio;

struct Env {
  std::map<std::string, std::string, std::less<>> vars;
  fs::path program_dir;
  ferrun_jobs::EnvironmentReader reader() const {
    return ferrun_server::testing::fixed_environment(vars, program_dir);
  }
};

// A listening socket on 127.0.0.1 with a port the system chose.
UniqueFd listen_loopback(int backlog, std::uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

UniqueFd connect_loopback(std::uint16_t port, bool blocking = true) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

// Accepts one connection, keeps the request head it got, answers `reply` (nothing when
// empty) and holds the connection open until the test lets it go.
class OneShotPeer {
 public:
  explicit OneShotPeer(std::string reply) : listener_(listen_loopback(4, port_)) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(conn.get(), buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        head_ = got;
      }
      if (!reply.empty()) (void)!::write(conn.get(), reply.data(), reply.size());
      while (!release_) std::this_thread::sleep_for(5ms);
    });
  }
  ~OneShotPeer() {
    release_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string head() {
    std::lock_guard lock(mutex_);
    return head_;
  }

 private:
  std::uint16_t port_ = 0;
  UniqueFd listener_;
  std::mutex mutex_;
  std::string head_;
  std::atomic<bool> release_{false};
  std::thread thread_;
};

struct Client {
  TempDir tmp;
  asio::thread_pool pool{2};
  ThreadedRuntime rt{pool, 2};
  Env env;

  std::shared_ptr<enh::EnhancerSupervisor> given(std::uint16_t port) {
    env.vars[std::string(enh::kEnhancerAddrVariable)] = "127.0.0.1:" + std::to_string(port);
    return enh::enhancer_supervisor_from_env(pool.get_executor(),
                                             {.env = env.reader(), .clock = {}});
  }
  // The stand-in program planted where the supervisor finds it, started by it.
  std::shared_ptr<enh::EnhancerSupervisor> spawning(
      const std::string& config, std::shared_ptr<const ferrun_core::Clock> clock = {}) {
    env.program_dir = tmp.path();
    fs::create_symlink(FERRUN_FAKE_ENHANCER, tmp / std::string(enh::kEnhancerExeName));
    std::ofstream(tmp / std::string(ferrun_server::testing::fake_enhancer::kConfigName)) << config;
    return enh::enhancer_supervisor_from_env(pool.get_executor(),
                                             {.env = env.reader(), .clock = std::move(clock)});
  }
  enh::EnhancerResult request(std::shared_ptr<enh::EnhancerSupervisor> sup, http::Method method,
                              std::string path, std::optional<std::string> range,
                              std::chrono::milliseconds timeout) {
    auto got = rt.block_on(enh::enhancer_request(std::move(sup), 47800, method, std::move(path),
                                                 std::move(range), timeout));
    if (!got) return std::unexpected(ferrun_core::IoError::make(IoKind::Other, "test deadline"));
    return std::move(*got);
  }
};

}  // namespace

TEST(EnhancerClient, FirstRequestWaitsForAProgramThatStartsListeningLate) {
  Client c;
  // The grace on a clock of the test's own: a child slow to start on a loaded machine
  // cannot outlast it.
  auto sup =
      c.spawning("listen_delay_ms=1000\n", std::make_shared<ferrun_core::testing::ManualClock>());
  auto got = c.request(sup, http::Method::Get, "/v1/enhanced/status", std::nullopt, 10s);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(*got->body, "{\"state\":\"idle\"}");
  EXPECT_EQ(got->content_type, std::optional<std::string>("application/json"));
  c.rt.block_on(enh::enhancer_stop(sup));
}

TEST(EnhancerClient, TheGraceCoversLaterRequestsUntilItEnds) {
  Client c;
  // The grace on a clock of the test's own, as above.
  auto clock = std::make_shared<ferrun_core::testing::ManualClock>();
  auto sup = c.spawning("listen_delay_ms=1500\n", clock);
  // Refusals are retried until the request's own limit: that ends it, not the refusal.
  auto early = c.request(sup, http::Method::Get, "/v1/enhanced/status", std::nullopt, 300ms);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().text(), "enhancer connect timed out");
  // A request well inside the grace, but after the first one gave up, still retries.
  clock->advance_ms(enh::kStartGraceMs / 2);
  auto later = c.request(sup, http::Method::Get, "/v1/enhanced/status", std::nullopt, 10s);
  ASSERT_TRUE(later.has_value()) << later.error().text();
  EXPECT_EQ(later->status, 200);
  c.rt.block_on(enh::enhancer_stop(sup));
}

TEST(EnhancerClient, RefusalsStopWhenTheGraceEndsOrTheChildExits) {
  struct Case {
    const char* name;
    const char* config;
  };
  for (const Case& k : {Case{"listens only after the grace", "listen_delay_ms=3000\n"},
                        Case{"exits during its start", "exit_after_ms=200\n"}}) {
    SCOPED_TRACE(k.name);
    Client c;
    auto sup = c.spawning(k.config);
    const auto started = std::chrono::steady_clock::now();
    auto got = c.request(sup, http::Method::Get, "/v1/enhanced/status", std::nullopt, 10s);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), IoKind::ConnectionRefused) << got.error().text();
    // Well before the request's own limit: the retries ended with the grace or the child.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
    c.rt.block_on(enh::enhancer_stop(sup));
  }
}

// A given address is asked once: each failure of the peer or of the time limits ends the
// request with its own error.
TEST(EnhancerClient, AGivenAddressFailsWithThePeersFault) {
  // Sets up the peer; what it returns is held until the request ended.
  using Peer = std::function<std::shared_ptr<void>(std::uint16_t & port)>;
  struct Case {
    const char* name;
    Peer peer;
    std::chrono::milliseconds limit;
    IoKind kind;
    const char* text;  // empty: any
  };
  const Case cases[] = {
      {"nobody listens: not retried",
       [](std::uint16_t& port) -> std::shared_ptr<void> {
         (void)listen_loopback(1, port);
         return nullptr;
       },
       10s, IoKind::ConnectionRefused, ""},
      {"the connection never completes",
       [](std::uint16_t& port) -> std::shared_ptr<void> {
         // A backlog of zero holds one connection; the system drops further attempts
         // unanswered.
         auto held = std::make_shared<std::vector<UniqueFd>>();
         held->push_back(listen_loopback(0, port));
         for (int i = 0; i < 3; ++i) held->push_back(connect_loopback(port, false));
         // The first attempt takes the queue's one place once it is connected.
         pollfd first{(*held)[1].get(), POLLOUT, 0};
         EXPECT_EQ(::poll(&first, 1, 10'000), 1);
         return held;
       },
       300ms, IoKind::TimedOut, "enhancer connect timed out"},
      {"the peer stays silent",
       [](std::uint16_t& port) -> std::shared_ptr<void> {
         auto peer = std::make_shared<OneShotPeer>("");
         port = peer->port();
         return peer;
       },
       300ms, IoKind::TimedOut, "enhancer request timed out"},
      {"the answer is not HTTP",
       [](std::uint16_t& port) -> std::shared_ptr<void> {
         auto peer = std::make_shared<OneShotPeer>("NOT HTTP\r\n\r\n");
         port = peer->port();
         return peer;
       },
       10s, IoKind::Other, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    std::uint16_t port = 0;
    const auto held = k.peer(port);
    auto got =
        c.request(c.given(port), http::Method::Get, "/v1/enhanced/status", std::nullopt, k.limit);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), k.kind) << got.error().text();
    if (*k.text != 0) {
      EXPECT_EQ(got.error().text(), k.text);
    }
  }
}

TEST(EnhancerClient, RequestsCarryOnlyHostConnectionAndTheRange) {
  struct Case {
    http::Method method;
    std::optional<std::string> range;
    std::string head;
  };
  const std::vector<Case> cases = {
      {http::Method::Get, std::nullopt,
       "GET /v1/enhanced/x/index.m3u8?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
       "close\r\n\r\n"},
      {http::Method::Head, "bytes=5-9",
       "HEAD /v1/enhanced/x/index.m3u8?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
       "Range: bytes=5-9\r\n\r\n"},
  };
  for (const auto& k : cases) {
    Client c;
    // The answer names a length, but sends no body: HEAD must not wait for one.
    OneShotPeer peer(
        k.method == http::Method::Head
            ? "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nContent-Length: 12345\r\n"
              "Content-Range: bytes 5-9/20\r\nContent-Range: bytes 0-0/1\r\n\r\n"
            : "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
    auto got =
        c.request(c.given(peer.port()), k.method, "/v1/enhanced/x/index.m3u8?a=1", k.range, 10s);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(peer.head(), k.head);
    if (k.method == http::Method::Head) {
      EXPECT_EQ(got->status, 206);
      EXPECT_EQ(got->content_length, std::optional<std::string>("12345"));
      EXPECT_EQ(got->content_range, std::optional<std::string>("bytes 5-9/20"));
      EXPECT_EQ(*got->body, "");
    } else {
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->content_type, std::nullopt);
      EXPECT_EQ(*got->body, "abc");
    }
  }
}

}  // namespace ferrun_server::enhancer::client_test
