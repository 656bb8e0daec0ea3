// The server state's debug text and its field-by-field comparison.
#include "ferrun_server/server_state.hpp"

#include <netinet/in.h>

#include "ferrun_core/overloaded.hpp"

namespace ferrun_server {

namespace {

// Renders a status as text and compares published snapshots more strictly than their own
// operator== does. A snapshot comparison runs the defaulted equality first, then hands both
// optional addresses to one shared template, which reads the raw IPv6 socket structure for what
// endpoint equality skips.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Backslashes are escaped as well as quotes, so a quote inside the text can't be taken for its
    // end: a"b becomes "a\"b".
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

template <class Endpoint>
bool same_endpoint(const std::optional<Endpoint>& a, const std::optional<Endpoint>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Both have the same presence here, so an empty a means that both are empty, which counts as
  // equal.
  if (!a) return true;
  if (*a != *b) return false;
  // The casts below fit IPv6 storage only. The endpoints compared equal, so b is of the same
  // family as a.
  if (!a->address().is_v6()) return true;
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(a->data());
  const auto* b6 = reinterpret_cast<const sockaddr_in6*>(b->data());
  return a6->sin6_flowinfo == b6->sin6_flowinfo && a6->sin6_scope_id == b6->sin6_scope_id;
}

}  // namespace

std::string server_status_debug(const ServerStatus& status) {
  using ferrun_core::Overloaded;
  return std::visit(
      Overloaded{
          [](const ServerStatus::Stopped&) { return std::string("Stopped"); },
          [](const ServerStatus::Starting&) { return std::string("Starting"); },
          [](const ServerStatus::Running&) { return std::string("Running"); },
          [](const ServerStatus::Stopping&) { return std::string("Stopping"); },
          [](const ServerStatus::Failed& f) { return "Failed(" + quoted(f.text) + ")"; },
      },
      status.value);
}

bool same_socket_address(const std::optional<boost::asio::ip::tcp::endpoint>& a,
                         const std::optional<boost::asio::ip::tcp::endpoint>& b) {
  return same_endpoint(a, b);
}

bool same_socket_address(const std::optional<boost::asio::ip::udp::endpoint>& a,
                         const std::optional<boost::asio::ip::udp::endpoint>& b) {
  return same_endpoint(a, b);
}

bool server_state_equal(const ServerStatusSnapshot& a, const ServerStatusSnapshot& b) {
  // The cheap general comparison comes first; the address calls only add a reason to say no.
  return a == b && same_socket_address(a.tcp_address, b.tcp_address) &&
         same_socket_address(a.quic_address, b.quic_address);
}

}  // namespace ferrun_server
