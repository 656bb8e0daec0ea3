// Opening a served file: proving that a path from the library names a regular file inside
// a library folder or the cache folder, and opening exactly that file. A refused path and
// a missing file look the same to a client, so nothing outside the folders can be probed.
//
// Linux rules: paths compare byte for byte (the file system is case-sensitive), "/" is the
// only separator, and a name is refused where the system would not take it or where it
// holds a control character. Names that only other systems reserve (CON, "a:b", a
// trailing dot) are ordinary files here, and a library on this PC holds them.
// The open walks down from the verified folder one name at a time without following links,
// so a link swapped in after the check cannot redirect it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferrun_core/error.hpp"
#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/io_error.hpp"
#include "ferrun_core/safe_path.hpp"
#include "ferrun_server/api/error.hpp"

namespace ferrun_server::api {

struct AllowedPath {
  std::filesystem::path path;  // canonical
  bool in_cache = false;
  std::size_t root_index = 0;      // position in the library roots; 0 when in_cache
  std::filesystem::path root;      // the root it was found below
  std::vector<std::string> names;  // the names from `root` down to the file
};

struct OpenedFile {
  ferrun_core::fs::FileMeta meta;
  bool in_cache = false;
  std::size_t root_index = 0;
  std::filesystem::path path;
  std::shared_ptr<ferrun_core::fs::RandomAccessFile> file;
};

struct SafeOpenError {
  enum class Kind : std::uint8_t { NotAllowed, NotFound, Io };
  Kind kind = Kind::NotAllowed;
  std::optional<ferrun_core::IoError> io;  // for Io

  static SafeOpenError not_allowed() { return {Kind::NotAllowed, std::nullopt}; }
  static SafeOpenError not_found() { return {Kind::NotFound, std::nullopt}; }
  static SafeOpenError io_error(ferrun_core::IoError e) { return {Kind::Io, std::move(e)}; }
};

// Every refusal is CoreError PathNotAllowed; the reason is dropped.
std::expected<AllowedPath, ferrun_core::CoreError> safe_open_check(
    const ferrun_core::AllowedRoots& roots, const ferrun_core::fs::FileSystem& fs,
    const std::filesystem::path& path, bool check_names = true);

std::expected<OpenedFile, SafeOpenError> safe_open_file(const ferrun_core::AllowedRoots& roots,
                                                        const ferrun_core::fs::FileSystem& fs,
                                                        const std::filesystem::path& path,
                                                        bool check_names = true);

// The names of `path` below `root`, compared component by component; empty when they are
// the same path; none when `path` is not at or below `root`.
std::optional<std::vector<std::string>> path_strip_root(const std::filesystem::path& path,
                                                        const std::filesystem::path& root);

// A name not served: empty, ".", "..", or holding "/" or a character below U+0020 (NUL
// among them).
bool path_component_is_reserved(std::string_view name);

// NotFound when the file or a folder on its path does not exist, else Io.
SafeOpenError safe_open_error_from_io(ferrun_core::IoError error);

// The answer to a failed open: 404 "no such file" for a refusal or a missing file (a
// client cannot tell them apart), else a logged 500.
ApiError api_error_from_open(const SafeOpenError& error);

}  // namespace ferrun_server::api
