// The gzip form of the library listing: which clients accept it, and the compressor.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ferrun_core/io_error.hpp"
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

}  // namespace ferrun_server::api
