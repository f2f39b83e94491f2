# BUILD_ID.txt names the build: the version, a hyphen and the commit (with "-dirty" for uncommitted
# changes), or "local" outside a git checkout. It is rewritten only when its text changes, so an
# unchanged tree does not rebuild the product.
add_custom_target(build_id ALL
  COMMAND "${CMAKE_COMMAND}"
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DVERSION=${ZIVUR_VERSION}
    -DOUTPUT=${CMAKE_BINARY_DIR}/BUILD_ID.txt
    -P "${CMAKE_SOURCE_DIR}/cmake/write-build-id.cmake"
  BYPRODUCTS "${CMAKE_BINARY_DIR}/BUILD_ID.txt"
  COMMENT "Build id")
