# How the Windows builds make their images: small (the product, the i686
# image, stays within 108 KiB) and reproducible (the same sources give the same
# bytes wherever and whenever they are built, so that a publisher can show
# which sources a signed release came from). Included before any target is
# made, so that every layer of the image is built this way.
#
# Small, in the size-optimised configuration:
# - link-time optimisation over all layers (the static libraries hold GCC's
#   intermediate code, and the link compiles the image as one unit), which
#   drops what nothing uses; in the other configurations every function and
#   datum in a section of its own, so that the linker drops those (under
#   link-time optimisation such sections only add padding, some 1.5 KB);
# - -Oz, GCC's smallest code, at compile and link time;
# - no guards around function-local statics: the launcher runs one thread;
# - no type information but the thrown classes' (nothing asks for another's);
# - on i686, unwind tables only where exceptions pass (C++ functions; x86_64
#   Windows needs them in every function that calls another, for its own
#   stack walks), and the stack at the 4-byte alignment that the Windows ABI
#   gives, without the padding that keeps every frame at 16.
# The launcher's own code does its part: the library's run-time pieces that a
# one-thread program does not need are replaced in launcher/platform_win32.cpp
# (the per-thread exception record; on i686 the exception rooms' emergency
# pool), the tests' check of the LZHUF tree stays in the native builds
# (codec/CMakeLists.txt), and tables are constant data, not built at start.
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION_MINSIZEREL ON)
add_compile_options($<$<NOT:$<CONFIG:MinSizeRel>>:-ffunction-sections> $<$<NOT:$<CONFIG:MinSizeRel>>:-fdata-sections>)
add_compile_options($<$<CONFIG:MinSizeRel>:-Oz> -fno-threadsafe-statics -fno-rtti)
add_link_options($<$<CONFIG:MinSizeRel>:-Oz>)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  add_compile_options(-fno-asynchronous-unwind-tables -mpreferred-stack-boundary=2)
endif()

# Reproducible: no folder of the build in the image (file names that reach it
# through __FILE__ and the like are taken relative to the source and build
# folders). The time stamp and checksum of the image are set at its link
# (launcher/CMakeLists.txt).
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)

# One section fewer on i686, where every byte counts: each section of the
# image fills its last 512 bytes of the file, and the C run-time's tables of
# initialisers (.CRT, 48 bytes) and its TLS directory's bounds (.tls, 8 bytes:
# the launcher has no thread-local data) took two sections of their own. The
# link script is ld's own, read from it at configure time, with these two
# joined to the import tables (.idata) before them, written data like them.
# kvr_image_link_options holds the options that link an image with it,
# kvr_image_link_depends the script for the image to depend on.
set(kvr_image_link_options "")
set(kvr_image_link_depends "")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  execute_process(COMMAND ${CMAKE_LINKER} --verbose OUTPUT_VARIABLE _ld_verbose RESULT_VARIABLE _ld_result)
  string(REGEX MATCH "\n=+\n(.*)\n=+\n" _ld_script "${_ld_verbose}")
  set(_ld_script "${CMAKE_MATCH_1}")
  set(_ld_joined "${_ld_script}")
  foreach(_section .CRT .tls)
    string(REGEX REPLACE "\n  }\n(  /\\*[^*]*\\*+([^/*][^*]*\\*+)*/\n)?  \\${_section} BLOCK\\(__section_alignment__\\) :\n  {\n"
           "\n" _ld_joined "${_ld_joined}")
  endforeach()
  # The bounds of the TLS initialisers (.CRT$XD*), which ld's script leaves
  # to follow the other .CRT tables on their own, follow them here too.
  string(REPLACE "    ___crt_xt_end__ = . ;\n" "    ___crt_xt_end__ = . ;\n    KEEP (*(SORT(.CRT$XD*)))\n"
         _ld_joined "${_ld_joined}")
  string(REGEX MATCHALL "\n  \\.(CRT|tls) BLOCK" _ld_left "${_ld_joined}")
  if(NOT _ld_result EQUAL 0 OR _ld_joined STREQUAL _ld_script OR _ld_left)
    message(FATAL_ERROR "${CMAKE_LINKER} --verbose gave no link script with .CRT and .tls sections to join")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/image.ld "${_ld_joined}\n")
  set(kvr_image_link_options -Wl,-T,${PROJECT_BINARY_DIR}/image.ld)
  set(kvr_image_link_depends ${PROJECT_BINARY_DIR}/image.ld)
endif()
