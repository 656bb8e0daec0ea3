// A file system that passes every call to another one; a test double derives from it and
// overrides only the calls it watches or changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/fs/real_file_system.hpp"

namespace ferrun_core::test {

// The real disk, for doubles that forward to it.
inline const fs::FileSystem& real_disk() {
  // Built on the first call, which the language makes thread-safe, and shared by every includer
  // because the function is inline. The reference therefore suits a default argument.
  static const fs::RealFileSystem disk;
  return disk;
}

// Forwarding goes one way: a call that the inner file system makes on itself does not come back to
// an override here.
class ForwardingFileSystem : public fs::FileSystem {
 public:
  // Keeps a reference, not a copy, so the inner file system must outlive this object; a temporary
  // passed here would leave it dangling.
  explicit ForwardingFileSystem(const fs::FileSystem& inner = real_disk()) : inner_(inner) {}

  fs::IoResult<std::vector<fs::DirEntry>> read_dir(const std::filesystem::path& p) const override {
    return inner_.read_dir(p);
  }
  fs::IoResult<fs::FileMeta> file_meta(const std::filesystem::path& p) const override {
    return inner_.file_meta(p);
  }
  fs::IoResult<std::filesystem::path> canonicalize(const std::filesystem::path& p) const override {
    return inner_.canonicalize(p);
  }
  // The file comes straight from the inner file system, so later reads on it bypass this class. A
  // double that watches those reads has to wrap the file it returns.
  fs::IoResult<std::shared_ptr<fs::RandomAccessFile>> open_random_access(
      const std::filesystem::path& p) const override {
    return inner_.open_random_access(p);
  }
  fs::IoResult<void> check_regular_file(const std::filesystem::path& p) const override {
    return inner_.check_regular_file(p);
  }
  fs::IoResult<std::vector<std::uint8_t>> read_limited(const std::filesystem::path& p,
                                                       std::uint64_t limit) const override {
    return inner_.read_limited(p, limit);
  }
  fs::IoResult<void> write_atomic(const std::filesystem::path& p,
                                  std::span<const std::uint8_t> bytes) const override {
    return inner_.write_atomic(p, bytes);
  }
  fs::IoResult<void> create_dir_all(const std::filesystem::path& p) const override {
    return inner_.create_dir_all(p);
  }
  fs::IoResult<void> remove_file(const std::filesystem::path& p) const override {
    return inner_.remove_file(p);
  }

 protected:
  // Lets an override reach the wrapped file system directly, since the member itself is private.
  const fs::FileSystem& inner() const { return inner_; }

 private:
  const fs::FileSystem& inner_;
};

}  // namespace ferrun_core::test
