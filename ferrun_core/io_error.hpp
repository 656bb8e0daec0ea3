// I/O error values shared by every module: a kind, and either the operating system's
// error code or a fixed lower-case message; optionally a typed inner value that tells a
// caller why a read failed (the file changed under the server).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace ferrun_core {

enum class IoKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  TimedOut,
  WouldBlock,
  BrokenPipe,
  ConnectionRefused,
  ConnectionReset,
  AddrInUse,
  AddrNotAvailable,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  StorageFull,
  ReadOnlyFilesystem,
  Unsupported,
  OutOfMemory,
  Other,
};

// File bytes differ from what a patch plan expects.
struct PatchMismatch {
  std::uint64_t offset = 0;
  std::string text() const;
  std::string debug() const;
  bool operator==(const PatchMismatch&) const = default;
};

// The file changed while the planner looked at it.
struct FileChanged {
  std::string text() const;
  std::string debug() const { return "FileChanged"; }
  bool operator==(const FileChanged&) const = default;
};

using IoInner = std::variant<std::monostate, PatchMismatch, FileChanged>;

class IoError {
 public:
  // From an errno value; the kind is derived from the code.
  static IoError from_errno(int code);
  // A fixed message of a kind (no operating-system code).
  static IoError make(IoKind kind, std::string message);
  static IoError with_inner(IoKind kind, IoInner inner);

  IoKind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }
  const IoInner& inner() const { return inner_; }
  // "No such file or directory (os error 2)", the fixed message, or the inner value's text.
  std::string text() const;
  std::string debug() const;

 private:
  IoKind kind_ = IoKind::Other;
  std::optional<int> os_code_;
  std::string message_;
  IoInner inner_;
};

IoKind io_kind_from_errno(int code);
const char* io_kind_name(IoKind kind);

IoError patch_mismatch_error(std::uint64_t offset);
IoError file_changed_error();
std::optional<PatchMismatch> patch_mismatch_of(const IoError& error);

}  // namespace ferrun_core
