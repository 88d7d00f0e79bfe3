# Tests of the launcher: the payload locator, the launcher images, and the
# whole launcher run end to end, natively and under wine64. Included from the
# top-level CMakeLists after tests/, so paths are taken from this file's folder.
find_package(GTest REQUIRED)
include(GoogleTest)

set(KVR_WIN32_BUILD_DIR "" CACHE PATH "A build of this project for i686 Windows, for the Setup.exe image checks")
set(KVR_WIN64_BUILD_DIR "" CACHE PATH "A build of this project for x86_64 Windows, for the tests under wine64")
set(KVR_WINE64 "/usr/lib/wine/wine64" CACHE FILEPATH "The wine64 loader")

set(_kvr_launcher_tests ${CMAKE_CURRENT_LIST_DIR})

add_executable(locator_test ${_kvr_launcher_tests}/locator_test.cpp)
target_link_libraries(locator_test PRIVATE setup_core kvr_test_support GTest::gtest_main)
gtest_discover_tests(locator_test DISCOVERY_TIMEOUT 60)
