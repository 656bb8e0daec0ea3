/*
 * Builds I/O error values and turns them into text for people and for debugging. A value comes
 * from one of three factories, each filling one source of detail: a system code, a message or a
 * typed inner value. text and debug look for these in the same order: code, inner value, message.
 * The typed inner values let a caller tell a changed file from other failures without comparing
 * texts.
 */
#include "ferrun_core/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ferrun_core {

std::string PatchMismatch::text() const {
  return fmt::format("file bytes at offset {} differ from the patch plan (the file changed)",
                     offset);
}

// Doubled braces are fmt's escape for single ones: offset 16 gives "PatchMismatch { offset: 16 }".
std::string PatchMismatch::debug() const {
  return fmt::format("PatchMismatch {{ offset: {} }}", offset);
}

std::string FileChanged::text() const {
  return "the file changed while it was being planned";
}

// Several codes may share a kind, so the mapping cannot be undone; from_errno keeps the code
// beside the kind for that reason. InvalidData, UnexpectedEof and WriteZero have no code here and
// arise only where code names them itself.
IoKind io_kind_from_errno(int code) {
  switch (code) {
    case ENOENT:
      return IoKind::NotFound;
    case EACCES:
    case EPERM:
      return IoKind::PermissionDenied;
    case EEXIST:
      return IoKind::AlreadyExists;
    case EINVAL:
      return IoKind::InvalidInput;
    case ETIMEDOUT:
      return IoKind::TimedOut;
    // On Linux EWOULDBLOCK is the same number, so a case of its own would be a duplicate label and
    // fail to compile.
    case EAGAIN:
      return IoKind::WouldBlock;
    case EPIPE:
      return IoKind::BrokenPipe;
    case ECONNREFUSED:
      return IoKind::ConnectionRefused;
    case ECONNRESET:
      return IoKind::ConnectionReset;
    case EADDRINUSE:
      return IoKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoKind::AddrNotAvailable;
    case ENOTDIR:
      return IoKind::NotADirectory;
    case EISDIR:
      return IoKind::IsADirectory;
    case ENOTEMPTY:
      return IoKind::DirectoryNotEmpty;
    case ENOSPC:
    case EDQUOT:
      return IoKind::StorageFull;
    case EROFS:
      return IoKind::ReadOnlyFilesystem;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoKind::Unsupported;
    case ENOMEM:
      return IoKind::OutOfMemory;
    // Codes without a kind of their own still keep their number and system text in the error.
    default:
      return IoKind::Other;
  }
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new kind that lacks a name. The names appear in debug output.
const char* io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound:
      return "NotFound";
    case IoKind::PermissionDenied:
      return "PermissionDenied";
    case IoKind::AlreadyExists:
      return "AlreadyExists";
    case IoKind::InvalidInput:
      return "InvalidInput";
    case IoKind::InvalidData:
      return "InvalidData";
    case IoKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoKind::WriteZero:
      return "WriteZero";
    case IoKind::TimedOut:
      return "TimedOut";
    case IoKind::WouldBlock:
      return "WouldBlock";
    case IoKind::BrokenPipe:
      return "BrokenPipe";
    case IoKind::ConnectionRefused:
      return "ConnectionRefused";
    case IoKind::ConnectionReset:
      return "ConnectionReset";
    case IoKind::AddrInUse:
      return "AddrInUse";
    case IoKind::AddrNotAvailable:
      return "AddrNotAvailable";
    case IoKind::NotADirectory:
      return "NotADirectory";
    case IoKind::IsADirectory:
      return "IsADirectory";
    case IoKind::DirectoryNotEmpty:
      return "DirectoryNotEmpty";
    case IoKind::StorageFull:
      return "StorageFull";
    case IoKind::ReadOnlyFilesystem:
      return "ReadOnlyFilesystem";
    case IoKind::Unsupported:
      return "Unsupported";
    case IoKind::OutOfMemory:
      return "OutOfMemory";
    case IoKind::Other:
      return "Other";
  }
  // Reached only by a value outside the enumerators.
  return "Other";
}

// Takes the code as an argument rather than reading errno, so the caller must fetch it before
// another call can overwrite it.
IoError IoError::from_errno(int code) {
  IoError e;
  e.kind_ = io_kind_from_errno(code);
  e.os_code_ = code;
  return e;
}

IoError IoError::make(IoKind kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

// The message stays empty, since text and debug take their wording from the inner value.
IoError IoError::with_inner(IoKind kind, IoInner inner) {
  IoError e;
  e.kind_ = kind;
  e.inner_ = std::move(inner);
  return e;
}

std::string IoError::text() const {
  // Tests whether a code is present, not whether it is nonzero.
  if (os_code_) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* msg = strerror_r(*os_code_, buf, sizeof buf);
    // The buffer is local, but format copies the text into the returned string before it goes
    // away.
    return fmt::format("{} (os error {})", msg, *os_code_);
  }
  if (const auto* m = std::get_if<PatchMismatch>(&inner_)) return m->text();
  if (const auto* c = std::get_if<FileChanged>(&inner_)) return c->text();
  return message_;
}

std::string IoError::debug() const {
  if (os_code_) {
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", *os_code_,
                       io_kind_name(kind_), text());
  }
  if (const auto* m = std::get_if<PatchMismatch>(&inner_)) {
    return fmt::format("Custom {{ kind: {}, error: {} }}", io_kind_name(kind_), m->debug());
  }
  if (const auto* c = std::get_if<FileChanged>(&inner_)) {
    return fmt::format("Custom {{ kind: {}, error: {} }}", io_kind_name(kind_), c->debug());
  }
  return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", io_kind_name(kind_), message_);
}

IoError patch_mismatch_error(std::uint64_t offset) {
  return IoError::with_inner(IoKind::InvalidData, PatchMismatch{offset});
}

// The kind is Other, which unknown system codes share, so only the inner value identifies this
// error.
IoError file_changed_error() {
  return IoError::with_inner(IoKind::Other, FileChanged{});
}

// Returns a copy, so the result may outlive the error; errors of other sorts give an empty
// optional.
std::optional<PatchMismatch> patch_mismatch_of(const IoError& error) {
  if (const auto* m = std::get_if<PatchMismatch>(&error.inner())) return *m;
  return std::nullopt;
}

}  // namespace ferrun_core
