// Telling whether a path still leads to a file opened before: the file's identity (which
// file it is, and the marks any change to it leaves) beside the canonical path the path
// resolves to now. A file system that can tell implements IdentifiesFiles beside
// FileSystem.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/fs/name_watch.hpp"

namespace ferrun_core::fs {

// Equal for two looks at one unchanged file: a write, truncation, rename onto it, change
// of owner or mode moves the change time; another file has another device or inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool regular = false;
  bool operator==(const FileIdentity&) const = default;
};

// What a path names now, found in one resolution: the canonical path and the identity
// belong to the same file.
struct ResolvedIdentity {
  std::filesystem::path canonical;
  FileIdentity identity;
};

class IdentifiesFiles {
 public:
  virtual ~IdentifiesFiles() = default;
  // Links followed, as canonicalize follows them.
  virtual IoResult<ResolvedIdentity> resolve_identity(const std::filesystem::path& path) const = 0;
  // The identity a file opened by this file system had at its opening; none for a file of
  // another kind.
  virtual std::optional<FileIdentity> identity_of(const RandomAccessFile& file) const = 0;
  // What a file opened by this file system is now, told by its open descriptor alone (no
  // path is walked): its identity and the canonical path it is named by now. Fails for a
  // file of another kind, one that has lost its name, or where the name cannot be read.
  virtual IoResult<ResolvedIdentity> current_identity(const RandomAccessFile& file) const = 0;
  // Whether current_identity would tell exactly `canonical` and `identity`: the look a
  // kept file takes per request, which a file system may answer without building a path.
  // With a guard on the file's names (from guard_names), the name need not be read while
  // the guard holds.
  virtual bool still_is(const RandomAccessFile& file, std::string_view canonical,
                        const FileIdentity& identity, const NameWatch::Guard* names) const {
    (void)names;
    const auto now = current_identity(file);
    return now && now->canonical.native() == canonical && now->identity == identity;
  }
  bool still_is(const RandomAccessFile& file, std::string_view canonical,
                const FileIdentity& identity) const {
    return still_is(file, canonical, identity, nullptr);
  }
  // A guard on the names leading to `file`, opened by this file system and named by
  // `canonical`, kept in `watch`; none where this file system cannot make one. Blocking.
  virtual std::unique_ptr<NameWatch::Guard> guard_names(const RandomAccessFile& file,
                                                        std::string_view canonical,
                                                        NameWatch& watch) const {
    (void)file, (void)canonical, (void)watch;
    return nullptr;
  }
};

}  // namespace ferrun_core::fs
