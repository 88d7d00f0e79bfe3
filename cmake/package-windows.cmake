# The Windows package, kavra-VERSION-win64.zip, that CPack makes of the
# win64-tools build (`cpack --config build/win64-tools/CPackConfig.cmake`;
# kavra-VERSION-win32.zip of the win32-tools build, with kvr.exe for i686):
#   kvr.exe                       the tool, which needs no DLL beside it
#   launcher/i686/Setup.exe       the product, from KVR_WIN32_BUILD_DIR
#   launcher/x86_64/Setup.exe     the x86_64 image, from KVR_WIN64_BUILD_DIR
#   README.md, LICENSE.txt, kvr.txt (the manual page as text)
# kvr.exe finds the images in launcher\ beside itself.
install(TARGETS kvr RUNTIME DESTINATION .)
foreach(image IN ITEMS "i686|${KVR_WIN32_BUILD_DIR}" "x86_64|${KVR_WIN64_BUILD_DIR}")
  string(REPLACE "|" ";" image "${image}")
  list(GET image 0 arch)
  list(GET image 1 dir)
  if(dir)
    install(FILES ${dir}/launcher/Setup.exe DESTINATION launcher/${arch})
  else()
    message(STATUS "No ${arch} Windows build given: the package leaves out its Setup.exe")
  endif()
endforeach()

# The manual page as plain text, without the terminal's overstriking.
find_program(KVR_GROFF groff REQUIRED)
add_custom_command(OUTPUT kvr.txt
                   COMMAND ${KVR_GROFF} -man -Tutf8 -P-cbou ${PROJECT_SOURCE_DIR}/tools/kvr/kvr.1 > kvr.txt
                   DEPENDS ${PROJECT_SOURCE_DIR}/tools/kvr/kvr.1)
add_custom_target(kvr_manual_text ALL DEPENDS kvr.txt)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kvr.txt ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME kavra)
set(CPACK_PACKAGE_VENDOR "Kavra")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  set(CPACK_PACKAGE_FILE_NAME kavra-${PROJECT_VERSION}-win32)
else()
  set(CPACK_PACKAGE_FILE_NAME kavra-${PROJECT_VERSION}-win64)
endif()
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
