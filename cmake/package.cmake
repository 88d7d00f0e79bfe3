# What `cmake --install` puts in place and the Debian package CPack makes of
# it (`cpack --config build/native/CPackConfig.cmake`):
#   bin/kvr                                   the tool (tools/kvr)
#   share/man/man1/kvr.1.gz                   its manual page (tools/kvr)
#   share/kavra/launcher/i686/Setup.exe       the product, from KVR_WIN32_BUILD_DIR
#   share/kavra/launcher/x86_64/Setup.exe     the x86_64 image, from KVR_WIN64_BUILD_DIR
#   share/doc/kavra/copyright, changelog.gz   the licence (MIT) and the changes, as Debian asks
# The images are Windows programs, data to this system whatever its
# architecture, so they go under share/ (as the stubs of other Windows
# installer makers do); one folder per image keeps the name publishers know.
# A Windows build not given leaves its image out, with a note at configure time.
function(kvr_install_launcher_image arch build_dir)
  if(build_dir)
    install(FILES ${build_dir}/launcher/Setup.exe DESTINATION ${CMAKE_INSTALL_DATADIR}/kavra/launcher/${arch})
  else()
    message(STATUS "No ${arch} Windows build given: the install leaves out its Setup.exe")
  endif()
endfunction()
kvr_install_launcher_image(i686 "${KVR_WIN32_BUILD_DIR}")
kvr_install_launcher_image(x86_64 "${KVR_WIN64_BUILD_DIR}")

# The maintainer is whoever builds the package, found as Debian's tools find
# them: DEBFULLNAME and DEBEMAIL, else the git identity of the source tree.
function(kvr_default_maintainer out)
  set(name "$ENV{DEBFULLNAME}")
  set(mail "$ENV{DEBEMAIL}")
  find_program(KVR_GIT git)
  foreach(field IN ITEMS name mail)
    if(NOT ${field} AND KVR_GIT)
      set(key name)
      if(field STREQUAL "mail")
        set(key email)
      endif()
      execute_process(COMMAND ${KVR_GIT} config user.${key} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                      OUTPUT_VARIABLE ${field} OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endforeach()
  if(name AND mail)
    set(${out} "${name} <${mail}>" PARENT_SCOPE)
  else()
    set(${out} "The Kavra developers <kavra@localhost.localdomain>" PARENT_SCOPE)
    message(WARNING "No maintainer for the Debian package: set DEBFULLNAME and DEBEMAIL, or KVR_PACKAGE_MAINTAINER")
  endif()
endfunction()
kvr_default_maintainer(kvr_maintainer)
set(KVR_PACKAGE_MAINTAINER "${kvr_maintainer}" CACHE STRING "The maintainer named in the Debian package")

# The licence in Debian's machine-readable form, and the changelog that every
# package carries (a native package's: changelog.gz), dated by
# SOURCE_DATE_EPOCH when it is set, else by the build.
set(kvr_doc ${CMAKE_INSTALL_DATADIR}/doc/kavra)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright DESTINATION ${kvr_doc})
string(TIMESTAMP KVR_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT debian/changelog.gz
                   COMMAND gzip -9 -n -f -k debian/changelog
                   DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog)
add_custom_target(kvr_changelog ALL DEPENDS debian/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz DESTINATION ${kvr_doc})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavra)
set(CPACK_PACKAGE_VENDOR "Kavra")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-extracting installer launcher for Windows, and the kvr tool")
# Lines of the extended description stay below 80 characters.
set(CPACK_PACKAGE_DESCRIPTION "Setup.exe is a small windowless launcher for Windows (i686 and x86_64)
that finds the payload blocks appended to its own file, stages the first
archive, extracts the installer engine and starts it. kvr makes payload
archives and launcher files from these images, and inspects, tests and
extracts them.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KVR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The dependencies of kvr as dpkg-shlibdeps computes them from its libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
