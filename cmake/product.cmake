# Assembles the product tree (the folder the launcher embeds and `make run` starts from):
#   app/main, app/static/, tools/ (with the supervisor tools/launcher), docs/ and the top-level files.

# The logo of the launcher's start page: the product's own artwork rendered to WebP. The same
# file lands in app/static, so the launcher (which embeds the product tree) serves exactly it.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_program(CWEBP cwebp REQUIRED)
set(ZIVUR_START_PAGE_LOGO "${CMAKE_BINARY_DIR}/zivurerored-logo.webp")
add_custom_command(OUTPUT "${ZIVUR_START_PAGE_LOGO}"
  COMMAND "${RSVG_CONVERT}" --width 840 --format png --output "${CMAKE_BINARY_DIR}/zivurerored-logo.png"
    "${CMAKE_SOURCE_DIR}/app/static/zivurerored-logo.svg"
  COMMAND "${CWEBP}" -quiet -q 90 -metadata none "${CMAKE_BINARY_DIR}/zivurerored-logo.png" -o "${ZIVUR_START_PAGE_LOGO}"
  DEPENDS "${CMAKE_SOURCE_DIR}/app/static/zivurerored-logo.svg"
  COMMENT "Rendering the start page logo")
add_custom_target(start_page_logo DEPENDS "${ZIVUR_START_PAGE_LOGO}")

include(cmake/manual.cmake)

add_custom_target(product ALL
  COMMAND "${CMAKE_COMMAND}"
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DPRODUCT_DIR=${ZIVUR_PRODUCT_DIR}
    -DBUILD_ID_FILE=${CMAKE_BINARY_DIR}/BUILD_ID.txt
    -DSERVER_BINARY=$<TARGET_FILE:app_main>
    -DSUPERVISOR_BINARY=$<TARGET_FILE:supervisor>
    -DSTART_PAGE_LOGO=${ZIVUR_START_PAGE_LOGO}
    -DFONT_PACKAGES_DIR=${CMAKE_SOURCE_DIR}/node_modules/@fontsource
    -DMANUAL_PDF=${ZIVUR_MANUAL_PDF}
    -P "${CMAKE_SOURCE_DIR}/cmake/assemble-product.cmake"
  DEPENDS app_main supervisor build_id start_page_logo
  COMMENT "Product tree in ${ZIVUR_PRODUCT_DIR}")
if(TARGET user_manual)
  add_dependencies(product user_manual)
endif()
