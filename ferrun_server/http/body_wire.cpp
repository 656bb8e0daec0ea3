// The chunk form of a piece that a self-writing body puts on its wire.
#include "ferrun_server/http/body_wire.hpp"

#include <fmt/format.h>

namespace ferrun_server::http {

std::string chunked_piece(std::string_view piece) {
  std::string out = fmt::format("{:x}\r\n", piece.size());
  out.reserve(out.size() + piece.size() + 2);
  out += piece;
  out += "\r\n";
  return out;
}

}  // namespace ferrun_server::http
