// The JSON-error layer, the local-network filter and the client-name middleware.
#include "ferrun_server/api/middleware.hpp"

#include "ferrun_core/events.hpp"
#include "ferrun_core/overloaded.hpp"
#include "ferrun_core/utf8.hpp"
#include "ferrun_server/api/error.hpp"
#include "ferrun_server/api/filter.hpp"

namespace ferrun_server::api {

namespace {

constexpr std::size_t kClientNameChars = 64;
constexpr std::string_view kJsonType = "application/json";

bool removed_from_name(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// The whole body as text when it is at most the read limit; else none.
boost::asio::awaitable<std::optional<std::string>> read_error_body(http::Body body) {
  if (auto* s = std::get_if<std::string>(&body)) {
    if (s->size() > kErrorBodyReadLimit) co_return std::nullopt;
    co_return std::move(*s);
  }
  if (auto* b = std::get_if<http::SharedBytes>(&body)) {
    if (!*b) co_return std::string();
    if ((*b)->size() > kErrorBodyReadLimit) co_return std::nullopt;
    co_return **b;
  }
  if (auto* p = std::get_if<http::SharedPieces>(&body)) {
    if (!*p) co_return std::string();
    if ((*p)->size() > kErrorBodyReadLimit) co_return std::nullopt;
    co_return (*p)->joined();
  }
  if (auto* src = std::get_if<std::shared_ptr<http::BodySource>>(&body)) {
    std::string text;
    if (!*src) co_return text;
    auto source = *src;
    for (;;) {
      auto piece = co_await source->next();
      if (!piece) co_return std::nullopt;
      if (piece->empty()) co_return text;
      if (text.size() + piece->size() > kErrorBodyReadLimit) co_return std::nullopt;
      text.append(*piece);
    }
  }
  co_return std::string();
}

}  // namespace

std::optional<std::string> client_name_sanitize(std::string_view bytes) {
  std::string kept;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto d = ferrun_core::utf8::decode(bytes, pos);
    pos += d.len;
    if (!removed_from_name(d.cp)) ferrun_core::utf8::append(kept, d.cp);
  }
  std::string_view rest = kept;
  while (!rest.empty()) {
    const auto d = ferrun_core::utf8::decode(rest, 0);
    if (!ferrun_core::utf8::is_white_space(d.cp)) break;
    rest.remove_prefix(d.len);
  }
  std::size_t cut = 0;
  for (std::size_t n = 0; n < kClientNameChars && cut < rest.size(); ++n) {
    cut += ferrun_core::utf8::decode(rest, cut).len;
  }
  const auto name = ferrun_core::utf8::trim_white_space(rest.substr(0, cut));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

bool content_type_is_json(const http::Headers& headers) {
  const auto value = headers.get("content-type");
  if (!value) return false;
  for (char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return value->size() >= kJsonType.size() && value->substr(0, kJsonType.size()) == kJsonType;
}

bool needs_json_rewrite(const http::Response& response) {
  return response.status >= 400 && response.status <= 599 &&
         !content_type_is_json(response.headers);
}

boost::asio::awaitable<http::Response> json_error_rewrite(http::Response response) {
  if (!needs_json_rewrite(response)) co_return response;
  auto read = read_error_body(std::move(response.body));
  auto text = co_await std::move(read);
  const auto body = ferrun_core::utf8::text_from_bytes_lossy(text.value_or(std::string()));
  auto rewritten = api_error_response(api_error_from_status(response.status, body));
  http::Response out;
  out.status = response.status;
  out.headers.append("content-type", std::string(kJsonType));
  for (const auto& f : response.headers.fields()) {
    if (http::iequals(f.name, "content-length") || http::iequals(f.name, "content-type")) continue;
    out.headers.append(f.name, f.value);
  }
  out.body = std::move(rewritten.body);
  co_return out;
}

std::optional<http::Response> local_network_refusal(const AppState& state,
                                                    const http::Request& request) {
  const bool local_only = state.settings.borrow()->network.accept_only_local_clients;
  if (!local_only) return std::nullopt;
  if (request.connection &&
      is_local_address(ferrun_core::canonical_peer_ip(request.connection->peer.address()))) {
    return std::nullopt;
  }
  if (state.registry) state.registry->note_refused();
  return api_error_response(api_error_forbidden(std::string(kLocalOnlyMessage)));
}

void note_client_name(const http::Request& request) {
  if (!request.connection) return;
  std::optional<std::string> name;
  if (auto header = request.headers.get("x-client-name")) name = client_name_sanitize(*header);
  ferrun_transport::connection_note_request(*request.connection, name);
}

}  // namespace ferrun_server::api
