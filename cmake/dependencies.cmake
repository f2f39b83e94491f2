# Third-party libraries, all from Debian 12 packages, except the single-header cpp-httplib that
# devtools/setup-deps.sh extracts from Debian 13's source package into .deps/.

find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)

set(ZIVUR_HTTPLIB_DIR "${CMAKE_SOURCE_DIR}/.deps/cpp-httplib" CACHE PATH "Folder holding the full single-header httplib.h")
if(NOT EXISTS "${ZIVUR_HTTPLIB_DIR}/httplib.h")
  message(FATAL_ERROR "httplib.h fehlt in ${ZIVUR_HTTPLIB_DIR}; bitte devtools/setup-deps.sh ausfuehren (make run/make test tun das).")
endif()
# The transport's limits and guards are written for this version with Debian's security patches
# (bounded lines, bounded header count, bounded chunked bodies); another header must not slip in.
set(ZIVUR_HTTPLIB_VERSION "0.18.7")
file(STRINGS "${ZIVUR_HTTPLIB_DIR}/httplib.h" zivur_httplib_version_line REGEX "^#define CPPHTTPLIB_VERSION ")
if(NOT zivur_httplib_version_line STREQUAL "#define CPPHTTPLIB_VERSION \"${ZIVUR_HTTPLIB_VERSION}\"")
  message(FATAL_ERROR "${ZIVUR_HTTPLIB_DIR}/httplib.h ist nicht cpp-httplib ${ZIVUR_HTTPLIB_VERSION} (${zivur_httplib_version_line}); bitte devtools/setup-deps.sh ausfuehren.")
endif()
file(STRINGS "${ZIVUR_HTTPLIB_DIR}/httplib.h" zivur_httplib_patch_marks
     REGEX "CPPHTTPLIB_MAX_LINE_LENGTH|CPPHTTPLIB_HEADER_MAX_COUNT|ReadContentResult::PayloadTooLarge")
foreach(mark CPPHTTPLIB_MAX_LINE_LENGTH CPPHTTPLIB_HEADER_MAX_COUNT ReadContentResult::PayloadTooLarge)
  string(FIND "${zivur_httplib_patch_marks}" "${mark}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${ZIVUR_HTTPLIB_DIR}/httplib.h fehlt Debians Sicherheitspatch (${mark}); bitte devtools/setup-deps.sh ausfuehren.")
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ZIVUR_HTTPLIB_DIR}/httplib.h")
add_library(zivur_httplib INTERFACE)
target_include_directories(zivur_httplib SYSTEM INTERFACE "${ZIVUR_HTTPLIB_DIR}")
target_link_libraries(zivur_httplib INTERFACE Threads::Threads)

# SQLite is linked statically in product builds so that the server does not depend on the SQLite
# version of the distribution it runs in.
find_path(SQLITE3_INCLUDE_DIR sqlite3.h REQUIRED)
if(ZIVUR_STATIC_RUNTIME)
  find_library(SQLITE3_LIBRARY NAMES libsqlite3.a REQUIRED)
else()
  find_library(SQLITE3_LIBRARY NAMES sqlite3 REQUIRED)
endif()
add_library(zivur_sqlite INTERFACE)
target_include_directories(zivur_sqlite SYSTEM INTERFACE "${SQLITE3_INCLUDE_DIR}")
target_link_libraries(zivur_sqlite INTERFACE "${SQLITE3_LIBRARY}" Threads::Threads ${CMAKE_DL_LIBS} m)

# PCRE2 for regular expressions over user text (UTF mode with Unicode properties, so that word
# boundaries work next to umlauts). Static in product builds like SQLite: the distribution's
# library version is then of no concern.
find_path(PCRE2_INCLUDE_DIR pcre2.h REQUIRED)
if(ZIVUR_STATIC_RUNTIME)
  find_library(PCRE2_LIBRARY NAMES libpcre2-8.a REQUIRED)
else()
  find_library(PCRE2_LIBRARY NAMES pcre2-8 REQUIRED)
endif()
add_library(zivur_pcre2 INTERFACE)
target_include_directories(zivur_pcre2 SYSTEM INTERFACE "${PCRE2_INCLUDE_DIR}")
target_link_libraries(zivur_pcre2 INTERFACE "${PCRE2_LIBRARY}")

# libarchive writes ZIP archives (the stems download). Linked dynamically: a static build would
# drag in every compression and crypto library it was built with; the distribution gets the shared
# library (libarchive13t64 on Ubuntu 24.04) from provisioning.
find_package(LibArchive 3 REQUIRED)

find_package(GTest REQUIRED)
