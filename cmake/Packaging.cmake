# Debian packages, built with `cpack -G DEB` (scripts/package):
#   quorin-cloud-service  the reference service as a system service     (component service)
#   quorin-stamp          the stamp tool, the downloader template it stamps and the built-in
#                         roots' generator                                (component stamp)
# The downloader itself is no package of its own: an unstamped copy can do nothing for anyone,
# so it is installed only as the stamp tool's template, where no menu or PATH starts it.
# Library dependencies come from dpkg-shlibdeps only; what is declared by hand below are
# programs the packages run (adduser, python3).

include(GNUInstallDirs)

set(QUORIN_PACKAGE_MAINTAINER "Quorin developers <packages@quorin.example>"
    CACHE STRING "Maintainer field of the Debian packages")
set(QUORIN_PACKAGE_HOMEPAGE "https://quorin.example/"
    CACHE STRING "Homepage field of the Debian packages")

set(quorin_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(quorin_packaging_build ${PROJECT_BINARY_DIR}/packaging)

# --- What only the packages install ---------------------------------------------------------

# The service's system files sit where Debian looks for them, whatever the install prefix.
set(QUORIN_SERVICE_PROGRAM /usr/${CMAKE_INSTALL_BINDIR}/quorin-cloud-service)
configure_file(${quorin_packaging}/cloud-service/quorin-cloud-service.service.in
               ${quorin_packaging_build}/quorin-cloud-service.service @ONLY)
install(FILES ${quorin_packaging_build}/quorin-cloud-service.service
        DESTINATION /lib/systemd/system COMPONENT service)
install(FILES ${quorin_packaging}/cloud-service/service.conf
        DESTINATION /etc/quorin-cloud-service COMPONENT service)

# Every package carries the copyright and a changelog, compressed as Debian expects (gzip -9n:
# no name or time stamp inside, so the same text gives the same bytes).
find_program(QUORIN_GZIP gzip REQUIRED)
string(TIMESTAMP QUORIN_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(QUORIN_DEB_VERSION ${PROJECT_VERSION})
set(QUORIN_DEB_MAINTAINER ${QUORIN_PACKAGE_MAINTAINER})
set(quorin_compressed_docs)
foreach(package_component quorin-cloud-service:service quorin-stamp:stamp)
  string(REPLACE ":" ";" pair ${package_component})
  list(GET pair 0 QUORIN_DEB_PACKAGE)
  list(GET pair 1 component)
  set(changelog ${quorin_packaging_build}/${QUORIN_DEB_PACKAGE}/changelog)
  configure_file(${quorin_packaging}/changelog.in ${changelog} @ONLY)
  add_custom_command(OUTPUT ${changelog}.gz
    COMMAND ${QUORIN_GZIP} -9nkf ${changelog}
    DEPENDS ${changelog}
    VERBATIM)
  list(APPEND quorin_compressed_docs ${changelog}.gz)
  install(FILES ${quorin_packaging}/copyright ${changelog}.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${QUORIN_DEB_PACKAGE} COMPONENT ${component})
endforeach()

# Manual pages, compressed the same way, each in the package of its program.
foreach(page_component quorin-bootstrap.1:stamp quorin-cloud-service.8:service
                       quorin-stamp.1:stamp quorin-builtin-roots.1:stamp)
  string(REPLACE ":" ";" pair ${page_component})
  list(GET pair 0 page)
  list(GET pair 1 component)
  string(REGEX REPLACE ".*\\." "" section ${page})
  set(compressed ${quorin_packaging_build}/man/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${quorin_packaging_build}/man
    COMMAND ${QUORIN_GZIP} -9nc ${quorin_packaging}/man/${page} > ${compressed}
    DEPENDS ${quorin_packaging}/man/${page})
  list(APPEND quorin_compressed_docs ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT ${component})
endforeach()
add_custom_target(quorin_package_docs ALL DEPENDS ${quorin_compressed_docs})

# The nginx site for a published tree, for makers who host without the service.
install(FILES ${quorin_packaging}/nginx/quorin-file-sets.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorin-cloud-service/examples/nginx
        COMPONENT service)

# --- CPack ----------------------------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorin)
set(CPACK_PACKAGE_VENDOR "Quorin")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QUORIN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed binaries lose their symbols; the downloader template, installed under another name,
# is stripped by a rule of its own (app/CMakeLists.txt).
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL service stamp)
set(CPACK_COMPONENT_SERVICE_GROUP quorin_cloud_service)
set(CPACK_COMPONENT_STAMP_GROUP quorin_stamp)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUORIN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QUORIN_PACKAGE_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
find_program(QUORIN_DPKG dpkg)
if(QUORIN_DPKG)
  execute_process(COMMAND ${QUORIN_DPKG} --print-architecture
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(CPACK_DEBIAN_QUORIN_CLOUD_SERVICE_PACKAGE_NAME quorin-cloud-service)
set(CPACK_DEBIAN_QUORIN_CLOUD_SERVICE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_QUORIN_CLOUD_SERVICE_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_QUORIN_CLOUD_SERVICE_PACKAGE_CONTROL_EXTRA
    ${quorin_packaging}/cloud-service/conffiles ${quorin_packaging}/cloud-service/postinst
    ${quorin_packaging}/cloud-service/prerm ${quorin_packaging}/cloud-service/postrm)
set(CPACK_DEBIAN_QUORIN_CLOUD_SERVICE_DESCRIPTION "HTTPS service that serves file sets to the Quorin downloader
The reference cloud service of the Quorin bootstrap downloader: it lists a
product's file set to downloaders that present the maker's password and
serves the files, with ranges for resumed downloads.
.
The package runs it as a hardened systemd service under a system user of its
own, configured in /etc/quorin-cloud-service/service.conf; the service is
installed disabled until a password file is in place.")

set(CPACK_DEBIAN_QUORIN_STAMP_PACKAGE_NAME quorin-stamp)
set(CPACK_DEBIAN_QUORIN_STAMP_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_QUORIN_STAMP_PACKAGE_DEPENDS python3)
# osslsigncode only signs the Windows program: stamping, and taking an old signature off, work
# without it, and the tool names the package when signing is asked for.
set(CPACK_DEBIAN_QUORIN_STAMP_PACKAGE_RECOMMENDS "ca-certificates, osslsigncode")
# The downloader and its manual page came in a package of their own before.
set(CPACK_DEBIAN_QUORIN_STAMP_PACKAGE_CONFLICTS quorin-bootstrap)
set(CPACK_DEBIAN_QUORIN_STAMP_PACKAGE_REPLACES quorin-bootstrap)
set(CPACK_DEBIAN_QUORIN_STAMP_DESCRIPTION "tools to make Quorin downloaders for a product
quorin-stamp writes a copy of the Quorin bootstrap downloader with a product's
deployment values: reference id, service address, user and password. That
copy is the one program a customer runs instead of the product's installer;
the unstamped template it is made from lies in /usr/lib/quorin-stamp. It
signs a stamped Windows program with the maker's code-signing certificate
(Authenticode, through osslsigncode).
.
quorin-builtin-roots writes the downloader's built-in list of trusted root
certificates, as sources, from a certificate bundle.")

include(CPack)
