// The one road to the disk: every access of the settings, state files, cache, scans and
// media serving goes through FileSystem and RandomAccessFile, so the rules stay free of
// direct I/O and tests can put another implementation in its place.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ferrun_core/io_error.hpp"

namespace ferrun_core::fs {

template <class T>
using IoResult = std::expected<T, IoError>;

// Text handed to write_atomic as the bytes it is made of.
inline std::span<const std::uint8_t> as_byte_span(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Where write_atomic_from puts the bytes of the file it writes, a piece at a time.
using ByteSink = std::function<IoResult<void>(std::span<const std::uint8_t>)>;
// Makes a file's bytes into the sink it is given; an error it returns abandons the file.
using ByteSource = std::function<IoResult<void>(const ByteSink&)>;

enum class FileKind : std::uint8_t { File, Dir, Link };

// Metadata of a path itself (a link at the end of the path is not followed).
struct FileMeta {
  std::int64_t modified_ms = 0;
  std::uint64_t size = 0;
  std::optional<std::int64_t> created_ms;
  bool hidden = false;
  FileKind kind = FileKind::File;
  bool operator==(const FileMeta&) const = default;
};

// One entry of a folder listing, described by the listing itself.
struct DirEntry {
  std::string name;  // the entry's own name, bytes as the system gives them
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_ms;
  std::optional<std::int64_t> created_ms;
  bool hidden = false;
  FileKind kind = FileKind::File;
  bool operator==(const DirEntry&) const = default;
};

// How the bytes from an offset of a file are reached: `length` of them (at least one) lie
// as they are in descriptor `fd` from `fd_offset`, so that they can go to a socket without
// passing through memory; with no descriptor (-1) they must be read with read_exact_at.
struct ByteRun {
  int fd = -1;
  std::uint64_t fd_offset = 0;
  std::uint64_t length = 0;
};

// An open regular file for positional reads; its length is fixed at opening.
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  virtual std::uint64_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  // Fills all of `buffer` from `offset`; fails with unexpected end of file past `len`.
  virtual IoResult<void> read_exact_at(std::uint64_t offset,
                                       std::span<std::uint8_t> buffer) const = 0;
  // The run of [offset, offset + length) that starts at offset (length > 0). A file
  // whose bytes are made rather than stored answers "read them all".
  virtual ByteRun byte_run(std::uint64_t offset, std::uint64_t length) const {
    (void)offset;
    return {-1, 0, length};
  }
  // read_exact_at's answer when every byte can be had without waiting on a device (all
  // are in memory); none when that cannot be told without waiting: read them then where
  // blocking is allowed. Fit for an event loop.
  virtual std::optional<IoResult<void>> read_exact_at_if_ready(
      std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    (void)offset;
    (void)buffer;
    return std::nullopt;
  }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual IoResult<std::vector<DirEntry>> read_dir(const std::filesystem::path& path) const = 0;
  virtual IoResult<FileMeta> file_meta(const std::filesystem::path& path) const = 0;
  virtual IoResult<std::filesystem::path> canonicalize(const std::filesystem::path& path) const = 0;
  virtual IoResult<std::shared_ptr<RandomAccessFile>> open_random_access(
      const std::filesystem::path& path) const = 0;
  virtual IoResult<void> check_regular_file(const std::filesystem::path& path) const = 0;
  // The whole of a regular file; anything else (a folder, a FIFO, a device) is refused.
  virtual IoResult<std::vector<std::uint8_t>> read_limited(const std::filesystem::path& path,
                                                           std::uint64_t limit) const = 0;
  virtual IoResult<void> write_atomic(const std::filesystem::path& path,
                                      std::span<const std::uint8_t> bytes) const = 0;
  // As write_atomic, with the bytes made while they are written, so that a large file is
  // never held whole: the file is replaced only once `source` has returned without error, and
  // an error of the source or of a write leaves the old file as it was. This form gathers the
  // pieces and hands them to write_atomic.
  virtual IoResult<void> write_atomic_from(const std::filesystem::path& path,
                                           const ByteSource& source) const;
  virtual IoResult<void> create_dir_all(const std::filesystem::path& path) const = 0;
  virtual IoResult<void> remove_file(const std::filesystem::path& path) const = 0;
};

}  // namespace ferrun_core::fs
