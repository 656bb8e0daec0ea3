// Setting a damaged file aside.
#include "ferrun_core/fs/damaged_file.hpp"

#include <limits>
#include <string>

namespace ferrun_core::fs {

namespace {

// Enough for every damaged file a user would keep; past it the newest copy is refused
// rather than an older one lost.
constexpr int kMaxNumberedCopies = 999;

// Moves an existing "<name>.bad" to the first free "<name>.bad.<n>", so that setting a
// second file aside never loses the first.
IoResult<void> move_older_copy_aside(const FileSystem& fs, const std::filesystem::path& bad) {
  auto held = fs.file_meta(bad);
  if (!held) {
    if (held.error().kind() == IoKind::NotFound) return {};
    return std::unexpected(held.error());
  }
  auto older = fs.read_limited(bad, std::numeric_limits<std::uint64_t>::max());
  if (!older) return std::unexpected(older.error());
  for (int n = 1; n <= kMaxNumberedCopies; ++n) {
    auto numbered = bad;
    // Two appends: g++ 12 warns falsely (-Wrestrict) on "." + std::string at -O3.
    numbered += ".";
    numbered += std::to_string(n);
    auto taken = fs.file_meta(numbered);
    if (taken) continue;
    if (taken.error().kind() != IoKind::NotFound) return std::unexpected(taken.error());
    return fs.write_atomic(numbered, *older);
  }
  return std::unexpected(
      IoError::make(IoKind::AlreadyExists, "too many damaged copies are kept already"));
}

}  // namespace

IoResult<std::filesystem::path> set_aside_damaged_file(const FileSystem& fs,
                                                       const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes) {
  // Without a last component, appending ".bad" would name a different file (a hidden
  // ".bad" inside the folder).
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(IoError::make(IoKind::InvalidInput, "a file path needs a file name"));
  }
  auto bad = path;
  bad += ".bad";
  if (auto moved = move_older_copy_aside(fs, bad); !moved) return std::unexpected(moved.error());
  if (auto w = fs.write_atomic(bad, bytes); !w) return std::unexpected(w.error());
  if (auto r = fs.remove_file(path); !r) return std::unexpected(r.error());
  return bad;
}

}  // namespace ferrun_core::fs
