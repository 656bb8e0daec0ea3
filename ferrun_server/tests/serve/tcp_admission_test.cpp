// The bounds a TCP peer meets on real loopback sockets: connections per address, the
// descriptor reserve (a server in a child process with a lowered RLIMIT_NOFILE, so that
// the clients' descriptors are not counted against it), accepts that fail for want of
// descriptors, and request bodies charged per address as they arrive.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_server/api/error.hpp"
#include "ferrun_server/api/router.hpp"
#include "ferrun_server/http/message.hpp"
#include "ferrun_server/serve/tcp_serve.hpp"
#include "ferrun_server/testing/app_fixture.hpp"
#include "ferrun_server/testing/server_runtime.hpp"
#include "ferrun_server/tests/support/http_parse.hpp"
#include "ferrun_transport/descriptor_limit.hpp"

namespace ferrun_server::serve::tcp_admission_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A plain socket from a chosen loopback address; every wait has a deadline.
class RawClient {
 public:
  RawClient(const char* source, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    connected = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  // False when the peer stops taking bytes (or left) before all went.
  bool send(std::string_view bytes, std::chrono::milliseconds limit = 5s) {
    const auto until = Clock::now() + limit;
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN) return false;
      if (!wait(POLLOUT, until)) return false;
    }
    return true;
  }

  // Reads until `enough` holds, the peer closes, or the deadline.
  std::string read_until(const std::function<bool(const std::string&)>& enough,
                         std::chrono::milliseconds limit = 5s) {
    const auto until = Clock::now() + limit;
    char buf[65536];
    while (!enough(received_) && !closed) {
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        received_.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        closed = true;
      } else if (!wait(POLLIN, until)) {
        break;
      }
    }
    return received_;
  }
  std::vector<testing::ParsedResponse> responses(std::size_t count) {
    read_until(
        [&](const std::string& got) { return testing::parse_responses(got).size() >= count; });
    return testing::parse_responses(received_);
  }
  bool wait_closed(std::chrono::milliseconds limit = 5s) {
    read_until([](const std::string&) { return false; }, limit);
    return closed;
  }

  const std::string& received_text() const { return received_; }

  bool connected = false;
  bool closed = false;

 private:
  bool wait(short events, Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }
  int fd_ = -1;
  std::string received_;
};

std::string get(std::string_view target, bool close = false) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

api::HandlerResult text_answer(std::string text) {
  return http::bytes_response(200, "text/plain", std::move(text));
}

// ---- a server whose descriptor limit is lowered, in a child process ----

// Opens /dev/null `count` times, or until the limit; gives them back on destruction.
struct HeldFiles {
  explicit HeldFiles(std::size_t count) {
    while (fds.size() < count) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds.push_back(fd);
    }
  }
  ~HeldFiles() {
    for (int fd : fds) ::close(fd);
  }
  std::vector<int> fds;
};

// The child: a TCP server on 127.0.0.1 on one thread, answering on `commands` with its
// admission's counts ("connections waiting capacity reserve accept_failed"), so that
// asking costs no connection, and with these routes:
//   /files   opens `kReserveFiles` files at once and answers how many opened
//   /hog     opens files until none can be and holds them until an accept has failed for
//            want of descriptors, then answers
constexpr std::size_t kReserveFiles = 64;

