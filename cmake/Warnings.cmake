# Warnings are errors-in-waiting: every target of the project builds clean with these.
add_library(quorin_warnings INTERFACE)
target_compile_options(quorin_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
option(QUORIN_WERROR "Treat warnings as errors" ON)
if(QUORIN_WERROR)
  target_compile_options(quorin_warnings INTERFACE -Werror)
endif()
