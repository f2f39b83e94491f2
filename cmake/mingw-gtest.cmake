# GoogleTest for the mingw build, compiled from Debian's googletest sources (the packaged
# libraries are native only). Its headers come from /usr/src, never from /usr/include.
set(ZIVUR_GTEST_SOURCE_DIR "/usr/src/googletest/googletest" CACHE PATH "GoogleTest sources (Debian package googletest)")
if(NOT EXISTS "${ZIVUR_GTEST_SOURCE_DIR}/src/gtest-all.cc")
  message(FATAL_ERROR "GoogleTest-Quellen fehlen in ${ZIVUR_GTEST_SOURCE_DIR}; bitte das Debian-Paket googletest installieren.")
endif()
add_library(zivur_gtest_mingw STATIC
  "${ZIVUR_GTEST_SOURCE_DIR}/src/gtest-all.cc"
  "${ZIVUR_GTEST_SOURCE_DIR}/src/gtest_main.cc")
target_include_directories(zivur_gtest_mingw SYSTEM
  PUBLIC "${ZIVUR_GTEST_SOURCE_DIR}/include"
  PRIVATE "${ZIVUR_GTEST_SOURCE_DIR}")
