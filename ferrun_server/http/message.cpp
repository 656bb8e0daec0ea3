// Method names and the small helpers of the request and response records.
#include "ferrun_server/http/message.hpp"

#include <array>
#include <utility>

#include "ferrun_core/overloaded.hpp"

namespace ferrun_server::http {

namespace {
// Maps methods to text and back through one table, splits the request target, takes the request
// body once and tells the length of a response body. Method::Other has no row here, so both
// lookups need an answer for a miss.
constexpr std::array<std::pair<Method, std::string_view>, 9> kMethods{{
    {Method::Get, "GET"},
    {Method::Head, "HEAD"},
    {Method::Post, "POST"},
    {Method::Put, "PUT"},
    {Method::Delete, "DELETE"},
    {Method::Options, "OPTIONS"},
    {Method::Patch, "PATCH"},
    {Method::Trace, "TRACE"},
    {Method::Connect, "CONNECT"},
}};
}  // namespace

Method method_from_text(std::string_view text) {
  // Method names are case-sensitive.
  for (const auto& [m, name] : kMethods) {
    if (name == text) return m;
  }
  // Also the result for "get" in lower case.
  return Method::Other;
}

std::string_view method_text(Method method) {
  for (const auto& [m, name] : kMethods) {
    if (m == method) return name;
  }
  return "";
}

std::string_view Request::path() const {
  std::string_view t = target;
  // Without a "?" find gives npos and substr keeps the whole target. "/a?b=1?c" splits at the
  // first one into "/a" and "b=1?c"; both views point into `target`.
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target;
  const auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

boost::asio::awaitable<std::expected<void, BodyFault>> take_body(Request& request) {
  // Moving the reader out before the wait makes a second read impossible, and the local keeps it
  // alive while it reads. A later call finds no reader and succeeds at once, even after a failed
  // read, so the first result is the one to act on.
  auto reader = std::move(request.body_reader);
  if (!reader) co_return std::expected<void, BodyFault>{};
  auto body = co_await reader->read();
  if (!body) co_return std::unexpected(std::move(body.error()));
  request.body = std::move(*body);
  co_return std::expected<void, BodyFault>{};
}

std::optional<std::uint64_t> body_size(const Body& body) {
  // Null pointers count as an empty body of length 0; only a live source can answer none.
  return std::visit(
      ferrun_core::Overloaded{
          [](const std::monostate&) -> std::optional<std::uint64_t> { return 0; },
          [](const std::string& s) -> std::optional<std::uint64_t> { return s.size(); },
          [](const SharedBytes& b) -> std::optional<std::uint64_t> { return b ? b->size() : 0; },
          [](const SharedPieces& p) -> std::optional<std::uint64_t> { return p ? p->size() : 0; },
          [](const std::shared_ptr<BodySource>& s) -> std::optional<std::uint64_t> {
            return s ? s->size() : std::optional<std::uint64_t>(0);
          },
      },
      body);
}

Response bytes_response(std::uint16_t status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

}  // namespace ferrun_server::http
