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
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
endif()
if(FERRUN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
