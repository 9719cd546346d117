# Warnings are errors-in-waiting: every target of the project builds clean with these.
add_library(quorin_warnings INTERFACE)
target_compile_options(quorin_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
# Off by default: a user's or a packager's build must not fail on a warning that a newer compiler
# invents (GCC 12 reports a false -Wrestrict at -O3). CI and scripts/test switch it on.
option(QUORIN_WERROR "Treat warnings as errors" OFF)
if(QUORIN_WERROR)
  target_compile_options(quorin_warnings INTERFACE -Werror)
endif()
