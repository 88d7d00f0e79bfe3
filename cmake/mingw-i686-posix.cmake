# Cross build of kvr.exe for i686 Windows: the compiler whose C++ library
# has std::thread, for the encoders' worker threads.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(mingw_threads posix)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
