// How many C++ exceptions this test binary has raised so far (throws, rethrows and
// std::rethrow_exception alike), on every thread: for tests that show a path throws
// nothing. The count lives in raised_exceptions.cpp, which stands between the C++ runtime
// and the unwinder.
#pragma once

#include <cstdint>

namespace ferrun_server::testing {

std::uint64_t raised_exceptions();

}  // namespace ferrun_server::testing
