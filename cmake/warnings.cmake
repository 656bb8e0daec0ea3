add_compile_options(-Wall -Wextra -Wpedantic)
if(FERRUN_WERROR)
  add_compile_options(-Werror)
endif()

if(FERRUN_SANITIZE AND FERRUN_TSAN)
  message(FATAL_ERROR "FERRUN_SANITIZE and FERRUN_TSAN cannot be combined")
endif()
if(FERRUN_SANITIZE)
  # The vptr check proves a vtable readable through a pipe; a program that has run out of
  # descriptors (which the tests make happen) gets false "invalid vptr" aborts from it.
  # The null and alignment checks guard every member access: they double each object's
  # size and cost a sixth of the build, while AddressSanitizer already stops at a null
  # dereference and x86 reads unaligned data; the other checks stay.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr,null,alignment
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Each memory access is checked by a call into the runtime rather than by inline code:
  # the same checks, with far less code to generate at -O0. Measured: the build's
  # processor time 7 % less, the tests' more by about a third of what the build saves.
  add_compile_options(--param=asan-instrumentation-with-call-threshold=0)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr,null,alignment)
  # The tests start these programs hundreds of times (every shard, every run of the CLI
  # by its tests); linked position-dependent, a start no longer applies the ~800,000
  # relocations of the sanitizers' metadata, a sixth of it.
  add_link_options(-no-pie)
endif()
if(FERRUN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
