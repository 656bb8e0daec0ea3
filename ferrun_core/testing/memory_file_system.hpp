// MemoryFileSystem: a FileSystem held in memory for tests of every module. Folders,
// files with their times, symbolic links, and failures injected per path and operation.
// Behaves like the real one on Linux: components compare byte for byte, links are
// followed except at the end of file_meta, a replaced file keeps its old bytes for the
// readers that opened it, a file changed in place is seen by them. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "ferrun_core/fs/file_system.hpp"

namespace ferrun_core::fs {

struct MemoryFileTimes {
  std::int64_t modified_ms = 0;
  std::optional<std::int64_t> created_ms;
};

class MemoryFileSystem final : public FileSystem {
 public:
  enum class Op : std::uint8_t {
    ReadDir,
    FileMeta,
    Canonicalize,
    OpenRandomAccess,
    CheckRegularFile,
    ReadLimited,
    WriteAtomic,
    CreateDirAll,
    RemoveFile,
    ReadAt,  // read_exact_at of a file opened under that path
  };

  using Times = MemoryFileTimes;

  MemoryFileSystem();

  // Set-up. Missing parents become folders; a parent that is not a folder is a broken
  // fixture and throws std::logic_error. Relative paths are taken from "/".
  void add_dir(const std::filesystem::path& path);
  void add_file(const std::filesystem::path& path, std::string_view contents, Times times = {});
  void add_link(const std::filesystem::path& link, const std::filesystem::path& target);
  // Changes a file's bytes in place, as a program writing it would; the last-write time
  // becomes the current time.
  void set_contents(const std::filesystem::path& path, std::string_view contents);
  void set_times(const std::filesystem::path& path, Times times);
  // The time stamped on files written through the interface.
  void set_now_ms(std::int64_t now_ms);

  // From now on `op` on `path` (as written, lexically normalised) fails with `error`.
  void fail(const std::filesystem::path& path, Op op, IoError error);
  void clear_failures();

  // The bytes of the file at `path` (links followed), or nothing when it is not a file.
  std::optional<std::string> contents(const std::filesystem::path& path) const;
  // Whether the path itself names anything (a final link is not followed).
  bool exists(const std::filesystem::path& path) const;

  IoResult<std::vector<DirEntry>> read_dir(const std::filesystem::path& path) const override;
  IoResult<FileMeta> file_meta(const std::filesystem::path& path) const override;
  IoResult<std::filesystem::path> canonicalize(const std::filesystem::path& path) const override;
  IoResult<std::shared_ptr<RandomAccessFile>> open_random_access(
      const std::filesystem::path& path) const override;
  IoResult<void> check_regular_file(const std::filesystem::path& path) const override;
  IoResult<std::vector<std::uint8_t>> read_limited(const std::filesystem::path& path,
                                                   std::uint64_t limit) const override;
  IoResult<void> write_atomic(const std::filesystem::path& path,
                              std::span<const std::uint8_t> bytes) const override;
  IoResult<void> create_dir_all(const std::filesystem::path& path) const override;
  IoResult<void> remove_file(const std::filesystem::path& path) const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ferrun_core::fs
