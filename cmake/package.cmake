# What `cmake --install` puts in place and the Debian package CPack makes of
# it (`cpack --config build/native/CPackConfig.cmake`):
#   bin/kvr                                   the tool (tools/kvr)
#   share/man/man1/kvr.1.gz                   its manual page (tools/kvr)
#   share/kavra/launcher/i686/Setup.exe       the product, from KVR_WIN32_BUILD_DIR
#   share/kavra/launcher/x86_64/Setup.exe     the x86_64 image, from KVR_WIN64_BUILD_DIR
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

set(KVR_PACKAGE_MAINTAINER "Kavra maintainers <maintainers@kavra.invalid>"
    CACHE STRING "The maintainer named in the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavra)
set(CPACK_PACKAGE_VENDOR "Kavra")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-extracting installer launcher for Windows, and the kvr tool")
set(CPACK_PACKAGE_DESCRIPTION "Setup.exe is a small windowless launcher for Windows (i686 and x86_64) \
that finds the payload blocks appended to its own file, stages the first archive, extracts the installer \
engine and starts it. kvr makes payload archives and launcher files from these images, and inspects, tests \
and extracts them.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KVR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The dependencies of kvr as dpkg-shlibdeps computes them from its libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
