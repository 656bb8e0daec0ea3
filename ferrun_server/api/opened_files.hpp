// OpenedFiles: served files kept open between requests. Serving a small range opened the
// file afresh each time, walking and checking its path twice; a file opened before is
// handed out again only while its path still resolves, in one look, to the same canonical
// path and to the same unchanged file, under the same roots: exactly when a fresh open
// would reach that file and pass every check again. Anything else (a change, a rename, a
// link swapped in, a file gone, roots changed) drops the entry and opens afresh, with the
// fresh open's answer. A file system that cannot tell a file's identity opens afresh each
// time.
//
// A file asked for by its canonical path is checked by its open descriptor alone: it is
// still named by that path (a rename of it or of a folder above it, or its removal, shows
// in the name the kernel gives the descriptor) and still the same unchanged file; the name
// is read again only when a watch on the file and its folders (NameWatch) shows one of
// them moved, removed or changed, or where no watch could be set. A path
// whose names link elsewhere is walked again each time, as a link can be pointed elsewhere
// without touching the file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ferrun_core/fs/file_identity.hpp"
#include "ferrun_server/api/safe_open.hpp"

namespace ferrun_server::api {

class OpenedFiles {
 public:
  static constexpr std::size_t kCapacity = 32;

  // safe_open_file's answer for the same arguments. Blocking: run it on a blocking pool.
  std::expected<OpenedFile, SafeOpenError> open(const ferrun_core::AllowedRoots& roots,
                                                const ferrun_core::fs::FileSystem& fs,
                                                const std::filesystem::path& path,
                                                bool check_names = true);
  // The kept record, shared rather than copied: a served range takes no copy of its paths.
  using Kept = std::shared_ptr<const OpenedFile>;

  // The kept file for the same arguments when the look at its descriptor shows it still
  // holds; none when it is not kept, has changed (the entry goes), or needs the walk.
  // Walks no path: fit for an event loop.
  Kept reuse(const ferrun_core::AllowedRoots& roots, const ferrun_core::fs::FileSystem& fs,
             std::string_view path, bool check_names = true);
  // The kept file for the same arguments as it was kept, with no look at it: a reader
  // that reads from it first and then has reuse() hand back this same file knows that
  // what it read is the file's as the path names it now.
  Kept peek(const ferrun_core::AllowedRoots& roots, const ferrun_core::fs::FileSystem& fs,
            std::string_view path, bool check_names = true);
  std::size_t size() const;
  // The fresh opens made so far.
  std::uint64_t opens() const { return opens_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::string path;
    bool check_names = true;
    const ferrun_core::fs::FileSystem* fs = nullptr;
    ferrun_core::AllowedRoots roots;
    ferrun_core::fs::FileIdentity identity;
    OpenedFile opened;
    std::unique_ptr<ferrun_core::fs::NameWatch::Guard> names;
  };
  using EntryPtr = std::shared_ptr<const Entry>;
  EntryPtr find(std::string_view path, bool check_names, const ferrun_core::fs::FileSystem& fs);
  void keep(EntryPtr entry);
  void drop(const EntryPtr& entry);

  std::atomic<std::uint64_t> opens_{0};
  ferrun_core::fs::NameWatch names_;
  mutable std::mutex mutex_;
  std::list<EntryPtr> entries_;  // the most recently used first
};

}  // namespace ferrun_server::api