asio::awaitable<void> answer_counts(int commands, int answers,
                                    std::shared_ptr<TcpAdmission> admission,
                                    std::shared_ptr<std::atomic<bool>> accept_failed,
                                    std::shared_ptr<std::atomic<std::size_t>> held) {
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, commands);
  for (;;) {
    char command = 0;
    auto [ec, n] =
        co_await in.async_read_some(asio::buffer(&command, 1), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) ::_exit(0);  // the test has gone
    const auto c = admission->counts();
    const auto line = fmt::format("{} {} {} {} {} {}\n", c.connections, c.waiting, c.capacity,
                                  c.reserve, accept_failed->load() ? 1 : 0, held->load());
    if (::write(answers, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(6);
  }
}

[[noreturn]] void run_limited_server(std::size_t limit, int commands, int answers) {
  rlimit lowered{};
  ::getrlimit(RLIMIT_NOFILE, &lowered);
  lowered.rlim_cur = limit;
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(3);
  ferrun_core::testing::LogCapture logs;
  asio::io_context io(1);
  testing::AppFixture app;
  auto state = app.make_state();
  api::Router router(state);
  ServeContext ctx{router, app.registry, app.settings->subscribe()};
  auto accept_failed = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<std::atomic<std::size_t>>(0);
  router.route(http::Method::Get, "/files",
               [](api::HandlerContext) -> asio::awaitable<api::HandlerResult> {
                 HeldFiles files(kReserveFiles);
                 co_return text_answer(std::to_string(files.fds.size()));
               });
  router.route(
      http::Method::Get, "/hog",
      [&logs, accept_failed, held](api::HandlerContext) -> asio::awaitable<api::HandlerResult> {
        auto files = std::make_unique<HeldFiles>(std::size_t{1} << 20);
        held->store(files->fds.size());
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 2000 && !accept_failed->load(); ++i) {
          for (const auto& line : logs.lines()) {
            if (line.find("TCP accept failed; retrying") != std::string::npos &&
                line.find("Too many open files") != std::string::npos)
              accept_failed->store(true);
          }
          timer.expires_after(5ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        files.reset();
        held->store(0);
        co_return text_answer("released");
      });
  ctx.router = router;
  ferrun_transport::TcpListenOptions options;
  auto listener = ferrun_transport::tcp_socket_bind(
      io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, options);
  if (!listener) ::_exit(4);
  const std::string port = std::to_string((*listener)->local_endpoint().port()) + "\n";
  if (::write(answers, port.data(), port.size()) != static_cast<ssize_t>(port.size())) ::_exit(5);
  ferrun_core::sync::ShutdownSignal stop;
  auto [stopped, ignored] = ferrun_core::sync::make_oneshot<std::monostate>();
  asio::co_spawn(io, answer_counts(commands, answers, ctx.admission, accept_failed, held),
                 asio::detached);
  asio::co_spawn(io, serve_tcp(*listener, options, ctx, stop, std::move(stopped)), asio::detached);
  io.run();
  ::_exit(0);
}

class LimitedServer {
 public:
  explicit LimitedServer(std::size_t limit) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      run_limited_server(limit, to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    commands_ = to_child[1];
    answers_ = from_child[0];
    if (pid_ <= 0) return;
    const auto line = read_line();
    started = !line.empty() && std::sscanf(line.c_str(), "%hu", &port) == 1;
  }
  LimitedServer(const LimitedServer&) = delete;
  LimitedServer& operator=(const LimitedServer&) = delete;
  ~LimitedServer() {
    if (commands_ >= 0) ::close(commands_);
    if (answers_ >= 0) ::close(answers_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  struct Counts {
    std::size_t connections = 0, waiting = 0, capacity = 0, reserve = 0;
    bool accept_failed = false;
    std::size_t held_files = 0;  // by /hog
  };
  std::optional<Counts> counts() {
    if (::write(commands_, "?", 1) != 1) return std::nullopt;
    const auto line = read_line();
    Counts c;
    int failed = 0;
    if (std::sscanf(line.c_str(), "%zu %zu %zu %zu %d %zu", &c.connections, &c.waiting, &c.capacity,
                    &c.reserve, &failed, &c.held_files) != 6)
      return std::nullopt;
    c.accept_failed = failed != 0;
    return c;
  }

  bool started = false;
  std::uint16_t port = 0;

 private:
  std::string read_line() {
    std::string line;
    char c = 0;
    pollfd p{answers_, POLLIN, 0};
    while (::poll(&p, 1, 10'000) > 0 && ::read(answers_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return {};
  }

  pid_t pid_ = -1;
  int commands_ = -1;
  int answers_ = -1;
};

// Room for the reserve whole and a few hundred connections beside what the test process
// has open already (the child inherits those).
std::size_t lowered_limit() {
  return std::max<std::size_t>(1024, ferrun_transport::descriptors_open() + 4 * kDescriptorReserve);
}

// The idle connections fill what the reserve leaves; the next one closes the oldest of
// them (a batch), not the newest, and is answered; the reserve still opens files.
TEST(TcpAdmission, ReserveReachedClosesTheOldestWaitingConnectionAndServes) {
  LimitedServer server(lowered_limit());
  ASSERT_TRUE(server.started);
  const auto first = server.counts();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->reserve, kDescriptorReserve);
  const std::size_t capacity = first->capacity;
  ASSERT_GT(capacity, 2 * kReclaimBatch);
  // Spread over addresses so that no address reaches its own bound.
  const auto source = [](std::size_t i) { return "127.0.0." + std::to_string(2 + i % 8); };
  std::vector<std::unique_ptr<RawClient>> idle;
  idle.push_back(std::make_unique<RawClient>(source(0).c_str(), server.port));
  // The first is the oldest waiting: the server has it before the others come.
  ASSERT_TRUE(wait_for([&] {
    const auto c = server.counts();
    return c && c->waiting == 1;
  }));
  while (idle.size() < capacity) {
    idle.push_back(std::make_unique<RawClient>(source(idle.size()).c_str(), server.port));
    ASSERT_TRUE(idle.back()->connected);
  }
  ASSERT_TRUE(wait_for([&] {
    const auto c = server.counts();
    return c && c->connections == capacity && c->waiting == capacity;
  }));

  RawClient over("127.0.0.1", server.port);
  ASSERT_TRUE(over.send(get("/files")));
  const auto answered = over.responses(1);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].status, 200u);
  EXPECT_EQ(answered[0].body, std::to_string(kReserveFiles));
  EXPECT_TRUE(idle.front()->wait_closed());
  EXPECT_TRUE(idle[kReclaimBatch - 1]->wait_closed());
  auto& newest = idle.back();
  ASSERT_TRUE(newest->send(get("/files")));
  const auto kept = newest->responses(1);
  ASSERT_EQ(kept.size(), 1u) << "the newest waiting connection was closed";
  EXPECT_EQ(kept[0].status, 200u);
  const auto after = server.counts();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->connections, capacity - kReclaimBatch + 1);
}

// An accept that fails for want of descriptors is tried again, not given up: the waiting
// peer is served once descriptors are free again.
TEST(TcpAdmission, AcceptWithoutDescriptorsIsRetried) {
  LimitedServer server(lowered_limit());
  ASSERT_TRUE(server.started);
  RawClient hog("127.0.0.1", server.port);
  ASSERT_TRUE(hog.send(get("/hog")));
  ASSERT_TRUE(wait_for([&] {
    const auto c = server.counts();
    return c && c->held_files > 0;
  }));
  // Queued by the system while the server has no descriptor to take it with.
  RawClient waiting("127.0.0.1", server.port);
  ASSERT_TRUE(waiting.send(get("/files")));
  const auto rs = waiting.responses(1);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].status, 200u);
  EXPECT_EQ(rs[0].body, std::to_string(kReserveFiles));
  const auto released = hog.responses(1);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].body, "released");
  const auto counts = server.counts();
  ASSERT_TRUE(counts.has_value());
  EXPECT_TRUE(counts->accept_failed) << "no accept failed while the files were held";
}

