/*
 * Pins the wording, cause and debug form of CoreError, and the kind and carried value of IoError.
 * Expected strings are written out in full, so a change of wording fails here. The CoreError tests
 * build errors from factories and from wrapped inner errors, while the IoError tests start from
 * errno values and helper functions and read back kind, text and offset.
 */
#include "ferrun_core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace ferrun_core::error_test {
namespace {

TEST(CoreError, Texts) {
  struct Case {
    CoreError error;
    std::string text;
  };
  // Most variants put a fixed prefix before the reason, and an empty reason still leaves the
  // prefix with its trailing space. settings_apply uses its target as the prefix instead, and a
  // JSON error appends its line and column.
  const std::vector<Case> cases = {
      {CoreError(CoreError::Unimplemented{"gui"}), "not implemented yet (owner: gui)"},
      {CoreError::path_not_allowed(), "path is outside the library folders and the cache"},
      {CoreError::invalid_settings(""), "invalid settings: "},
      {CoreError::probe("no streams"), "probe output not understood: no streams"},
      {CoreError::settings_apply("library", "folder missing"), "library: folder missing"},
      {CoreError::state("bad"), "state file: bad"},
      {CoreError(json::JsonError{"missing field `x`", 3, 7}),
       "JSON error: missing field `x` at line 3 column 7"},
      {CoreError(IoError::make(IoKind::InvalidData, "file too large")),
       "i/o error: file too large"},
      {CoreError(CoreError::Watch{WatchError{"queue overflow"}}),
       "folder watcher error: queue overflow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
  }
}

TEST(CoreError, CauseIsTheInnerError) {
  const CoreError path = CoreError::path_not_allowed();
  EXPECT_FALSE(path.source_text().has_value());
  EXPECT_EQ(path.io_source(), nullptr);

  // The IoError converts implicitly to a CoreError and stays reachable through io_source(). Its
  // own text has no prefix; message() puts "i/o error: " in front of it.
  const CoreError io = IoError::from_errno(ENOENT);
  ASSERT_NE(io.io_source(), nullptr);
  EXPECT_EQ(io.io_source()->kind(), IoKind::NotFound);
  EXPECT_EQ(io.io_source()->os_code(), ENOENT);
  // The text joins the system's message for the errno with its number, ENOENT being 2 on Linux.
  EXPECT_EQ(*io.source_text(), "No such file or directory (os error 2)");
  EXPECT_EQ(io.message(), "i/o error: No such file or directory (os error 2)");
}

// A variant without data prints as its bare name, one with named fields in braces, one with a
// single value in parentheses; strings are quoted.
TEST(CoreError, DebugForms) {
  EXPECT_EQ(CoreError::path_not_allowed().debug(), "PathNotAllowed");
  EXPECT_EQ(CoreError::settings_apply("server", "port busy").debug(),
            "SettingsApply { target: \"server\", reason: \"port busy\" }");
  EXPECT_EQ(CoreError::invalid_settings("x").debug(), "InvalidSettings(\"x\")");
}

TEST(IoError, CarriedValuesAreRecognisedByType) {
  const auto mismatch = patch_mismatch_error(1234);
  EXPECT_EQ(mismatch.kind(), IoKind::InvalidData);
  EXPECT_EQ(mismatch.text(),
            "file bytes at offset 1234 differ from the patch plan (the file changed)");
  // The offset 1234 is read back from the value the error carries, not parsed out of its text.
  ASSERT_TRUE(patch_mismatch_of(mismatch).has_value());
  EXPECT_EQ(patch_mismatch_of(mismatch)->offset, 1234u);

  const auto changed = file_changed_error();
  EXPECT_EQ(changed.kind(), IoKind::Other);
  EXPECT_EQ(changed.text(), "the file changed while it was being planned");
  EXPECT_FALSE(patch_mismatch_of(changed).has_value());
  // A plain error with the same text is not a mismatch.
  EXPECT_FALSE(patch_mismatch_of(IoError::make(IoKind::InvalidData, mismatch.text())).has_value());
}

TEST(IoError, ErrnoKinds) {
  EXPECT_EQ(IoError::from_errno(EACCES).kind(), IoKind::PermissionDenied);
  EXPECT_EQ(IoError::from_errno(EEXIST).kind(), IoKind::AlreadyExists);
  EXPECT_EQ(IoError::from_errno(ENOSPC).kind(), IoKind::StorageFull);
  // EIO stands for the errno values that have no kind of their own and end up as Other.
  EXPECT_EQ(IoError::from_errno(EIO).kind(), IoKind::Other);
}

}  // namespace
}  // namespace ferrun_core::error_test
