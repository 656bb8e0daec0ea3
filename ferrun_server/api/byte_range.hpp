// Byte ranges of file responses: reading one Range value, and the choice between the
// whole file, one part of it and a refusal, made before any byte is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "ferrun_server/api/conditional.hpp"

namespace ferrun_server::api {

struct RangeFromTo {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  bool operator==(const RangeFromTo&) const = default;
};
struct RangeFrom {
  std::uint64_t start = 0;
  bool operator==(const RangeFrom&) const = default;
};
struct RangeSuffix {
  std::uint64_t length = 0;
  bool operator==(const RangeSuffix&) const = default;
};
using ByteRange = std::variant<RangeFromTo, RangeFrom, RangeSuffix>;

// One "bytes=" range; none for anything else (lists, other units, signs, inner spaces),
// so that such a request gets the whole file. Numbers saturate instead of overflowing.
std::optional<ByteRange> parse_byte_range(std::string_view value);

enum class RangeOutcome : std::uint8_t { Whole, Partial, Unsatisfiable };

// What a file response sends: [start, end] of a file of `total` bytes, `count` of them.
struct RangeChoice {
  RangeOutcome outcome = RangeOutcome::Whole;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t count = 0;
  bool operator==(const RangeChoice&) const = default;
};

// Range is honoured on GET only (HEAD and every other method get the whole file's
// headers), from a single readable Range line, and only while If-Range holds.
RangeChoice choose_range(const RequestConditions& request, bool is_get, std::string_view validator,
                         std::uint64_t total);

}  // namespace ferrun_server::api
