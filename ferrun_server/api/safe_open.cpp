// The served-file check and the open that follows no link below the verified folder.
#include "ferrun_server/api/safe_open.hpp"

#include <algorithm>

#include "ferrun_core/fs/open_beneath.hpp"
#include "ferrun_core/fs/path_compare.hpp"
#include "ferrun_core/log.hpp"
#include "ferrun_core/utf8.hpp"

namespace ferrun_server::api {

namespace fs = ferrun_core::fs;
using ferrun_core::CoreError;

namespace {

// Decides whether a requested path may be served, and opens it. safe_open_file starts with
// safe_open_check, which canonicalizes the path, finds the root it lies below and returns the
// names between the two; the open works from that result, not from the caller's path. After the
// open the path is resolved and its metadata read again, and a path that now leads elsewhere is
// refused. Failures travel as SafeOpenError, which api_error_from_open turns into the client's
// answer.
std::unexpected<CoreError> refused() {
  return std::unexpected(CoreError::path_not_allowed());
}

}  // namespace

// The cast to unsigned char matters where char is signed: the bytes of a non-ASCII UTF-8 name
// would be negative there, compare below 0x20 and get the name refused.
bool path_component_is_reserved(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return true;
  // A control character has no place in a video's name and would reach logs and headers
  // as it is; "/" and NUL cannot be part of a name at all.
  return std::ranges::any_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x20; }) ||
         name.find('/') != std::string_view::npos;
}

// With root "/lib/films", "/lib/films/a/b.mkv" gives {"a", "b.mkv"}, while "/lib/films2/b.mkv"
// gives none: whole components are compared, where a plain string prefix would match.
std::optional<std::vector<std::string>> path_strip_root(const std::filesystem::path& path,
                                                        const std::filesystem::path& root) {
  if (path.is_absolute() != root.is_absolute()) return std::nullopt;
  const auto p = fs::path_components(path);
  const auto r = fs::path_components(root);
  // Keeps p[i] in range in the loop below.
  if (p.size() < r.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return std::nullopt;
  }
  std::vector<std::string> names(p.begin() + static_cast<std::ptrdiff_t>(r.size()), p.end());
  // The comparison is purely textual, so a ".." after the root could still climb out of it.
  for (const auto& name : names) {
    if (name == "..") return std::nullopt;
  }
  return names;
}

ApiError api_error_from_open(const SafeOpenError& error) {
  if (error.kind != SafeOpenError::Kind::Io) return api_error_not_found("no such file");
  // The system's error text goes to the log only; the client gets a fixed sentence.
  ferrun_core::log::warn("ferrun_server::api::safe_open", "a served file could not be opened",
                         {{"error", error.io ? error.io->text() : std::string()}});
  return api_error_new(ApiErrorCode::Internal, "the file could not be opened");
}

SafeOpenError safe_open_error_from_io(ferrun_core::IoError error) {
  if (error.kind() == ferrun_core::IoKind::NotFound) return SafeOpenError::not_found();
  return SafeOpenError::io_error(std::move(error));
}

std::expected<AllowedPath, CoreError> safe_open_check(const ferrun_core::AllowedRoots& roots,
                                                      const fs::FileSystem& fs,
                                                      const std::filesystem::path& path,
                                                      bool check_names) {
  if (!path.is_absolute()) return refused();
  // A system call takes the path as a C string and would stop at the NUL, so the name opened could
  // differ from the name checked.
  if (path.native().find('\0') != std::string::npos) return refused();
  // Tested before canonicalize, which would resolve ".." away; a path that climbs and comes back
  // inside a root is refused too.
  for (const auto& part : path) {
    if (part == "..") return refused();
  }
  // Links are resolved first, so a link inside a library folder that points outside it fails the
  // root comparison. The roots are compared as they are and must already be canonical to match.
  auto canonical = fs.canonicalize(path);
  if (!canonical) return refused();

  AllowedPath allowed;
  // The cache root is tried first: a file in a cache folder nested in a library folder counts as
  // cached.
  if (auto names = path_strip_root(*canonical, roots.cache_root)) {
    allowed = AllowedPath{*canonical, true, 0, roots.cache_root, std::move(*names)};
  } else {
    bool found = false;
    // The first matching root wins, so with nested library folders their order decides root_index.
    for (std::size_t i = 0; i < roots.library_roots.size() && !found; ++i) {
      if (auto below = path_strip_root(*canonical, roots.library_roots[i])) {
        allowed = AllowedPath{*canonical, false, i, roots.library_roots[i], std::move(*below)};
        found = true;
      }
    }
    if (!found) return refused();
  }
  // A root itself is a folder, never a served file.
  if (allowed.names.empty()) return refused();
  // Without check_names only these name tests are skipped; the root and file-kind tests still
  // hold.
  if (check_names) {
    for (const auto& name : allowed.names) {
      if (!ferrun_core::utf8::is_valid(name) || path_component_is_reserved(name)) return refused();
    }
  }
  auto meta = fs.file_meta(allowed.path);
  if (!meta || meta->kind != fs::FileKind::File) return refused();
  return allowed;
}

std::expected<OpenedFile, SafeOpenError> safe_open_file(const ferrun_core::AllowedRoots& roots,
                                                        const fs::FileSystem& fs,
                                                        const std::filesystem::path& path,
                                                        bool check_names) {
  auto allowed = safe_open_check(roots, fs, path, check_names);
  if (!allowed) return std::unexpected(SafeOpenError::not_allowed());

  // Reached from the root with no link followed: whatever changed since the check, the
  // descriptor names a file below the root. A file system without links opens the path.
  const auto* beneath = dynamic_cast<const fs::OpensBeneath*>(&fs);
  auto file = beneath != nullptr
                  ? beneath->open_random_access_beneath(allowed->root, allowed->names)
                  : fs.open_random_access(allowed->path);
  if (!file) {
    // A link met on the way down is a refusal, not an I/O error, so it ends as a 404 without a log
    // entry.
    if (fs::is_link_refused(file.error())) return std::unexpected(SafeOpenError::not_allowed());
    return std::unexpected(safe_open_error_from_io(file.error()));
  }
  auto again = fs.canonicalize(allowed->path);
  if (!again) return std::unexpected(safe_open_error_from_io(again.error()));
  if (!fs::same_path(*again, allowed->path)) return std::unexpected(SafeOpenError::not_allowed());
  // The metadata handed to the caller is read after the open; the check's own reading is not
  // passed on.
  auto meta = fs.file_meta(allowed->path);
  if (!meta) return std::unexpected(safe_open_error_from_io(meta.error()));
  if (meta->kind != fs::FileKind::File) return std::unexpected(SafeOpenError::not_allowed());
  return OpenedFile{*meta, allowed->in_cache, allowed->root_index, std::move(allowed->path),
                    std::move(*file)};
}

}  // namespace ferrun_server::api
