if(QUORIN_SANITIZE)
  # Any finding ends the process, so a sanitizer report always fails the test that caused it.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

if(QUORIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUORIN_FUZZ needs clang (CXX=clang++)")
  endif()
  # Coverage for every library the fuzzers link; the fuzzer main is linked into each target.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
