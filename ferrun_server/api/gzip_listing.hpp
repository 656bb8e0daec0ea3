// The wire forms of the library listing: which clients accept gzip, the compressor, and
// the router-wide cache that keeps one body of a form for the current snapshot.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ferrun_core/io_error.hpp"
#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_core/pieced_text.hpp"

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

// At most one entry: the snapshot the body was made from (matched by identity) and the body.
class ListingBodyCache {
 public:
  SharedBytes lookup(const ferrun_core::library::SharedSnapshot& snapshot) const;
  void store(ferrun_core::library::SharedSnapshot snapshot, SharedBytes body);

 private:
  mutable std::mutex mutex_;
  ferrun_core::library::SharedSnapshot snapshot_;
  SharedBytes body_;
};

}  // namespace ferrun_server::api
