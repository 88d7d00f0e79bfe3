# Cross build for Windows with mingw-w64 (Debian packages g++-mingw-w64-*).
# The toolchain file that includes this one sets CMAKE_SYSTEM_PROCESSOR, and
# may set mingw_threads to "posix" for the compiler whose C++ library has
# std::thread (over winpthreads); the launcher images take the "win32" one.
set(CMAKE_SYSTEM_NAME Windows)
set(mingw_triplet ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)
if(NOT mingw_threads)
  set(mingw_threads win32)
endif()
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-${mingw_threads})
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# How the images are made small and reproducible: windows-image.cmake.
# windres runs the C preprocessor over resource scripts, by default as
# "<triplet>-gcc", a name that only Debian's alternatives provide; this names
# the toolchain's own compiler driver and windres's usual arguments instead.
set(CMAKE_RC_FLAGS_INIT "--preprocessor=${mingw_triplet}-gcc-${mingw_threads} --preprocessor-arg=-E --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED")
