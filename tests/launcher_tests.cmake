# Tests of the launcher: the payload locator, the launcher images, and the
# whole launcher run end to end, natively and under wine64. Included from the
# top-level CMakeLists after tests/, so paths are taken from this file's folder.
find_package(GTest REQUIRED)
include(GoogleTest)

set(KVR_WINE64 "/usr/lib/wine/wine64" CACHE FILEPATH "The wine64 loader")

set(_kvr_launcher_tests ${CMAKE_CURRENT_LIST_DIR})

add_executable(locator_test ${_kvr_launcher_tests}/locator_test.cpp)
target_link_libraries(locator_test PRIVATE setup_core kvr_test_support GTest::gtest_main)
gtest_discover_tests(locator_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)

add_executable(launcher_unit_test ${_kvr_launcher_tests}/launcher_unit_test.cpp)
target_link_libraries(launcher_unit_test PRIVATE setup_sequence kvr_test_support GTest::gtest_main)
target_compile_definitions(launcher_unit_test PRIVATE KVR_FAKE_ENGINE="$<TARGET_FILE:fake_engine>")
add_dependencies(launcher_unit_test fake_engine)
gtest_discover_tests(launcher_unit_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)

# The launcher images: the marker once and unpatched; for Windows, a GUI
# program that imports system DLLs only, with its manifest; the product, the
# i686 image, at most 96 KiB (it is 94 KiB; cmake/windows-image.cmake).
# Skipped when a build is not there.
set(_kvr_check_image ${CMAKE_CURRENT_LIST_DIR}/../scripts/check-setup-image.sh)
set(KVR_SETUP_IMAGE_LIMIT 98304)
add_test(NAME launcher_image_native COMMAND ${_kvr_check_image} $<TARGET_FILE:setup>)
add_test(NAME launcher_image_win32
         COMMAND ${_kvr_check_image} ${KVR_WIN32_BUILD_DIR}/launcher/Setup.exe i686-w64-mingw32-objdump
                 ${KVR_SETUP_IMAGE_LIMIT})
add_test(NAME launcher_image_win64
         COMMAND ${_kvr_check_image} ${KVR_WIN64_BUILD_DIR}/launcher/Setup.exe x86_64-w64-mingw32-objdump)
set_tests_properties(launcher_image_native launcher_image_win32 launcher_image_win64 PROPERTIES SKIP_RETURN_CODE 77
                                                                                         LABELS e2e)

# The Windows images are reproducible: the sources copied into two folders
# and built one after the other give the same bytes, with no time stamp and
# the checksum of the bytes in the PE header (scripts/check-reproducible.sh;
# two small build trees of the launcher target each, a few minutes).
foreach(preset win32 win64)
  add_test(NAME launcher_image_reproducible_${preset}
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/check-reproducible.sh ${preset}
                   ${CMAKE_BINARY_DIR}/reproducible/${preset})
  set_tests_properties(launcher_image_reproducible_${preset} PROPERTIES LABELS package TIMEOUT 1800)
endforeach()

# End to end: the same tests natively, under wine64 and under wine32.
#   kvr_add_launcher_e2e(NAME IMAGE ENGINE [LOADER COMMAND...] [PREFIX DIR] [TOOL KVR])
# With LOADER, the launcher is started by that command in the wine prefix DIR;
# TOOL makes the launcher files in place of the kvr built here.
function(kvr_add_launcher_e2e name image engine)
  cmake_parse_arguments(PARSE_ARGV 3 E2E "" "PREFIX;TOOL" "LOADER")
  if(NOT E2E_TOOL)
    set(E2E_TOOL $<TARGET_FILE:kvr>)
  endif()
  set(loader "")
  foreach(word IN LISTS E2E_LOADER)
    list(APPEND loader "\"${word}\"")
  endforeach()
  list(JOIN loader "," loader)
  set(wine 1)
  if(NOT loader)
    set(loader "\"\"")
    set(wine 0)
  endif()
  add_executable(${name} ${_kvr_launcher_tests}/launcher_e2e_test.cpp)
  target_link_libraries(${name} PRIVATE kvr_test_support GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KVR_E2E_WINE=${wine}
    KVR_SETUP_IMAGE="${image}"
    KVR_FAKE_ENGINE="${engine}"
    KVR_TOOL="${E2E_TOOL}"
    KVR_MAKE_FIXTURES="${_kvr_launcher_tests}/data/make_fixtures.py"
    KVR_WINE_LOADER=${loader}
    KVR_WINEPREFIX="${E2E_PREFIX}")
  add_dependencies(${name} kvr setup fake_engine)
endfunction()

kvr_add_launcher_e2e(launcher_e2e_test $<TARGET_FILE:setup> $<TARGET_FILE:fake_engine>)
gtest_discover_tests(launcher_e2e_test TEST_PREFIX native. DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS e2e)

