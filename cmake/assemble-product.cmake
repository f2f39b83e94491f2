# Script mode: mirrors the product's source folders into ${PRODUCT_DIR}. Folders copied from the
# source are replaced as a whole so that deleted files do not linger; run-time folders (logs,
# .runtime, data) that a local run leaves in the tree are kept.
foreach(folder app/static tools docs)
  file(REMOVE_RECURSE "${PRODUCT_DIR}/${folder}")
  if(EXISTS "${SOURCE_DIR}/${folder}")
    get_filename_component(parent "${PRODUCT_DIR}/${folder}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(COPY "${SOURCE_DIR}/${folder}" DESTINATION "${parent}" PATTERN ".gitkeep" EXCLUDE)
  endif()
endforeach()

# app/static was just replaced as a whole, so the rendered logo is always copied.
file(COPY_FILE "${START_PAGE_LOGO}" "${PRODUCT_DIR}/app/static/zivurerored-logo.webp")
# The interface's fonts, DM Sans and DM Mono, come from their npm packages (package.json) and are
# served by the studio itself: the page never asks the network for a font.
set(font_files
  dm-sans/files/dm-sans-latin-400-normal.woff2 dm-sans/files/dm-sans-latin-500-normal.woff2
  dm-sans/files/dm-sans-latin-600-normal.woff2 dm-sans/files/dm-sans-latin-700-normal.woff2
  dm-mono/files/dm-mono-latin-400-normal.woff2 dm-mono/files/dm-mono-latin-500-normal.woff2)
file(MAKE_DIRECTORY "${PRODUCT_DIR}/app/static/fonts")
foreach(font IN LISTS font_files)
  if(NOT EXISTS "${FONT_PACKAGES_DIR}/${font}")
    message(FATAL_ERROR "Font ${FONT_PACKAGES_DIR}/${font} is missing: run `npm ci` in ${SOURCE_DIR}")
  endif()
  get_filename_component(name "${font}" NAME)
  file(COPY_FILE "${FONT_PACKAGES_DIR}/${font}" "${PRODUCT_DIR}/app/static/fonts/${name}")
endforeach()
foreach(family dm-sans dm-mono)
  file(COPY_FILE "${FONT_PACKAGES_DIR}/${family}/LICENSE" "${PRODUCT_DIR}/app/static/fonts/${family}-OFL.txt")
endforeach()
# Likewise the rendered user manual (sanitizer builds have none).
if(MANUAL_PDF)
  file(COPY_FILE "${MANUAL_PDF}" "${PRODUCT_DIR}/app/static/benutzerhandbuch.pdf")
endif()

file(GLOB top_level_files LIST_DIRECTORIES false
  "${SOURCE_DIR}/VERSION.txt" "${SOURCE_DIR}/requirements.txt" "${SOURCE_DIR}/.env.example"
  "${SOURCE_DIR}/README.md" "${SOURCE_DIR}/CHANGELOG.md" "${SOURCE_DIR}/*.cmd")
foreach(file IN LISTS top_level_files)
  file(COPY "${file}" DESTINATION "${PRODUCT_DIR}")
endforeach()
file(COPY_FILE "${BUILD_ID_FILE}" "${PRODUCT_DIR}/BUILD_ID.txt" ONLY_IF_DIFFERENT)

file(MAKE_DIRECTORY "${PRODUCT_DIR}/app")
file(COPY_FILE "${SERVER_BINARY}" "${PRODUCT_DIR}/app/main" ONLY_IF_DIFFERENT)
file(CHMOD "${PRODUCT_DIR}/app/main"
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The supervisor lands in tools/, which was just replaced as a whole, so it is always copied.
file(COPY_FILE "${SUPERVISOR_BINARY}" "${PRODUCT_DIR}/tools/launcher")
file(CHMOD "${PRODUCT_DIR}/tools/launcher"
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
