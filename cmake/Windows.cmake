# The Windows build, cross-compiled with cmake/toolchains/mingw-w64-x86_64.cmake. Gives the
# libraries under the names the Linux build uses, so the layers link them the same way:
#   CURL::libcurl       static, TLS through Schannel    scripts/build-windows-deps
#   PkgConfig::MINIZIP  static                          scripts/build-windows-deps
#   ZLIB::ZLIB          static                          libz-mingw-w64-dev
#   Threads::Threads    winpthread, linked statically   the posix MinGW compilers
#   Boost::headers      header-only Boost of Debian's libboost-dev
# and Gcrypt::gcrypt (libgcrypt and libgpg-error of libgcrypt-mingw-w64-dev). Windows has no
# OpenSSL and none of Boost's compiled libraries.

if(NOT CMAKE_CROSSCOMPILING OR NOT MINGW)
  message(FATAL_ERROR "The Windows build is made with MinGW-w64: configure with "
                      "-DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake")
endif()
foreach(option QUORIN_SANITIZE QUORIN_FUZZ)
  if(${option})
    message(FATAL_ERROR "${option} is for the Linux build only")
  endif()
endforeach()

# windows.h without its min and max macros (std::min, numeric_limits<>::max), without GDI (whose
# ERROR macro, reached even through curl.h, would hide the log level of that name) and its rarely
# used parts; the wide-character ("W") functions by default, since paths and texts may be
# non-ASCII.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX NOGDI UNICODE _UNICODE)

# Every executable is one file (-static): only static archives are looked for, never the import
# libraries of DLLs that the MinGW packages ship beside them.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)

# The script's default, or the folder its environment variable names.
set(quorin_windows_deps_default /var/cache/quorin-build/windows)
if(DEFINED ENV{QUORIN_WINDOWS_DEPS})
  set(quorin_windows_deps_default $ENV{QUORIN_WINDOWS_DEPS})
endif()
set(QUORIN_WINDOWS_DEPS ${quorin_windows_deps_default} CACHE PATH
    "Where scripts/build-windows-deps puts the libraries it builds for Windows")
# The versions are pinned in one place, read by the script and here alike.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-deps.txt quorin_windows_deps REGEX "^[a-z]")
foreach(line ${quorin_windows_deps})
  string(REPLACE " " ";" fields "${line}")
  list(GET fields 0 name)
  list(GET fields 1 version)
  set(quorin_${name}_prefix ${QUORIN_WINDOWS_DEPS}/${name}-${version})
  if(NOT IS_DIRECTORY ${quorin_${name}_prefix})
    message(FATAL_ERROR "No ${name} for Windows in ${quorin_${name}_prefix}: run "
                        "scripts/build-windows-deps (or scripts/install-deps as root)")
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-deps.txt)

# curl's own package files: CURL_STATICLIB and the Windows libraries it needs come with them.
find_package(CURL REQUIRED CONFIG NO_DEFAULT_PATH PATHS ${quorin_curl_prefix}
             NO_CMAKE_FIND_ROOT_PATH)

add_library(PkgConfig::MINIZIP STATIC IMPORTED)
set_target_properties(PkgConfig::MINIZIP PROPERTIES
  IMPORTED_LOCATION ${quorin_minizip_prefix}/lib/libminizip.a
  INTERFACE_INCLUDE_DIRECTORIES ${quorin_minizip_prefix}/include/minizip
  INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)

# Boost's headers without the rest of the build machine's /usr/include, whose C library headers
# would shadow MinGW's: a folder of the build tree that holds only a link to them.
set(quorin_boost_headers /usr/include/boost)
if(NOT EXISTS ${quorin_boost_headers}/version.hpp)
  message(FATAL_ERROR "No Boost headers in ${quorin_boost_headers}: install libboost-dev")
endif()
file(STRINGS ${quorin_boost_headers}/version.hpp quorin_boost_version_line
     REGEX "^#define BOOST_VERSION [0-9]+")
string(REGEX MATCH "[0-9]+$" quorin_boost_version "${quorin_boost_version_line}")
if(quorin_boost_version LESS 107400)
  message(FATAL_ERROR "Boost ${quorin_boost_version} is older than 1.74")
endif()
set(quorin_boost_include ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${quorin_boost_include})
file(CREATE_LINK ${quorin_boost_headers} ${quorin_boost_include}/boost SYMBOLIC)
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${quorin_boost_include})
# What the program takes of Boost.Date_Time is in its headers.
add_library(Boost::date_time INTERFACE IMPORTED)
set_target_properties(Boost::date_time PROPERTIES INTERFACE_LINK_LIBRARIES Boost::headers)

# Ed25519 and hashes, for the code that uses OpenSSL on Linux.
find_library(QUORIN_GCRYPT_LIBRARY gcrypt REQUIRED)
find_library(QUORIN_GPG_ERROR_LIBRARY gpg-error REQUIRED)
find_path(QUORIN_GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
add_library(Gcrypt::gpg_error STATIC IMPORTED)
set_target_properties(Gcrypt::gpg_error PROPERTIES
  IMPORTED_LOCATION ${QUORIN_GPG_ERROR_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${QUORIN_GCRYPT_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES ws2_32)
add_library(Gcrypt::gcrypt STATIC IMPORTED)
set_target_properties(Gcrypt::gcrypt PROPERTIES
  IMPORTED_LOCATION ${QUORIN_GCRYPT_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${QUORIN_GCRYPT_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES Gcrypt::gpg_error)
