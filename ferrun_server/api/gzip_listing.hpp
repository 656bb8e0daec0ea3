// The gzip form of the library listing: which clients accept it, and the compressor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ferrun_core/io_error.hpp"
#include "ferrun_core/pieced_text.hpp"
#include "ferrun_server/api/piece_runs.hpp"

namespace ferrun_server::api {

using SharedBytes = std::shared_ptr<const std::string>;

// One Accept-Encoding value: true when it names gzip (or x-gzip) with no quality or a
// quality above 0. The wildcard does not count: without gzip named, plain JSON is sent.
bool encoding_list_allows_gzip(std::string_view value);
// Every readable Accept-Encoding line; false when there is none.
bool accepts_gzip(std::span<const std::string> lines);

// One gzip member at level 5, plain header (no name, time 0). Blocking.
std::expected<std::string, ferrun_core::IoError> gzip_library_body(std::string_view json);
// The same of the pieces in order, without joining them first.
std::expected<std::string, ferrun_core::IoError> gzip_library_body(
    const ferrun_core::PiecedText& json);

// The gzip form of one text after another, each deflated run by run (piece_runs.hpp): a
// run of the same pieces as one of the last text is taken as it was. The member is a little
// larger than one deflate of it all, as no run refers back into another. Blocking.
class GzipRunCache {
 public:
  std::expected<std::string, ferrun_core::IoError> gzip(ferrun_core::SharedPiecedText text);
  // Bytes of the last text deflated anew, and in all.
  std::size_t last_deflated() const { return last_deflated_; }
  std::size_t last_size() const { return last_size_; }

 private:
  struct Run {
    std::string deflated;  // raw deflate, ends on a byte and is not the last block
    std::uint32_t crc = 0;
    std::size_t size = 0;
  };
  PieceRunTable<Run> runs_;
  std::size_t last_deflated_ = 0;
  std::size_t last_size_ = 0;
};

}  // namespace ferrun_server::api
