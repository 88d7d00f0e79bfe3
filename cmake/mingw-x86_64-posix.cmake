# Cross build of kvr.exe for x86_64 Windows: the compiler whose C++ library
# has std::thread, for the encoders' worker threads.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(mingw_threads posix)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
