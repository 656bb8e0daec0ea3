// The unwinder's two entry points, defined in the test binary so that they come before
// the shared unwinder (and the address sanitizer's own stand-ins) in the dynamic linker's
// search: each raise is counted, then passed on to the next definition. Every throw, a
// `throw;` and std::rethrow_exception go through one of them.
#include "ferrun_server/tests/support/raised_exceptions.hpp"

#include <dlfcn.h>
#include <unwind.h>

#include <atomic>

namespace {

std::atomic<std::uint64_t> raised{0};

using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);

Raise next_definition(const char* name) {
  return reinterpret_cast<Raise>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception) {
  static const Raise next = next_definition("_Unwind_RaiseException");
  raised.fetch_add(1, std::memory_order_relaxed);
  return next(exception);
}

extern "C" _Unwind_Reason_Code _Unwind_Resume_or_Rethrow(_Unwind_Exception* exception) {
  static const Raise next = next_definition("_Unwind_Resume_or_Rethrow");
  raised.fetch_add(1, std::memory_order_relaxed);
  return next(exception);
}

namespace ferrun_server::testing {

std::uint64_t raised_exceptions() {
  return raised.load(std::memory_order_relaxed);
}

}  // namespace ferrun_server::testing
