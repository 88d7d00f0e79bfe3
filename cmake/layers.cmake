# The layers point down only: rtl <- codec <- archive <- launcher <- tools;
# the encoders (codec/encode) stand on codec, beside archive, and only kvr and
# the programs above every layer link them.
# Each layer is a library, and each library sees the headers of its own layer
# through an include root that holds one link, <build>/layers/<name>/<folder>
# -> the layer's source folder. A target reaches another layer's root only by
# linking that layer's library, and the libraries link downwards, so an upward
# include (codec naming "archive/...", say) finds no file and fails to build.
# The source root itself is on no layer's path; the programs above every
# layer (tests, benchmarks, fuzzers) add it for their own helpers.
#
# kvr_layer(<target> <folder> [EXCEPT <subfolder>...]): <folder> is the
# layer's source folder below the source root ("codec/encode" is included as
# "codec/encode/..."). A subfolder named in EXCEPT is a layer of its own: the
# root then holds a folder of links to each of <folder>'s entries but those,
# so that the layer's path does not reach the subfolder's headers.
function(kvr_layer target folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "EXCEPT")
  string(REPLACE "/" "_" name ${folder})
  set(root ${PROJECT_BINARY_DIR}/layers/${name})
  set(source ${PROJECT_SOURCE_DIR}/${folder})
  set(link ${root}/${folder})
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT arg_EXCEPT)
    file(CREATE_LINK ${source} ${link} SYMBOLIC)
  else()
    # A link to the whole folder, from an earlier configuration, goes first:
    # the entries' links must not land in the source folder.
    if(IS_SYMLINK ${link})
      file(REMOVE ${link})
    endif()
    file(MAKE_DIRECTORY ${link})
    file(GLOB entries CONFIGURE_DEPENDS RELATIVE ${source} ${source}/*)
    list(REMOVE_ITEM entries ${arg_EXCEPT})
    foreach(entry IN LISTS entries)
      file(CREATE_LINK ${source}/${entry} ${link}/${entry} SYMBOLIC)
    endforeach()
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