# Under wine the tests share one prefix (its Windows and temporary folders),
# so they run one at a time after the prefix has been made. The relay filter
# lets a test see the beep and the error report.
# Where qemu runs 32-bit programs (the wine32 tests below), a new wine64
# prefix would also install its 32-bit half under emulation, for minutes; the
# x86_64 tests have no use for it, and a reserved address space of one page
# makes qemu refuse those programs at once.
kvr_add_launcher_e2e(launcher_wine_test ${KVR_WIN64_BUILD_DIR}/launcher/Setup.exe
                     ${KVR_WIN64_BUILD_DIR}/tests/fake_engine/fake_engine.exe
                     LOADER ${KVR_WINE64} PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
if(KVR_WIN64_BUILD_DIR)
  add_test(NAME launcher_wine_prefix
           COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
                   WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all QEMU_RESERVED_VA=0x1000
                   ${KVR_WINE64} reg add "HKCU\\Software\\Wine\\Debug" /v RelayInclude /t REG_SZ
                   /d "user32.MessageBeep;user32.MessageBoxW" /f)
  set_tests_properties(launcher_wine_prefix PROPERTIES FIXTURES_SETUP wineprefix RESOURCE_LOCK wineprefix
                                                       TIMEOUT 300 LABELS wine)
  set(_kvr_wine_fixture FIXTURES_REQUIRED wineprefix)
endif()
gtest_discover_tests(launcher_wine_test TEST_PREFIX wine. DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 300 RESOURCE_LOCK wineprefix LABELS wine ${_kvr_wine_fixture})

# The product itself, the i686 image, under wine32 through qemu-i386
# (tests/wine32.sh): the main run, a damaged launcher file and the launcher's
# arguments handed on. The prefix
# boots once, in under a minute, without services (qemu runs no
# multi-threaded wine program reliably); its server stays up until the
# cleanup, and each run then takes seconds. A run fails when the launcher's
# own process reports an unhandled exception or a heap error. Without qemu or
# wine32 the prefix fixture fails and these tests are not run: that is a
# failure, not a skip.
add_test(NAME wine32_scan COMMAND ${_kvr_launcher_tests}/wine32_scan_test.sh)
set_tests_properties(wine32_scan PROPERTIES LABELS unit)
if(KVR_WIN32_BUILD_DIR)
  set(_kvr_wine32 ${_kvr_launcher_tests}/wine32.sh)
  set(_kvr_wineprefix32 ${CMAKE_BINARY_DIR}/wineprefix32)
  kvr_add_launcher_e2e(launcher_wine32_test ${KVR_WIN32_BUILD_DIR}/launcher/Setup.exe
                       ${KVR_WIN32_BUILD_DIR}/tests/fake_engine/fake_engine.exe
                       LOADER ${_kvr_wine32} run PREFIX ${_kvr_wineprefix32})
  add_test(NAME launcher_wine32_prefix
           COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY WINEDEBUG=-all
                   ${_kvr_wine32} start ${_kvr_wineprefix32})
  add_test(NAME launcher_wine32_prefix_stop COMMAND ${_kvr_wine32} stop ${_kvr_wineprefix32})
  set_tests_properties(launcher_wine32_prefix PROPERTIES FIXTURES_SETUP wineprefix32 TIMEOUT 600)
  set_tests_properties(launcher_wine32_prefix_stop PROPERTIES FIXTURES_CLEANUP wineprefix32 TIMEOUT 120)
  set(_kvr_wine32_tests launcher_wine32_prefix launcher_wine32_prefix_stop)
  foreach(case Engine/LauncherEngineCoding.StartsTheExtractedEngineWithBothSwitchesAndExitsWithItsCode/Lh5
               Launcher/LauncherDamaged.EndsWithTheErrorReportExitOneAndNoFilesLeft/BadChecksum
               LauncherRun.HandsItsArgumentsToTheEngineAsGiven)
    add_test(NAME wine32.${case} COMMAND launcher_wine32_test --gtest_filter=${case})
    set_tests_properties(wine32.${case} PROPERTIES FIXTURES_REQUIRED wineprefix32 TIMEOUT 300)
    list(APPEND _kvr_wine32_tests wine32.${case})
  endforeach()
  set_tests_properties(${_kvr_wine32_tests} PROPERTIES RESOURCE_LOCK wineprefix32 LABELS wine32)
endif()

add_executable(kvr_build_test ${_kvr_launcher_tests}/kvr_build_test.cpp)
target_link_libraries(kvr_build_test PRIVATE setup_core kvr_test_support GTest::gtest_main)
target_compile_definitions(kvr_build_test PRIVATE KVR_TOOL="$<TARGET_FILE:kvr>")
add_dependencies(kvr_build_test kvr)
gtest_discover_tests(kvr_build_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS e2e)
