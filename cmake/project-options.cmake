# Compiler settings shared by every first-party target. Third-party headers are SYSTEM includes, so
# the strict warnings apply to our own code only.

option(ZIVUR_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(ZIVUR_FUZZ "Build the server libraries and the libFuzzer harnesses only (clang, with ZIVUR_SANITIZE)" OFF)
option(ZIVUR_STATIC_RUNTIME "Link libstdc++, libgcc and SQLite statically (the binaries run on Ubuntu 24.04)" ON)
set(ZIVUR_PRODUCT_DIR "${CMAKE_BINARY_DIR}/product" CACHE PATH "Where the product tree is assembled")

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

add_library(zivur_warnings INTERFACE)
target_compile_options(zivur_warnings INTERFACE -Wall -Wextra -Wshadow -Wconversion)
# The fuzz build uses clang, whose warnings differ; the other builds hold every warning as an error.
if(NOT ZIVUR_FUZZ)
  target_compile_options(zivur_warnings INTERFACE -Werror)
endif()

add_library(zivur_sanitizers INTERFACE)
if(ZIVUR_SANITIZE)
  target_compile_options(zivur_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(zivur_sanitizers INTERFACE -fsanitize=address,undefined)
  set(ZIVUR_STATIC_RUNTIME OFF CACHE BOOL "" FORCE)
endif()
if(ZIVUR_FUZZ)
  # Coverage instrumentation for libFuzzer in every library; only the harnesses link its main().
  target_compile_options(zivur_sanitizers INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Every first-party target links this one.
add_library(zivur_defaults INTERFACE)
target_link_libraries(zivur_defaults INTERFACE zivur_warnings zivur_sanitizers)

# The update channel the studio trusts, compiled into the server (server/core/update_channel.h).
# A release build must set ZIVUR_UPDATE_PUBLIC_KEY to the maker's Ed25519 public key: the base64
# line between the PEM markers of `openssl pkey -in <private key> -pubout` (or the output of
# `sign-update-manifest --key <private key> --public-key`). Without it the studio still checks the
# channel but refuses every manifest, so no update is ever installed.
set(ZIVUR_UPDATE_MANIFEST_URL "https://updates.zivurerored.invalid/stable.json" CACHE STRING
  "HTTPS address of the release manifest (stable.json) on the maker's update server")
set(ZIVUR_UPDATE_PUBLIC_KEY "" CACHE STRING
  "Ed25519 public key that signs the release manifests (base64 DER SubjectPublicKeyInfo, 60 characters)")
