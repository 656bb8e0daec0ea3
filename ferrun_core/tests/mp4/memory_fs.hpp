// In-memory stand-ins for the file system in the MP4 tests: a sparse file (zeros except
// where bytes were placed, so multi-gigabyte shapes cost nothing) that counts its reads,
// and a small file system of such files whose metadata a test can change.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "ferrun_core/fs/file_system.hpp"

namespace ferrun_core::mp4::test {

using Bytes = std::vector<std::uint8_t>;

// Serves file contents and metadata from memory behind the fs interfaces. A SparseFile is a length
// plus a map of byte segments keyed by start offset; a read zero-fills the caller's buffer, then
// copies in the overlapping part of each segment. MemoryFileSystem maps paths to such files and
// keeps their metadata in a separate record, so a test can make the two disagree. One mutex guards
// its maps, and opening a file hands out a shared pointer.
class SparseFile final : public fs::RandomAccessFile {
 public:
  explicit SparseFile(Bytes bytes) : len_(bytes.size()) { segments_.emplace(0, std::move(bytes)); }
  explicit SparseFile(std::uint64_t len) : len_(len) {}

  // Segments must not overlap.
  SparseFile& place(std::uint64_t offset, Bytes bytes) {
    // An offset already in the map keeps its first segment, because emplace does not overwrite.
    // The map has no lock, so place segments before other threads read the file.
    segments_.emplace(offset, std::move(bytes));
    return *this;
  }
  std::uint64_t len() const override { return len_; }
  fs::IoResult<void> read_exact_at(std::uint64_t offset,
                                   std::span<std::uint8_t> buffer) const override {
    // Counted before the range check, so refused reads are included.
    reads_.fetch_add(1);
    std::uint64_t end = 0;
    // Without the overflow check, an offset of 2^64-1 with a two-byte buffer would wrap to an end
    // of 1 and pass. An end equal to len_ is allowed.
    if (__builtin_add_overflow(offset, buffer.size(), &end) || end > len_) {
      return std::unexpected(IoError::make(IoKind::UnexpectedEof, "read past the end of the file"));
    }
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    for (const auto& [start, bytes] : segments_) {
      const std::uint64_t seg_end = start + bytes.size();
      // Both ranges are half-open. For a segment of 10 bytes at 100 and a 20-byte read at 105,
      // from is 105 and to is 110, so segment bytes 5 to 9 land at the buffer's start and the rest
      // stays zero.
      if (seg_end <= offset || start >= end) continue;
      const std::uint64_t from = std::max(start, offset);
      const std::uint64_t to = std::min(seg_end, end);
      std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(from - start),
                bytes.begin() + static_cast<std::ptrdiff_t>(to - start),
                buffer.begin() + static_cast<std::ptrdiff_t>(from - offset));
    }
    return {};
  }
  std::uint64_t reads() const { return reads_.load(); }

 private:
  std::uint64_t len_;
  std::map<std::uint64_t, Bytes> segments_;
  mutable std::atomic<std::uint64_t> reads_{0};
};

class MemoryFileSystem final : public fs::FileSystem {
 public:
  void put(const std::filesystem::path& path, Bytes bytes, std::int64_t modified_ms = 1000) {
    std::lock_guard lock(mutex_);
    // The size must be taken before the move empties the vector.
    const auto size = bytes.size();
    // A repeated put installs a new SparseFile, so handles opened earlier go on reading the old
    // contents.
    files_[path] = Entry{std::make_shared<SparseFile>(std::move(bytes)), {}};
    files_[path].meta.size = size;
    files_[path].meta.modified_ms = modified_ms;
  }
  void set_modified(const std::filesystem::path& path, std::int64_t modified_ms) {
    std::lock_guard lock(mutex_);
    // at() throws std::out_of_range for a path that was never put.
    files_.at(path).meta.modified_ms = modified_ms;
  }
  void set_meta_size(const std::filesystem::path& path, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    // Changes the reported size alone; the len() of the opened file stays as it was.
    files_.at(path).meta.size = size;
  }
  void add_dir(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    dirs_.insert(path);
  }
  int meta_calls() const { return meta_calls_.load(); }

  fs::IoResult<std::vector<fs::DirEntry>> read_dir(const std::filesystem::path&) const override {
    return std::unexpected(IoError::from_errno(ENOSYS));
  }
  fs::IoResult<fs::FileMeta> file_meta(const std::filesystem::path& path) const override {
    // Failed lookups count as well.
    meta_calls_.fetch_add(1);
    std::lock_guard lock(mutex_);
    if (dirs_.contains(path)) return fs::FileMeta{0, 0, {}, false, fs::FileKind::Dir};
    auto it = files_.find(path);
    if (it == files_.end()) return std::unexpected(IoError::from_errno(ENOENT));
    return it->second.meta;
  }
  fs::IoResult<std::filesystem::path> canonicalize(
      const std::filesystem::path& path) const override {
    // Works on the text alone, as "/media/./a.mp4" becomes "/media/a.mp4". The other lookups do
    // not normalize, so callers should pass them the path returned here.
    const auto normal = path.lexically_normal();
    std::lock_guard lock(mutex_);
    if (!files_.contains(normal) && !dirs_.contains(normal)) {
      return std::unexpected(IoError::from_errno(ENOENT));
    }
    return normal;
  }
  fs::IoResult<std::shared_ptr<fs::RandomAccessFile>> open_random_access(
      const std::filesystem::path& path) const override {
    std::lock_guard lock(mutex_);
    if (dirs_.contains(path)) return std::unexpected(IoError::from_errno(EISDIR));
    auto it = files_.find(path);
    if (it == files_.end()) return std::unexpected(IoError::from_errno(ENOENT));
    return std::shared_ptr<fs::RandomAccessFile>(it->second.file);
  }
  fs::IoResult<void> check_regular_file(const std::filesystem::path&) const override {
    return std::unexpected(IoError::from_errno(ENOSYS));
  }
  fs::IoResult<std::vector<std::uint8_t>> read_limited(const std::filesystem::path&,
                                                       std::uint64_t) const override {
    return std::unexpected(IoError::from_errno(ENOSYS));
  }
  fs::IoResult<void> write_atomic(const std::filesystem::path&,
                                  std::span<const std::uint8_t>) const override {
    return std::unexpected(IoError::from_errno(ENOSYS));
  }
  fs::IoResult<void> create_dir_all(const std::filesystem::path&) const override {
    return std::unexpected(IoError::from_errno(ENOSYS));
  }
  fs::IoResult<void> remove_file(const std::filesystem::path&) const override {
    return std::unexpected(IoError::from_errno(ENOSYS));
  }

 private:
  struct Entry {
    std::shared_ptr<SparseFile> file;
    fs::FileMeta meta;
  };
  // Guards files_ and dirs_; mutable so that the const lookups can lock it.
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, Entry> files_;
  std::set<std::filesystem::path> dirs_;
  mutable std::atomic<int> meta_calls_{0};
};

}  // namespace ferrun_core::mp4::test
