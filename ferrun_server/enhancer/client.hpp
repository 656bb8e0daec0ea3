// The loopback client of the live enhancer: one HTTP/1.1 request on a new connection per
// call, made within a time limit, with refused connections retried while a freshly started
// child may still be starting up. The answer is read whole into memory; its status is not
// interpreted here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "ferrun_core/io_error.hpp"
#include "ferrun_server/enhancer/supervisor.hpp"
#include "ferrun_server/http/message.hpp"

namespace ferrun_server::enhancer {

// How long to wait before connecting again while the child starts up.
inline constexpr std::chrono::milliseconds kConnectRetryDelay{25};

struct EnhancerResponse {
  std::uint16_t status = 0;
  // Raw header values (the first of each name); they need not be text.
  std::optional<std::string> content_type{};
  std::optional<std::string> content_length{};
  std::optional<std::string> content_range{};
  // The whole body; empty for HEAD.
  http::SharedBytes body{};
};

using EnhancerResult = std::expected<EnhancerResponse, ferrun_core::IoError>;

// `method` is GET or HEAD; `path` is an origin-form target. `timeout` bounds connecting,
// the start-up retries and the exchange, but not the supervisor's own work.
boost::asio::awaitable<EnhancerResult> enhancer_request(std::shared_ptr<EnhancerSupervisor> sup,
                                                        std::uint16_t companion_port,
                                                        http::Method method, std::string path,
                                                        std::optional<std::string> range,
                                                        std::chrono::milliseconds timeout);

// One request on a connected stream; the stream's expiry, set by the caller, bounds it.
boost::asio::awaitable<EnhancerResult> enhancer_http_exchange(
    std::shared_ptr<boost::beast::tcp_stream> stream, http::Method method, std::string path,
    std::optional<std::string> range);

}  // namespace ferrun_server::enhancer
