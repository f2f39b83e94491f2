#!/usr/bin/env bash
# Configures a CMake preset when its build folder is new, then builds it. Later builds let Ninja
# re-run CMake on its own when a CMake file or a globbed folder changed.
set -euo pipefail
preset="${1:?usage: cmake-build.sh <preset>}"
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [ ! -f "build/$preset/build.ninja" ]; then
  cmake --preset "$preset" >/dev/null
fi
cmake --build --preset "$preset" -- -j"$(nproc)"
