# The layers point down only: rtl <- codec <- archive <- launcher <- tools.
# Each layer is a library, and each library sees the headers of its own layer
# through an include root that holds one link, <build>/layers/<layer>/<layer>
# -> the layer's source folder. A target reaches another layer's root only by
# linking that layer's library, and the libraries link downwards, so an upward
# include (codec naming "archive/...", say) finds no file and fails to build.
# The source root itself is on no layer's path; the programs above every
# layer (tests, benchmarks, fuzzers) add it for their own helpers.
function(kvr_layer target layer)
  set(root ${PROJECT_BINARY_DIR}/layers/${layer})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${layer} ${root}/${layer} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()
