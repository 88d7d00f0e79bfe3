# kvr.exe (the win64-tools build) under wine64, in the prefix of the launcher's
# wine tests: the end-to-end tests of kvr from the same bodies as for the
# Linux tool where they fit, the launcher's main runs with launcher files made
# by kvr.exe, and tests of its own beside the Linux kvr
# (kvr_windows_test.cpp). Included from the top-level CMakeLists after
# tests/launcher_tests.cmake.
set(KVR_WIN64_TOOLS_BUILD_DIR "" CACHE PATH "A win64-tools build: its kvr.exe runs under wine64 in the tests")
find_package(nlohmann_json 3 REQUIRED)
if(NOT KVR_WIN64_TOOLS_BUILD_DIR OR NOT KVR_WIN64_BUILD_DIR)
  return()
endif()

# kvr.exe as the tests run kvr: one command, its exit code wine's.
set(_kvr_wine_tool ${CMAKE_BINARY_DIR}/tests/kvr-exe-under-wine)
file(WRITE ${_kvr_wine_tool} "#!/bin/sh
# kvr.exe of ${KVR_WIN64_TOOLS_BUILD_DIR} under wine64, for the tests.
exec env -u DISPLAY -u WAYLAND_DISPLAY WINEDEBUG=-all QEMU_RESERVED_VA=0x1000 \\
  WINEPREFIX='${CMAKE_BINARY_DIR}/wineprefix' '${KVR_WINE64}' '${KVR_WIN64_TOOLS_BUILD_DIR}/tools/kvr/kvr.exe' \"$@\"
")
file(CHMOD ${_kvr_wine_tool} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                          WORLD_READ WORLD_EXECUTE)
set(_kvr_wine_properties TIMEOUT 600 RESOURCE_LOCK wineprefix FIXTURES_REQUIRED wineprefix LABELS wine)

# Standard input from /proc and /dev, symbolic links and POSIX signals are
# this system's; "Setup.exe" and "setup.exe" are one file on Windows (the
# pack test's image and output); wine's C library sets no errno for a failed
# write of standard output (/dev/full), so kvr.exe cannot name the reason
# there. The other kvr tests run as they stand.
add_executable(kvr_command_wine_test ${CMAKE_CURRENT_LIST_DIR}/kvr_command_test.cpp)
target_link_libraries(kvr_command_wine_test PRIVATE kvr_test_support GTest::gtest_main nlohmann_json::nlohmann_json)
target_compile_definitions(kvr_command_wine_test PRIVATE KVR_TEST_DATA="${CMAKE_CURRENT_LIST_DIR}/data"
                                                         KVR_TOOL="${_kvr_wine_tool}")
gtest_discover_tests(kvr_command_wine_test TEST_PREFIX wine. DISCOVERY_TIMEOUT 60
                     TEST_FILTER "-Kvr/KvrCreate.*/PipeAndProcFile:KvrExtract.*:KvrSignals.*:KvrPack.*:KvrOutput.*"
                     PROPERTIES ${_kvr_wine_properties})

kvr_add_launcher_e2e(launcher_wine_kvrexe_test ${KVR_WIN64_BUILD_DIR}/launcher/Setup.exe
                     ${KVR_WIN64_BUILD_DIR}/tests/fake_engine/fake_engine.exe
                     LOADER ${KVR_WINE64} PREFIX ${CMAKE_BINARY_DIR}/wineprefix TOOL ${_kvr_wine_tool})
gtest_discover_tests(launcher_wine_kvrexe_test TEST_PREFIX wine.kvrexe. DISCOVERY_TIMEOUT 60
                     TEST_FILTER "Engine/LauncherEngineCoding.*" PROPERTIES ${_kvr_wine_properties})

add_executable(kvr_windows_test ${CMAKE_CURRENT_LIST_DIR}/kvr_windows_test.cpp)
target_link_libraries(kvr_windows_test PRIVATE kvr_test_support GTest::gtest_main nlohmann_json::nlohmann_json)
target_compile_definitions(kvr_windows_test PRIVATE
  KVR_TOOL="$<TARGET_FILE:kvr>"
  KVR_WINE_TOOL="${_kvr_wine_tool}"
  KVR_WINE64="${KVR_WINE64}"
  KVR_WINEPREFIX="${CMAKE_BINARY_DIR}/wineprefix"
  KVR_FAKE_ENGINE="${KVR_WIN64_BUILD_DIR}/tests/fake_engine/fake_engine.exe")
add_dependencies(kvr_windows_test kvr)
gtest_discover_tests(kvr_windows_test TEST_PREFIX wine. DISCOVERY_TIMEOUT 60 PROPERTIES ${_kvr_wine_properties})

# The Windows package, kavra-VERSION-win64.zip, made from the win64-tools build.
add_test(NAME package_zip
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-windows-package.sh ${KVR_WIN64_TOOLS_BUILD_DIR} ${KVR_WINE64}
                 ${CMAKE_BINARY_DIR}/wineprefix)
set_tests_properties(package_zip PROPERTIES SKIP_RETURN_CODE 77 LABELS "package;wine" RESOURCE_LOCK wineprefix
                                            FIXTURES_REQUIRED wineprefix)
