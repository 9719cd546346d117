#pragma once

// What the program needs of a C library older than the build machine's. The static C++ run-time
// of the build machine calls two functions that came with glibc 2.35 and 2.36; the program
// defines them itself (hidden, for its own code only), so that it asks the machine it starts on
// for nothing newer than 2.34. Each uses the C library's own where that has it.
//
//   _dl_find_object (2.35): the unwinder's way to the exception tables of a code address.
//   arc4random (2.36): std::random_device's default source.
//
// Linked into the program and the windows' module as objects, never from an archive: a
// reference that the run-time brings in after the archive was read would bind to the C
// library's version after all.

#include <dlfcn.h>

namespace quorin::platform {

// _dl_find_object from the program headers of the loaded objects, for C libraries without it.
// 0 and `result` filled (map start and end, the exception frame header) when an object holds
// `address`; -1 otherwise.
int findObjectByProgramHeaders(void* address, dl_find_object* result);

}  // namespace quorin::platform
