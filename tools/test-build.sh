# The sanitizer build of the tests, shared by tools/test and tools/check (both source
# this): one folder and one configuration, so that a module checked alone reuses the
# objects of the whole suite and the other way round.
test_build=build/test

# Line tables (-g1) are all a sanitizer report's stacks need; g++ writes them itself
# (-gno-as-loc-support) rather than leaving a directive per line to the assembler, which
# cost a third of each batch's compile. Most test cases wait on timers, sockets and child
# programs, so twice as many shards as processors keep the processors busy; each shard is
# one process.
configure_test_build() {
  cmake -S . -B "$test_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1 -gno-as-loc-support" -DFERRUN_SANITIZE=ON \
    -DFERRUN_WERROR=ON -DFERRUN_BENCH=OFF -DFERRUN_TEST_SHARDS="$((2 * $(nproc)))" >/dev/null
}

# The sanitizers' allocators give freed memory back to the system every few seconds, and
# each page taken again costs a fault: on a virtual machine that was a fifth of the library
# tests' time. They keep it instead; the checks are the same.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_release_to_os_interval_ms=-1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
