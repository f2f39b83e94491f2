#!/usr/bin/env bats
# devtools/setup-deps.sh in a throw-away copy of the repository, with apt, dpkg, npm and id stubbed.

setup() {
  REPO="$BATS_TEST_TMPDIR/repo"
  STUBS="$BATS_TEST_TMPDIR/stubs"
  CALLS="$BATS_TEST_TMPDIR/calls"
  mkdir -p "$REPO/devtools" "$STUBS"
  cp "$BATS_TEST_DIRNAME/../../devtools/setup-deps.sh" "$REPO/devtools/"
  printf '# comment\n\ncmake\nffmpeg\nchromium\n' > "$REPO/devtools/debian-packages.txt"
  echo '{}' > "$REPO/package-lock.json"

  # A complete httplib header and installed npm packages, so only the Debian step has work to do.
  mkdir -p "$REPO/.deps/cpp-httplib" "$REPO/node_modules/playwright-core"
  { echo '#define CPPHTTPLIB_VERSION "0.18.7"'
    echo '#define CPPHTTPLIB_MAX_LINE_LENGTH 32768'
    echo '#define CPPHTTPLIB_HEADER_MAX_COUNT 100'
    echo 'return ReadContentResult::PayloadTooLarge;'
    for _ in $(seq 10100); do echo '//'; done; } > "$REPO/.deps/cpp-httplib/httplib.h"
  touch "$REPO/node_modules/.package-lock.json"

  stub dpkg-query 'case "$*" in *ffmpeg*|*chromium*) exit 1;; *) printf "install ok installed";; esac'
  stub apt-get 'exit 0'
  stub npm 'exit 0'
  stub node 'exit 0'
  stub id 'echo 1000'
  PATH="$STUBS:/usr/bin:/bin"
}

# Writes a stub command that records its arguments, then runs the given body.
stub() {
  printf '#!/bin/bash\necho "%s $*" >> "%s"\n%s\n' "$1" "$CALLS" "$2" > "$STUBS/$1"
  chmod +x "$STUBS/$1"
}

@test "as a normal user, missing packages are named and nothing is installed" {
  run "$REPO/devtools/setup-deps.sh"
  [ "$status" -eq 1 ]
  [ "$output" = "[FEHLER] Fehlende Debian-Pakete: ffmpeg chromium. Bitte als root installieren: apt-get install -y --no-install-recommends ffmpeg chromium" ]
  [ "$(grep -c '^apt-get' "$CALLS")" -eq 0 ]
}

@test "as root, only the missing packages are installed" {
  stub id 'echo 0'
  run "$REPO/devtools/setup-deps.sh"
  [ "$status" -eq 0 ]
  grep -q '^apt-get install -y -qq --no-install-recommends ffmpeg chromium$' "$CALLS"
}

@test "with everything present nothing is installed or fetched" {
  stub dpkg-query 'printf "install ok installed"'
  run "$REPO/devtools/setup-deps.sh"
  [ "$status" -eq 0 ]
  [ -z "$output" ]
  [ "$(grep -cE '^(apt-get|npm)' "$CALLS")" -eq 0 ]
}

@test "an outdated npm install is refreshed with npm ci" {
  stub dpkg-query 'printf "install ok installed"'
  touch -d '2020-01-01' "$REPO/node_modules/.package-lock.json"
  run "$REPO/devtools/setup-deps.sh"
  [ "$status" -eq 0 ]
  grep -q '^npm ci ' "$CALLS"
}
