# QUORIN_PORTABLE: Boost, OpenSSL, libcurl and minizip linked in statically, so that the
# downloader a maker hands out needs of a customer's machine only the C library and libraries
# every desktop has. libcurl is our own build (scripts/build-portable-curl): Debian's static one
# brings GnuTLS, LDAP, RTMP and SSH with it. Include after find_package of Threads, OpenSSL,
# ZLIB and the minizip pkg-config module, with Boost_USE_STATIC_LIBS and
# OPENSSL_USE_STATIC_LIBS set before those.

set(QUORIN_PORTABLE_DEPS /var/cache/quorin-build CACHE PATH
    "Where scripts/build-portable-curl installs the static libcurl")
execute_process(COMMAND dpkg-query -W -f=\${Version} libcurl4-openssl-dev
                OUTPUT_VARIABLE quorin_curl_version RESULT_VARIABLE quorin_curl_query
                ERROR_QUIET)
set(quorin_curl_prefix ${QUORIN_PORTABLE_DEPS}/curl-${quorin_curl_version})
if(NOT quorin_curl_query EQUAL 0 OR NOT EXISTS ${quorin_curl_prefix}/lib/libcurl.a)
  message(FATAL_ERROR "No static libcurl in ${quorin_curl_prefix}: run scripts/install-deps "
                      "as root, or configure with -DQUORIN_PORTABLE=OFF")
endif()
find_library(QUORIN_NGHTTP2_STATIC libnghttp2.a REQUIRED)
find_library(QUORIN_MINIZIP_STATIC libminizip.a REQUIRED)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${quorin_curl_prefix}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${quorin_curl_prefix}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${QUORIN_NGHTTP2_STATIC};OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
set_target_properties(PkgConfig::MINIZIP PROPERTIES
  INTERFACE_LINK_LIBRARIES "${QUORIN_MINIZIP_STATIC};ZLIB::ZLIB")