// ---- the same process: connections per address, bodies per address ----

TEST(TcpAdmission, AnAddressOverItsBoundIsClosedAndOthersAreServed) {
  testing::AppFixture app;
  auto state = app.make_state();
  api::Router router(state);
  router.route(http::Method::Get, "/hello",
               [](api::HandlerContext) -> asio::awaitable<api::HandlerResult> {
                 co_return text_answer("hello");
               });
  ServeContext ctx{router, app.registry, app.settings->subscribe()};
  auto admission = ctx.admission;
  testing::BasicServerRuntime<testing::TcpListen> runtime(ctx, *app.settings->borrow(), 2);
  const auto crowd = asio::ip::make_address("127.0.0.2");
  std::vector<std::unique_ptr<RawClient>> held;
  for (std::size_t i = 0; i < kTcpConnectionsPerAddress; ++i) {
    held.push_back(std::make_unique<RawClient>("127.0.0.2", runtime.port()));
    ASSERT_TRUE(held.back()->connected);
  }
  ASSERT_TRUE(wait_for([&] { return admission->from(crowd) == kTcpConnectionsPerAddress; }));

  RawClient one_more("127.0.0.2", runtime.port());
  ASSERT_TRUE(one_more.connected);
  EXPECT_TRUE(one_more.wait_closed());
  EXPECT_EQ(one_more.received_text(), "");

  RawClient other("127.0.0.1", runtime.port());
  ASSERT_TRUE(other.send(get("/hello")));
  const auto answered = other.responses(1);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].body, "hello");
  // The address's own connections are still served, and a place freed is taken again.
  ASSERT_TRUE(held.back()->send(get("/hello")));
  EXPECT_EQ(held.back()->responses(1).size(), 1u);
  held.front().reset();
  ASSERT_TRUE(wait_for([&] { return admission->from(crowd) == kTcpConnectionsPerAddress - 1; }));
  RawClient again("127.0.0.2", runtime.port());
  ASSERT_TRUE(again.send(get("/hello")));
  EXPECT_EQ(again.responses(1).size(), 1u);
}

