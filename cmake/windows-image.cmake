# How the Windows builds make their images: small (the product, the i686
# image, stays within 104 KiB) and reproducible (the same sources give the same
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
