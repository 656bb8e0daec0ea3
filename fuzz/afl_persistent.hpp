// AFL++'s persistent-mode macros for a build that is not compiled by afl-cc (which
// defines them itself): the same texts, so that afl-fuzz recognises the signatures in the
// binary and AFL++'s compiler runtime serves the inputs from shared memory.
#pragma once

#include <unistd.h>

#ifndef __AFL_LOOP
// clang-format off
#define __AFL_FUZZ_INIT() int __afl_sharedmem_fuzzing = 1;extern unsigned int *__afl_fuzz_len;extern unsigned char *__afl_fuzz_ptr;unsigned char __afl_fuzz_alt[1048576];unsigned char *__afl_fuzz_alt_ptr = __afl_fuzz_alt;
#define __AFL_FUZZ_TESTCASE_LEN (__afl_fuzz_ptr ? *__afl_fuzz_len : (*__afl_fuzz_len = read(0, __afl_fuzz_alt_ptr, 1048576)) == 0xffffffff ? 0 : *__afl_fuzz_len)
#define __AFL_FUZZ_TESTCASE_BUF (__afl_fuzz_ptr ? __afl_fuzz_ptr : __afl_fuzz_alt_ptr)
#define __AFL_INIT() do { static volatile char *_A __attribute__((used,unused)); _A = (char*)"##SIG_AFL_DEFER_FORKSRV##"; __attribute__((visibility("default"))) void _I(void) __asm__("__afl_manual_init"); _I(); } while (0)
#define __AFL_LOOP(_A) ({ static volatile char *_B __attribute__((used,unused)); _B = (char*)"##SIG_AFL_PERSISTENT##"; __attribute__((visibility("default"))) int _L(unsigned int) __asm__("__afl_persistent_loop"); _L(_A); })
// clang-format on
#endif