std::string put_head(std::uint64_t length) {
  return "PUT /sink HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// Bodies announced and withheld cost nothing; one address that sends its bodies slowly is
// held to its share; a PUT from another address is answered meanwhile; and every charge
// comes back when the bodies end.
TEST(TcpAdmission, BodiesAreChargedAsTheyArrivePerAddress) {
  testing::AppFixture app;
  auto state = app.make_state();
  api::Router router(state);
  router.route(http::Method::Put, "/sink",
               [](api::HandlerContext c) -> asio::awaitable<api::HandlerResult> {
                 auto body = co_await c.request.body_reader->read();
                 if (!body) co_return api::api_error_response(api::api_error_from_status(503, ""));
                 co_return text_answer(std::to_string(body->size()));
               });
  ServeContext ctx{router, app.registry, app.settings->subscribe()};
  auto budget = ctx.body_budget;
  testing::BasicServerRuntime<testing::TcpListen> runtime(ctx, *app.settings->borrow(), 2);
  const auto slow = asio::ip::make_address("127.0.0.2");
  constexpr std::uint64_t kLimit = http::kRequestBodyLimit;

  std::vector<std::unique_ptr<RawClient>> withheld;
  for (int i = 0; i < 16; ++i) {
    withheld.push_back(std::make_unique<RawClient>("127.0.0.3", runtime.port()));
    ASSERT_TRUE(withheld.back()->send(put_head(kLimit)));
  }
  // Three bodies of three quarters of the limit each: two fit the address's share.
  const std::string part(kLimit * 3 / 4, 'x');
  std::vector<std::unique_ptr<RawClient>> senders;
  // One after another: two bodies crossing the share at once may both be refused, which
  // is no fault but leaves nothing fixed to look at.
  for (std::uint64_t i = 0; i < 3; ++i) {
    senders.push_back(std::make_unique<RawClient>("127.0.0.2", runtime.port()));
    ASSERT_TRUE(senders.back()->send(put_head(kLimit)));
    senders.back()->send(part, 2s);
    if (i < 2) {
      ASSERT_TRUE(wait_for([&] { return budget->held_by(slow) == (i + 1) * part.size(); }));
    }
  }
  // One of them crosses the share and is refused at once; the other two stay held whole.
  ASSERT_TRUE(wait_for([&] { return budget->held_by(slow) == 2 * part.size(); }));
  std::size_t refused = 0;
  ASSERT_TRUE(wait_for([&] {
    refused = 0;
    for (auto& s : senders) {
      s->read_until([](const std::string&) { return false; }, 1ms);
      const auto rs = testing::parse_responses(s->received_text());
      if (rs.size() == 1 && rs[0].status == 503) ++refused;
    }
    return refused > 0;
  }));
  EXPECT_EQ(refused, 1u);
  EXPECT_LE(budget->held_by(slow), kBodyShareBytes);

  RawClient other("127.0.0.1", runtime.port());
  const std::string body(kLimit, 'y');
  ASSERT_TRUE(other.send(put_head(body.size()) + body));
  const auto answered = other.responses(1);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].status, 200u);
  EXPECT_EQ(answered[0].body, std::to_string(body.size()));

  withheld.clear();
  senders.clear();
  EXPECT_TRUE(wait_for([&] { return budget->left() == kBodyBudgetBytes; }));
  EXPECT_EQ(budget->held_by(slow), 0u);
}

