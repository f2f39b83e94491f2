# Assembles the product tree (the folder the launcher embeds and `make run` starts from):
#   app/main, app/static/, tools/ (with the supervisor tools/launcher), docs/ and the top-level files.
add_custom_target(product ALL
  COMMAND "${CMAKE_COMMAND}"
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DPRODUCT_DIR=${ZIVUR_PRODUCT_DIR}
    -DBUILD_ID_FILE=${CMAKE_BINARY_DIR}/BUILD_ID.txt
    -DSERVER_BINARY=$<TARGET_FILE:app_main>
    -DSUPERVISOR_BINARY=$<TARGET_FILE:supervisor>
    -P "${CMAKE_SOURCE_DIR}/cmake/assemble-product.cmake"
  DEPENDS app_main supervisor build_id
  COMMENT "Product tree in ${ZIVUR_PRODUCT_DIR}")
