// The parts of connection serving that do not depend on the stream type.
#include "ferrun_server/serve/http_session.hpp"

#include <boost/asio/error.hpp>

namespace ferrun_server::serve {

namespace detail {

http::Request to_request(Parser& parser, const ferrun_transport::ConnectionContext& context) {
  auto& msg = parser.get();
  http::Request r;
  r.method_name = std::string(msg.method_string());
  r.method = http::method_from_text(r.method_name);
  r.target = std::string(msg.target());
  r.version = msg.version();
  for (const auto& field : msg) {
    r.headers.append(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = std::move(msg.body());
  r.connection = context;
  return r;
}

http::Response refusal(std::uint16_t status) {
  return api::api_error_response(api::api_error_from_status(status, ""));
}

bool is_parse_refusal(const boost::system::error_code& ec) {
  if (!ec) return false;
  if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

bool expects_continue(const Parser& parser) {
  const auto& msg = parser.get();
  const auto it = msg.find(bhttp::field::expect);
  return it != msg.end() && http::header_lists_token(it->value(), "100-continue");
}

}  // namespace detail

std::string SessionEnd::text() const {
  if (timed_out) return "no complete request header within the time-out";
  if (body_error) return *body_error;
  return error.message();
}

bool is_client_gone(const SessionEnd& end) {
  namespace bhttp = boost::beast::http;
  namespace aerr = boost::asio::error;
  if (end.timed_out) return true;
  const auto& ec = end.error;
  if (!ec) return false;
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream) return true;
  if (ec == aerr::operation_aborted) return true;
  return ec == aerr::connection_reset || ec == aerr::connection_aborted ||
         ec == aerr::not_connected || ec == aerr::broken_pipe || ec == aerr::timed_out ||
         ec == aerr::eof;
}

}  // namespace ferrun_server::serve
