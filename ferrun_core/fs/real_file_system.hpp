// RealFileSystem: the FileSystem over the operating system's POSIX calls. Stateless;
// the composition makes one and shares it with every user.
//
// Where the Linux build departs from the Windows behaviour:
// - check_regular_file cannot see whether another program has the file open for writing
//   (POSIX has no sharing modes or mandatory locks); it checks that the path opens for
//   reading and is a regular file.
// - file_meta needs no fallback for a file held exclusively by another program:
//   statx never depends on how others have the file open.
// - created_ms is the birth time where the file system records one, else the last-write time.
// - FileKind::Link is a symbolic link; "hidden" means the name starts with ".".
// - Special files (FIFOs, devices, sockets) report FileKind::File in metadata, but
//   open_random_access and check_regular_file refuse them as "not a regular file", and no
//   open ever blocks on them.
#pragma once

#include <chrono>
#include <functional>

#include "ferrun_core/fs/file_identity.hpp"
#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/fs/open_beneath.hpp"

namespace ferrun_core::fs {

class RealFileSystem final : public FileSystem, public OpensBeneath, public IdentifiesFiles {
 public:
  IoResult<std::vector<DirEntry>> read_dir(const std::filesystem::path& path) const override;
  IoResult<FileMeta> file_meta(const std::filesystem::path& path) const override;
  IoResult<std::filesystem::path> canonicalize(const std::filesystem::path& path) const override;
  IoResult<std::shared_ptr<RandomAccessFile>> open_random_access(
      const std::filesystem::path& path) const override;
  IoResult<std::shared_ptr<RandomAccessFile>> open_random_access_beneath(
      const std::filesystem::path& root, std::span<const std::string> names) const override;
  IoResult<void> check_regular_file(const std::filesystem::path& path) const override;
  IoResult<std::vector<std::uint8_t>> read_limited(const std::filesystem::path& path,
                                                   std::uint64_t limit) const override;
  IoResult<void> write_atomic(const std::filesystem::path& path,
                              std::span<const std::uint8_t> bytes) const override;
  IoResult<void> write_atomic_from(const std::filesystem::path& path,
                                   const ByteSource& source) const override;
  IoResult<void> create_dir_all(const std::filesystem::path& path) const override;
  IoResult<void> remove_file(const std::filesystem::path& path) const override;
  // Needs /proc, as canonicalize's quick way does; without it, an error.
  IoResult<ResolvedIdentity> resolve_identity(const std::filesystem::path& path) const override;
  std::optional<FileIdentity> identity_of(const RandomAccessFile& file) const override;
  IoResult<ResolvedIdentity> current_identity(const RandomAccessFile& file) const override;
  using IdentifiesFiles::still_is;
  bool still_is(const RandomAccessFile& file, std::string_view canonical,
                const FileIdentity& identity, const NameWatch::Guard* names) const override;
  std::unique_ptr<NameWatch::Guard> guard_names(const RandomAccessFile& file,
                                                std::string_view canonical,
                                                NameWatch& watch) const override;
};

// The final rename of write_atomic: a refusal for lack of permission (a target that
// another program holds) is retried after `pause`, at most `kReplaceAttempts` attempts in
// all; any other error ends at once. `wait` stands in for sleeping (tests pass their own).
inline constexpr int kReplaceAttempts = 5;
inline constexpr std::chrono::milliseconds kReplacePause{20};
IoResult<void> replace_with_retries(const std::function<IoResult<void>()>& attempt,
                                    const std::function<void(std::chrono::milliseconds)>& wait);

// The name of the temporary next to `path` that write_atomic writes first, or the
// "a file path needs a file name" error when the path has no last component.
IoResult<std::filesystem::path> atomic_temp_path(const std::filesystem::path& path);

}  // namespace ferrun_core::fs
