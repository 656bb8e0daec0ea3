// A TCP server on 127.0.0.1 for the self-test's client: each connection's request is read
// to its empty line and kept, then the canned answer is written and the connection closed,
// or the connection is held open without a word until the server goes.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace ferrun_gui::selftest::testing {

class CannedServer {
 public:
  enum class Mode { AnswerAndClose, Silent };

  explicit CannedServer(std::string answer, Mode mode = Mode::AnswerAndClose)
      : answer_(std::move(answer)),
        mode_(mode),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }

  ~CannedServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    // Wakes the accept that waits for the next connection.
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(endpoint(), ignored);
    thread_.join();
  }

  boost::asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      if (ec) continue;
      std::string request;
      boost::asio::read_until(socket, boost::asio::dynamic_buffer(request), "\r\n\r\n", ec);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (mode_ == Mode::Silent) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_; });
        return;
      }
      // The client may stop reading and close first (its size limit): errors are fine.
      boost::asio::write(socket, boost::asio::buffer(answer_), ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
      socket.close(ec);
    }
  }

  const std::string answer_;
  const Mode mode_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;              // guarded by mutex_
  std::vector<std::string> requests_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace ferrun_gui::selftest::testing
