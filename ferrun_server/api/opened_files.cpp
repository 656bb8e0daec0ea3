// The kept-open served files and the one-look check that hands one out again.
#include "ferrun_server/api/opened_files.hpp"

#include <algorithm>

namespace ferrun_server::api {

namespace fs = ferrun_core::fs;

namespace {

bool same_text(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.native() == b.native();
}

bool same_roots(const ferrun_core::AllowedRoots& a, const ferrun_core::AllowedRoots& b) {
  return same_text(a.cache_root, b.cache_root) &&
         std::equal(a.library_roots.begin(), a.library_roots.end(), b.library_roots.begin(),
                    b.library_roots.end(), same_text);
}

}  // namespace

std::expected<OpenedFile, SafeOpenError> OpenedFiles::open(const ferrun_core::AllowedRoots& roots,
                                                           const fs::FileSystem& fs,
                                                           const std::filesystem::path& path,
                                                           bool check_names) {
  const auto* identifies = dynamic_cast<const fs::IdentifiesFiles*>(&fs);
  if (identifies == nullptr) {
    opens_.fetch_add(1, std::memory_order_relaxed);
    return safe_open_file(roots, fs, path, check_names);
  }
  if (auto kept = reuse(roots, fs, path.native(), check_names)) return *kept;
  if (auto entry = find(path.native(), check_names, fs)) {
    // The same canonical path (so the same roots and names pass), leading to the same file
    // untouched since it was opened and checked.
    auto now = identifies->resolve_identity(path);
    if (now && same_roots(entry->roots, roots) && same_text(now->canonical, entry->opened.path) &&
        now->identity == entry->identity) {
      return entry->opened;
    }
    drop(entry);
  }
  opens_.fetch_add(1, std::memory_order_relaxed);
  auto opened = safe_open_file(roots, fs, path, check_names);
  if (!opened) return opened;
  if (auto identity = identifies->identity_of(*opened->file)) {
    // Only a file asked for by its canonical path is looked at by reuse().
    auto names = path.native() == opened->path.native()
                     ? identifies->guard_names(*opened->file, opened->path.native(), names_)
                     : nullptr;
    keep(std::make_shared<const Entry>(
        Entry{path.native(), check_names, &fs, roots, *identity, *opened, std::move(names)}));
  }
  return opened;
}

OpenedFiles::Kept OpenedFiles::reuse(const ferrun_core::AllowedRoots& roots,
                                     const fs::FileSystem& fs, std::string_view path,
                                     bool check_names) {
  const auto* identifies = dynamic_cast<const fs::IdentifiesFiles*>(&fs);
  if (identifies == nullptr) return nullptr;
  auto entry = find(path, check_names, fs);
  if (!entry || path != entry->opened.path.native() || !same_roots(entry->roots, roots)) {
    return nullptr;
  }
  // Named by the path asked for, which holds no link (it is canonical), under the same
  // roots: the fresh open would walk to this very file and pass every check again.
  if (identifies->still_is(*entry->opened.file, entry->opened.path.native(), entry->identity,
                           entry->names.get())) {
    return Kept(entry, &entry->opened);
  }
  drop(entry);
  return nullptr;
}

OpenedFiles::Kept OpenedFiles::peek(const ferrun_core::AllowedRoots& roots,
                                    const fs::FileSystem& fs, std::string_view path,
                                    bool check_names) {
  if (dynamic_cast<const fs::IdentifiesFiles*>(&fs) == nullptr) return nullptr;
  auto entry = find(path, check_names, fs);
  if (!entry || path != entry->opened.path.native() || !same_roots(entry->roots, roots)) {
    return nullptr;
  }
  return Kept(entry, &entry->opened);
}

std::size_t OpenedFiles::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

OpenedFiles::EntryPtr OpenedFiles::find(std::string_view path, bool check_names,
                                        const fs::FileSystem& fs) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const EntryPtr& e) {
    return e->path == path && e->check_names == check_names && e->fs == &fs;
  });
  if (it == entries_.end()) return nullptr;
  entries_.splice(entries_.begin(), entries_, it);
  return entries_.front();
}

void OpenedFiles::keep(EntryPtr entry) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const EntryPtr& e) {
    return e->path == entry->path && e->check_names == entry->check_names && e->fs == entry->fs;
  });
  entries_.push_front(std::move(entry));
  // A dropped entry closes its file once the last answer reading it is done.
  while (entries_.size() > kCapacity) entries_.pop_back();
}

void OpenedFiles::drop(const EntryPtr& entry) {
  std::lock_guard lock(mutex_);
  std::erase(entries_, entry);
}

}  // namespace ferrun_server::api
