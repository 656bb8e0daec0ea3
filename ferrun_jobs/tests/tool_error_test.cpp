/*
 * Pins the exact texts that tool errors and exit statuses turn into, and when a status counts as
 * success. The error texts embed the status text, so a change to how a status is shown breaks both
 * tables. Each row is an input with its expected text, and the text also serves as the trace that
 * names a failing row.
 */
#include "ferrun_jobs/tool_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>

namespace ferrun_jobs::tool_error_test {
namespace {

using ferrun_core::IoKind;

// For an exit, the text joins program, status and error output. Empty output still leaves the
// colon and space at the end, and a signal is shown in place of the code.
TEST(ToolError, Texts) {
  struct Case {
    ToolError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ToolError::Unimplemented{"jobs"}, "not implemented yet (owner: jobs)"},
      {ToolError::Start{"/usr/bin/ffmpeg", IoError::from_errno(ENOENT)},
       "could not start `/usr/bin/ffmpeg`: No such file or directory (os error 2)"},
      {ToolError::Exited{"/usr/bin/ffprobe", ExitStatus{.code = 1}, "moov atom not found"},
       "`/usr/bin/ffprobe` exited with exit code: 1: moov atom not found"},
      {ToolError::Exited{"/x/ffmpeg", ExitStatus{.code = -1073741819}, ""},
       "`/x/ffmpeg` exited with exit code: 0xc0000005: "},
      {ToolError::Exited{"/x/ffmpeg", ExitStatus{.code = 0, .signal = 9}, "killed"},
       "`/x/ffmpeg` exited with signal: 9: killed"},
      {ToolError::NotUtf8{"/x/ffprobe"}, "`/x/ffprobe` printed non-UTF-8 output"},
      {ToolError::cancelled(), "cancelled"},
      {ToolError::TimedOut{2}, "timed out after 2 s"},
      {ToolError::not_found(), "ffmpeg/ffprobe not found"},
      {ToolError::io(IoError::make(IoKind::Other, "the child has no pipes")),
       "i/o error: the child has no pipes"},
      {ToolError::Core{CoreError::probe("no streams")}, "probe output not understood: no streams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tool_error_display(c.error), c.text);
  }
}

// Negative codes are shown as unsigned 32-bit hex: -16 becomes 4294967280, or 0xfffffff0. The
// largest positive code, 2147483647, stays decimal.
TEST(ExitStatus, HighBitCodesRenderAsEightHexDigits) {
  struct Case {
    ExitStatus status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{.code = 0}, "exit code: 0"},
      {{.code = 255}, "exit code: 255"},
      {{.code = std::numeric_limits<std::int32_t>::max()}, "exit code: 2147483647"},
      {{.code = std::numeric_limits<std::int32_t>::min()}, "exit code: 0x80000000"},
      {{.code = -1}, "exit code: 0xffffffff"},
      {{.code = -16}, "exit code: 0xfffffff0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(exit_status_display(c.status), c.text);
  }
}

// A signal rules out success even when the code is 0.
TEST(ExitStatus, OnlyCodeZeroWithoutSignalIsSuccess) {
  EXPECT_TRUE((ExitStatus{.code = 0}).success());
  EXPECT_FALSE((ExitStatus{.code = 1}).success());
  EXPECT_FALSE((ExitStatus{.code = 0, .signal = 15}).success());
}

}  // namespace
}  // namespace ferrun_jobs::tool_error_test
