// Splits what a server wrote into responses, for tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace ferrun_server::testing {

struct ParsedResponse {
  unsigned status = 0;
  boost::beast::http::fields headers;
  std::string body;
  bool chunked = false;
  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<absent>") : std::string(it->value());
  }
};

// `head_requests[i]` says whether the i-th answer belongs to a HEAD request. Stops at the
// first message that does not parse; `rest` gets what is left.
inline std::vector<ParsedResponse> parse_responses(std::string_view raw,
                                                   const std::vector<bool>& head_requests = {},
                                                   std::string* rest = nullptr) {
  namespace bhttp = boost::beast::http;
  std::vector<ParsedResponse> out;
  while (!raw.empty()) {
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(1ull << 32);
    if (out.size() < head_requests.size() && head_requests[out.size()]) p.skip(true);
    boost::system::error_code ec;
    std::size_t used = 0;
    while (!p.is_done()) {
      if (used == raw.size()) {
        p.put_eof(ec);  // a body that runs until the close
        break;
      }
      const auto n = p.put(boost::asio::buffer(raw.data() + used, raw.size() - used), ec);
      used += n;
      if (ec == bhttp::error::need_more) {
        ec = {};
        if (n == 0) {
          p.put_eof(ec);
          break;
        }
        continue;
      }
      if (ec) break;
    }
    if (!p.is_done() || ec) break;
    ParsedResponse r;
    r.status = p.get().result_int();
    r.headers = p.get().base();
    r.body = p.get().body();
    r.chunked = p.chunked();
    out.push_back(std::move(r));
    raw.remove_prefix(used);
  }
  if (rest) *rest = std::string(raw);
  return out;
}

}  // namespace ferrun_server::testing
