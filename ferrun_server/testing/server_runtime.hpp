// The real TCP (or QUIC) listener on 127.0.0.1 with runtime threads of its own, for tests and
// benchmarks: bound through the server's own listener set-up, stopped as the engine
// stops it. Free of any test framework so that benchmarks can use it too.
#pragma once

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ferrun_server/serve/listeners.hpp"

namespace ferrun_server::testing {

// The TCP listener, bound on 127.0.0.1.
struct TcpListen {
  using Handle = serve::TcpListenerHandle;
  std::expected<Handle, std::string> bind(const boost::asio::any_io_executor& ex,
                                          const serve::ServeContext& ctx,
                                          const ferrun_core::settings::Settings& settings) const {
    return listeners_bind_tcp(ex, ctx, settings, boost::asio::ip::make_address("127.0.0.1"));
  }
  static std::shared_ptr<ferrun_core::sync::TaskSet> stop(Handle h) {
    return tcp_listener_stop(std::move(h));
  }
};

// The QUIC listener of a loopback server, with the run's certificate.
struct QuicListen {
  using Handle = serve::QuicListenerHandle;
  QuicListen() {
    auto made = ferrun_transport::transport_self_signed_certificate({"localhost"});
    if (!made) throw std::runtime_error(made.error().message());
    cert = std::move(*made);
  }
  std::expected<Handle, std::string> bind(const boost::asio::any_io_executor& ex,
                                          const serve::ServeContext& ctx,
                                          const ferrun_core::settings::Settings& settings) const {
    return listeners_bind_quic(ex, ctx, settings, boost::asio::ip::make_address("127.0.0.1"), cert);
  }
  static std::shared_ptr<ferrun_core::sync::TaskSet> stop(Handle h) {
    return quic_listener_stop(std::move(h));
  }
  ferrun_transport::SelfSignedCertificate cert;
};

template <class Listen>
class BasicServerRuntime {
 public:
  // `lanes`: how many serving lanes the TCP connections are served on; by default as many
  // as the programs make, none (0) serves them on the runtime's own threads.
  BasicServerRuntime(serve::ServeContext ctx, const ferrun_core::settings::Settings& base,
                     int threads, const Listen& listen = Listen{},
                     std::optional<std::size_t> lanes = std::nullopt)
      : work_(boost::asio::make_work_guard(io_)) {
    if (!ctx.lanes) {
      const std::size_t count = lanes.value_or(serve::serving_lane_count());
      if (count > 0) ctx.lanes = std::make_shared<serve::ServingLanes>(count);
    }
    auto settings = ferrun_core::settings::clone_settings(base);
    settings.network.port = 0;
    auto bound = listen.bind(io_.get_executor(), ctx, settings);
    if (!bound) throw std::runtime_error(bound.error());
    handle.emplace(std::move(*bound));
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  BasicServerRuntime(const BasicServerRuntime&) = delete;
  BasicServerRuntime& operator=(const BasicServerRuntime&) = delete;
  ~BasicServerRuntime() {
    stop_and_wait();
    (void)finish();
  }

  std::uint16_t port() const { return port_ ? *port_ : handle->local_addr.port(); }
  boost::asio::io_context& io() { return io_; }

  // Triggers the listener's stop and waits for its "stopped" notice and its task; true
  // when both came within `limit`.
  bool stop_and_wait(std::chrono::seconds limit = std::chrono::seconds(10)) {
    if (!handle) return true;
    port_ = handle->local_addr.port();
    handle->stop.trigger();
    auto receiver = std::move(*handle->stopped);
    auto task = Listen::stop(std::move(*handle));
    handle.reset();
    auto done = boost::asio::co_spawn(
        io_,
        [r = std::move(receiver)]() mutable -> boost::asio::awaitable<bool> {
          auto v = co_await r.receive();
          co_return v.has_value();
        },
        boost::asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) return false;
    auto joined = boost::asio::co_spawn(io_, task->join(), boost::asio::use_future);
    return joined.wait_for(limit) == std::future_status::ready && done.get();
  }

  // Lets the runtime end once nothing is left to run, then joins its threads; false when
  // tasks were still running after `limit` (they are stopped then).
  bool finish(std::chrono::seconds limit = std::chrono::seconds(10)) {
    if (threads_.empty()) return true;
    work_.reset();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!io_.stopped() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool ended = io_.stopped();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    return ended;
  }

  // Empty once stopped.
  std::optional<typename Listen::Handle> handle;

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::optional<std::uint16_t> port_;
  std::vector<std::thread> threads_;
};

using ServerRuntime = BasicServerRuntime<TcpListen>;

}  // namespace ferrun_server::testing
