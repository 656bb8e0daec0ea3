// A blocking HTTP/1.1 client on one kept-alive loopback connection, for benchmarks that
// time single requests from their own thread (never a server runtime thread).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace ferrun_bench {

struct Answer {
  unsigned status = 0;
  std::string body;
  std::string content_encoding;
  std::chrono::steady_clock::duration
      took{};  // from the first request byte to the last answer byte
};

class BlockingClient {
 public:
  explicit BlockingClient(std::uint16_t port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }

  Answer get(const std::string& target,
             const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    namespace http = boost::beast::http;
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : fields) request.set(name, value);
    const auto start = std::chrono::steady_clock::now();
    http::write(socket_, request);
    // The header through the parser, the body straight into its final place: the client
    // should cost as little as it can beside the server it times.
    http::response_parser<http::empty_body> parser;
    parser.body_limit(boost::none);
    http::read_header(socket_, buffer_, parser);
    const auto length = parser.content_length();
    if (!length) throw std::runtime_error("an answer without content-length");
    Answer answer;
    answer.body.resize(static_cast<std::size_t>(*length));
    const std::size_t buffered = std::min(buffer_.size(), answer.body.size());
    boost::asio::buffer_copy(boost::asio::buffer(answer.body.data(), buffered), buffer_.data());
    buffer_.consume(buffered);
    boost::asio::read(
        socket_, boost::asio::buffer(answer.body.data() + buffered, answer.body.size() - buffered));
    answer.took = std::chrono::steady_clock::now() - start;
    const auto& response = parser.get();
    answer.status = response.result_int();
    answer.content_encoding = std::string(response[http::field::content_encoding]);
    return answer;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

inline double millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The value below which `share` of the sorted samples lie (nearest rank).
template <class T>
T percentile(const std::vector<T>& sorted, double share) {
  if (sorted.empty()) return T{};
  auto rank = static_cast<std::size_t>(share * static_cast<double>(sorted.size()) + 0.999999);
  if (rank == 0) rank = 1;
  if (rank > sorted.size()) rank = sorted.size();
  return sorted[rank - 1];
}

}  // namespace ferrun_bench
