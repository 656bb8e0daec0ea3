/*
 * Checks that an event is written as target, colon, message and then key=value pairs in the given
 * order, with values quoted and escaped unless the plain style is asked for.
 */
#include "ferrun_core/log.hpp"

#include <gtest/gtest.h>

namespace ferrun_core::log::log_test {
namespace {

TEST(Log, EventsReadTargetMessageAndFields) {
  EXPECT_EQ(format_event("ferrun_core::safe_path", "library folder is not reachable",
                         {{"root", "/srv/videos"}, {"err", "No such file (os error 2)"}}),
            "ferrun_core::safe_path: library folder is not reachable root=/srv/videos "
            "err=\"No such file (os error 2)\"");
  // An empty value still gets its quotes, and a newline becomes a backslash escape, so the event
  // stays on one line.
  EXPECT_EQ(format_event("t", "m", {{"empty", ""}, {"q", "a\"b\nc"}}),
            "t: m empty=\"\" q=\"a\\\"b\\nc\"");
}

TEST(Log, PlainFieldsAreWrittenAsTheyAre) {
  EXPECT_EQ(format_event("t", "m", {{"err", "No such file (os error 2)"}, {"q", "a\"b\nc"}},
                         FieldStyle::Plain),
            "t: m err=No such file (os error 2) q=a\"b\nc");
}

}  // namespace
}  // namespace ferrun_core::log::log_test
