# What a Debian package is expected to be built with (dpkg-buildflags with hardening=+all):
# buffer overflow checks on the C library's string and memory calls, stack canaries, and a
# relocation table that is read-only before main() runs. Position-independent executables are
# GCC's default already. The checks add calls to __*_chk functions, all older than the
# C library floor the portable program keeps (tests/app/portable_program_test.cpp).
option(QUORIN_HARDENING "Build with the hardening flags of a Debian package" ON)
if(QUORIN_HARDENING)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  # _FORTIFY_SOURCE works only when optimizing (glibc warns otherwise, an error with -Werror),
  # and the sanitizers check the same calls better without it.
  if(NOT QUORIN_SANITIZE AND NOT QUORIN_FUZZ)
    add_compile_options(-U_FORTIFY_SOURCE
                        $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
    # GCC 12 inlines std::wstring's move through the checked wmemcpy and then warns about a
    # copy into the short-string buffer on a path that never runs. The run-time checks stay.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      add_compile_options(-Wno-attribute-warning)
    endif()
  endif()
  # ELF only; Windows programs get ASLR (high entropy) and DEP from the MinGW linker's defaults.
  # MinGW's C library has neither the canary nor the checked calls: the flag at the link brings
  # in GCC's libssp, which has both.
  if(WIN32)
    add_link_options(-fstack-protector-strong)
  else()
    add_link_options(LINKER:-z,relro LINKER:-z,now)
  endif()
endif()
