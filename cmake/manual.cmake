# The user manual: docs/build_manual takes screenshots of the real interface (the built server with
# the interface source and the stand-in engine) and prints docs/Benutzerhandbuch with headless
# Chromium to ${ZIVUR_MANUAL_PDF}, which the product assembly copies into app/static. It renders
# again only when the manual, its builder or the interface files change, never merely because the
# server was rebuilt. Sanitizer builds assemble their product tree for tests only and skip it.
if(ZIVUR_SANITIZE)
  return()
endif()

find_program(NODE node REQUIRED)
set(ZIVUR_MANUAL_DIR "${CMAKE_BINARY_DIR}/manual")
set(ZIVUR_MANUAL_PDF "${ZIVUR_MANUAL_DIR}/benutzerhandbuch.pdf")
file(GLOB ZIVUR_MANUAL_INPUTS CONFIGURE_DEPENDS
  "${CMAKE_SOURCE_DIR}/docs/Benutzerhandbuch/*"
  "${CMAKE_SOURCE_DIR}/docs/build_manual"
  "${CMAKE_SOURCE_DIR}/docs/*.mjs"
  "${CMAKE_SOURCE_DIR}/app/static/*"
  "${CMAKE_SOURCE_DIR}/tests/ui/support/studio.mjs"
  "${CMAKE_SOURCE_DIR}/tests/standin_engine/*.py")
# The server binary is named through a generator expression, which orders the build after app_main
# without making every server build a reason to render again.
add_custom_command(OUTPUT "${ZIVUR_MANUAL_PDF}"
  COMMAND "${CMAKE_SOURCE_DIR}/docs/build_manual"
    --server "$<TARGET_FILE:app_main>"
    --static "${CMAKE_SOURCE_DIR}/app/static"
    --version "${CMAKE_SOURCE_DIR}/VERSION.txt"
    --build-id "${CMAKE_BINARY_DIR}/BUILD_ID.txt"
    --out "${ZIVUR_MANUAL_DIR}"
  DEPENDS ${ZIVUR_MANUAL_INPUTS}
  COMMENT "Rendering the user manual"
  VERBATIM)
add_custom_target(user_manual DEPENDS "${ZIVUR_MANUAL_PDF}")
add_dependencies(user_manual app_main build_id)
