// File stand-ins for the MP4 tests: a sparse in-memory file (zeros except where bytes
// were placed, so multi-gigabyte shapes cost nothing) that counts its reads, and a file
// system wrapper that lets a test act between the steps of a caller.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/testing/forwarding_file_system.hpp"

namespace ferrun_core::mp4::test {

using Bytes = std::vector<std::uint8_t>;

class SparseFile final : public fs::RandomAccessFile {
 public:
  explicit SparseFile(Bytes bytes) : len_(bytes.size()) { segments_.emplace(0, std::move(bytes)); }
  explicit SparseFile(std::uint64_t len) : len_(len) {}

  // Segments must not overlap.
  SparseFile& place(std::uint64_t offset, Bytes bytes) {
    segments_.emplace(offset, std::move(bytes));
    return *this;
  }
  std::uint64_t len() const override { return len_; }
  fs::IoResult<void> read_exact_at(std::uint64_t offset,
                                   std::span<std::uint8_t> buffer) const override {
    reads_.fetch_add(1);
    std::uint64_t end = 0;
    if (__builtin_add_overflow(offset, buffer.size(), &end) || end > len_) {
      return std::unexpected(IoError::make(IoKind::UnexpectedEof, "read past the end of the file"));
    }
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    for (const auto& [start, bytes] : segments_) {
      const std::uint64_t seg_end = start + bytes.size();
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

// Passes every call to another file system, counting the metadata reads and running a
// hook before each, so a test can change a file at an exact step of a caller.
class ObservedFileSystem final : public ferrun_core::test::ForwardingFileSystem {
 public:
  explicit ObservedFileSystem(const fs::FileSystem& inner) : ForwardingFileSystem(inner) {}

  // Called with the number of the metadata read (from 1), before it is made.
  std::function<void(int)> before_meta;
  int meta_calls() const { return meta_calls_.load(); }

  fs::IoResult<fs::FileMeta> file_meta(const std::filesystem::path& p) const override {
    const int n = ++meta_calls_;
    if (before_meta) before_meta(n);
    return ForwardingFileSystem::file_meta(p);
  }

 private:
  mutable std::atomic<int> meta_calls_{0};
};

}  // namespace ferrun_core::mp4::test