TEST(TcpAdmission, BodyBudgetSharesAndGivesBack) {
  const auto a = asio::ip::make_address("10.0.0.1");
  const auto b = asio::ip::make_address("10.0.0.2");
  auto budget = std::make_shared<BodyBudget>(100, 40);
  {
    BodyBudget::Lease a1(budget, a);
    BodyBudget::Lease a2(budget, a);
    EXPECT_TRUE(a1.hold(30));
    EXPECT_TRUE(a1.hold(20));  // less than held: nothing changes
    EXPECT_EQ(a1.held(), 30u);
    EXPECT_FALSE(a2.hold(11)) << "over the address's share";
    EXPECT_TRUE(a2.hold(10));
    EXPECT_EQ(budget->held_by(a), 40u);
    BodyBudget::Lease b1(budget, b);
    BodyBudget::Lease b2(budget, b);
    EXPECT_TRUE(b1.hold(40));
    EXPECT_TRUE(a2.hold(10));  // what was held already counts once
    BodyBudget::Lease c1(budget, asio::ip::make_address("10.0.0.3"));
    EXPECT_TRUE(c1.hold(20));
    EXPECT_FALSE(c1.hold(21)) << "over the server's budget";
    EXPECT_EQ(budget->left(), 0u);
  }
  EXPECT_EQ(budget->left(), 100u);
  EXPECT_EQ(budget->held_by(a), 0u);
}

// Closes go to the longest waiters: a connection that worked and waits again is the newest,
// one that works is not closed, and each close names the wait it ends.
TEST(TcpAdmission, ReclaimTakesTheLongestWaitersAcrossRequests) {
  auto admission = std::make_shared<TcpAdmission>(AdmissionLimits{.descriptors = 4096});
  std::vector<std::pair<char, std::uint64_t>> closed;
  std::vector<std::shared_ptr<TcpAdmission::Ticket>> tickets;
  for (const char name : {'a', 'b', 'c', 'd'}) {
    auto ticket = admission->admit(asio::ip::make_address("10.0.0.1"), -1);
    ASSERT_TRUE(ticket.has_value());
    (*ticket)->on_close([&closed, name](std::uint64_t round) { closed.emplace_back(name, round); });
    (*ticket)->waiting(1);
    tickets.push_back(*ticket);
  }
  auto& a = tickets[0];
  auto& b = tickets[1];
  auto& c = tickets[2];
  auto& d = tickets[3];
  a->working();
  a->waiting(2);  // a kept-alive connection's next wait
  b->working();
  c->working();
  c->waiting(2);
  c->working();
  c->waiting(3);
  d->waiting(4);  // waits again without a request between: it moves to the end too
  EXPECT_EQ(admission->counts().waiting, 3u);
  while (admission->reclaim_for_accept() > 0) {
  }
  const std::vector<std::pair<char, std::uint64_t>> expected{{'a', 2}, {'c', 3}, {'d', 4}};
  EXPECT_EQ(closed, expected);
  EXPECT_EQ(admission->counts().waiting, 0u);
  // The busy one was never listed; once it waits it is the only one to close.
  b->waiting(5);
  EXPECT_EQ(admission->reclaim_for_accept(), 1u);
  EXPECT_EQ(closed.back(), std::pair('b', std::uint64_t{5}));
  EXPECT_EQ(admission->counts().connections, 0u) << "every one was closed, so none counts";
}

}  // namespace
}  // namespace ferrun_server::serve::tcp_admission_test
