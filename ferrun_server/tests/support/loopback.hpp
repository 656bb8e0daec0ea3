// A server on 127.0.0.1 with its own runtime threads, and a small HTTP/1.1 client over a
// real socket, for tests. Every client operation runs against a deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "ferrun_server/serve/listeners.hpp"
#include "ferrun_server/testing/app_fixture.hpp"
#include "ferrun_server/testing/server_runtime.hpp"
#include "ferrun_server/tests/support/http_parse.hpp"

namespace ferrun_server::testing {

namespace asio = boost::asio;

// A server on 127.0.0.1 (port chosen by the system) with two runtime threads, serving
// the API router through the listener of `Listen`.
template <class Listen>
struct BasicLoopbackServer {
  explicit BasicLoopbackServer(
      std::shared_ptr<api::AppState> st, AppFixture& app,
      std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(30),
      std::chrono::steady_clock::duration drain = std::chrono::milliseconds(1500),
      std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(30))
      : state(std::move(st)),
        runtime(serve::ServeContext{api::api_router(state), app.registry, app.settings->subscribe(),
                                    header_timeout, drain, body_timeout},
                *app.settings->borrow(), 2, listen) {}
  // Serving `router` instead of the API's.
  BasicLoopbackServer(std::shared_ptr<api::AppState> st, AppFixture& app, api::Router router)
      : state(std::move(st)),
        runtime(serve::ServeContext{std::move(router), app.registry, app.settings->subscribe()},
                *app.settings->borrow(), 2, listen) {}
  // Stops as the server does: open event streams say bye, the listener drains, and the
  // runtime ends once nothing is left to run.
  ~BasicLoopbackServer() {
    state->shutdown.trigger();
    runtime.stop_and_wait();
    EXPECT_TRUE(runtime.finish()) << "tasks were still running when the server went";
  }
  std::uint16_t port() const { return runtime.port(); }

  // Triggers the listener's stop, lets go of its handle and waits for the "stopped"
  // notice and the accept loop's end; true when both came.
  bool stop_and_wait(std::chrono::seconds limit = std::chrono::seconds(10)) {
    return runtime.stop_and_wait(limit);
  }

  Listen listen;
  std::shared_ptr<api::AppState> state;
  BasicServerRuntime<Listen> runtime;
  std::optional<typename Listen::Handle>& handle = runtime.handle;
};

using LoopbackServer = BasicLoopbackServer<TcpListen>;

// One connection; each call runs the client's own context until done or its deadline.
class LoopbackClient {
 public:
  explicit LoopbackClient(std::uint16_t port,
                          std::chrono::milliseconds deadline = std::chrono::seconds(10))
      : socket_(io_), deadline_(deadline) {
    boost::system::error_code ec;
    socket_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    connected = !ec;
  }

  void send(std::string_view bytes) {
    run([&]() -> asio::awaitable<void> {
      co_await asio::async_write(socket_, asio::buffer(bytes), asio::use_awaitable);
    });
  }

  // Reads until `enough` holds for what arrived, the peer closes, or the deadline.
  template <class Enough>
  std::string read_until(Enough enough) {
    run([&]() -> asio::awaitable<void> {
      std::array<char, 65536> buf;
      while (!enough(received_)) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf),
                                                        asio::as_tuple(asio::use_awaitable));
        received_.append(buf.data(), n);
        if (ec) {
          closed = true;
          break;
        }
      }
    });
    return received_;
  }

  // Reads until the peer closes, keeping the first `keep` bytes; returns the byte count.
  std::uint64_t drain_counting(std::size_t keep) {
    std::uint64_t total = received_.size();
    run([&]() -> asio::awaitable<void> {
      std::vector<char> buf(1 << 20);
      for (;;) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf),
                                                        asio::as_tuple(asio::use_awaitable));
        total += n;
        if (received_.size() < keep)
          received_.append(buf.data(), std::min(n, keep - received_.size()));
        if (ec) {
          closed = true;
          break;
        }
      }
    });
    return total;
  }

  // Reads until `count` answers have arrived (or the peer closes) and returns them.
  std::vector<ParsedResponse> responses(std::size_t count, const std::vector<bool>& heads = {}) {
    read_until([&](const std::string& got) { return parse_responses(got, heads).size() >= count; });
    return parse_responses(received_, heads);
  }

  // Reads until the peer closes; true when it did before the deadline.
  bool wait_closed() {
    read_until([](const std::string&) { return false; });
    return closed;
  }

  std::string& received() { return received_; }
  bool connected = false;
  bool closed = false;
  bool timed_out = false;

 private:
  template <class F>
  void run(F f) {
    io_.restart();
    bool done = false;
    asio::co_spawn(io_, f(), [&](std::exception_ptr e) {
      done = true;
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          ADD_FAILURE() << "client: " << ex.what();
        }
      }
    });
    io_.run_for(deadline_);
    if (!done) {
      timed_out = true;
      boost::system::error_code ec;
      socket_.cancel(ec);
      io_.run_for(std::chrono::seconds(1));
    }
  }

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::chrono::milliseconds deadline_;
  std::string received_;
};

inline std::string request_text(std::string_view method, std::string_view target,
                                std::string_view body = {}, std::string_view extra = {}) {
  std::string r =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  r += extra;
  if (!body.empty() || method == "PUT")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

}  // namespace ferrun_server::testing
