// The immutable library at one revision, with its JSON body built at most once and
// then shared by every request that lists the library.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ferrun_core/error.hpp"
#include "ferrun_core/library/view.hpp"

namespace ferrun_core::library {

// Immutable bytes handed out by reference.
using SharedBytes = std::shared_ptr<const std::string>;
using BodyResult = std::expected<SharedBytes, CoreError>;

// A run-once cell: the first caller builds, concurrent first callers wait for it, and
// every later caller gets the same outcome. A failed build stays failed: the body is
// never replaced by zero bytes that a listing would serve as if they were the library.
class BodyCell {
 public:
  BodyCell() = default;
  BodyCell(const BodyCell&) = delete;
  BodyCell& operator=(const BodyCell&) = delete;

  // `build` () -> std::expected<std::string, CoreError>.
  template <class Build>
  BodyResult get_or_build(Build&& build) const {
    std::call_once(once_, [&] { result_ = run(build); });
    return *result_;
  }

 private:
  template <class Build>
  static BodyResult run(Build& build) {
    try {
      std::expected<std::string, CoreError> text = build();
      if (!text) return std::unexpected(std::move(text.error()));
      return std::make_shared<const std::string>(std::move(*text));
    } catch (const std::bad_alloc&) {
      return std::unexpected(CoreError(IoError::make(IoKind::OutOfMemory, "out of memory")));
    } catch (const std::length_error&) {
      return std::unexpected(CoreError(IoError::make(IoKind::OutOfMemory, "out of memory")));
    }
  }

  mutable std::once_flag once_;
  mutable std::optional<BodyResult> result_;
};

// Shared as std::shared_ptr<const LibrarySnapshot>; only `body` changes after the build.
struct LibrarySnapshot {
  std::uint64_t revision = 0;
  std::int64_t generated_ms = 0;     // wall clock at build time
  std::vector<LibraryItem> items{};  // in the library's listing order
  BodyCell body{};
};

// {"revision":…,"generated_ms":…,"items":[…]}: built on the first call, the same bytes
// on every later call from any thread; an error when it could not be written.
BodyResult library_snapshot_json(const LibrarySnapshot& snapshot);

}  // namespace ferrun_core::library
