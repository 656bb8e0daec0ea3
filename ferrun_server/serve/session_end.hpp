// How a served connection ended, and whether that means the peer went away rather than
// that something failed.
#pragma once

#include <optional>
#include <string>

#include <boost/system/error_code.hpp>

namespace ferrun_server::serve {

struct SessionEnd {
  boost::system::error_code error;
  bool timed_out = false;  // no complete request header within the time-out
  std::optional<std::string> body_error;
  // The connection closes with request bytes left unread: the peer should be given time
  // to read the answer before its further bytes make the close a reset.
  bool unread_input = false;

  static SessionEnd from(boost::system::error_code ec) {
    return SessionEnd{ec, false, std::nullopt, false};
  }
  static SessionEnd header_timeout() { return SessionEnd{{}, true, std::nullopt, false}; }
  static SessionEnd body_failed(std::string message) {
    return SessionEnd{{}, false, std::move(message), false};
  }
  bool ok() const { return !error && !timed_out && !body_error; }
  // The error's text for the log.
  std::string text() const;
};

// An incomplete message, a header time-out, a cancelled exchange or closed channel, or a
// reset, aborted, unconnected, broken, timed-out or ended socket.
bool is_client_gone(const SessionEnd& end);

}  // namespace ferrun_server::serve
