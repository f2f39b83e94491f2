#!/usr/bin/env bats
# tools/prepare_rocm_runtime.sh (as root) and tools/verify_rocm_runtime.sh (as the service user)
# on a runtime home in a temporary service home. They need the throw-away service user, which the
# service suites share, so they run with them.

# ROOT and FIXTURE come from make_fixture, stderr from run.
# shellcheck disable=SC2030,SC2031,SC2153,SC2154

bats_require_minimum_version 1.5.0
load services

PREPARE="$BATS_TEST_DIRNAME/../../../tools/prepare_rocm_runtime.sh"
VERIFY="$BATS_TEST_DIRNAME/../../../tools/verify_rocm_runtime.sh"

setup_file() { services_setup_file; }
teardown_file() { services_teardown_file; }

setup() {
  skip_unless_prepared
  make_fixture
  export ZIVURERORED_SERVICE_HOME="$FIXTURE/home"
  RUNTIME="$FIXTURE/home/Velmarant-Studio/data/runtime-home"
  mkdir -p "$FIXTURE/home/Velmarant-Studio/data"
  chown -R "$SERVICE_USER:$SERVICE_USER" "$FIXTURE/home"
}

teardown() { remove_fixture; }

verify() { as_service_user env ZIVURERORED_SERVICE_HOME="$FIXTURE/home" bash "$VERIFY"; }

@test "a runtime home left to root is handed to the service user without following links" {
  mkdir -p "$RUNTIME/.cache/old"
  echo old >"$RUNTIME/.cache/old/file"
  chmod 0500 "$RUNTIME/.cache/old"
  echo secret >"$FIXTURE/outside"
  ln -s "$FIXTURE/outside" "$RUNTIME/.cache/link"
  chown -R root:root "$RUNTIME" "$FIXTURE/outside"
  run -1 verify
  [[ $output == *"nicht beschreibbar"* ]]

  run -0 bash "$PREPARE"
  [ "$output" = "ZivurErored Runtime-Home und MIOpen-Verzeichnisse vorbereitet." ]
  [ "$(find "$RUNTIME" ! -user "$SERVICE_USER" | wc -l)" = 0 ]
  [ "$(stat -c %U "$FIXTURE/outside")" = root ]
  [ -d "$RUNTIME/.config/miopen/miopen-lockfiles" ]
  [ -d "$RUNTIME/.cache/zivurerored" ]
  as_service_user touch "$RUNTIME/.cache/old/new"
  run -0 verify
  [ "$output" = "ZivurErored Runtime-Home und MIOpen-Schreibrechte OK." ]

  # A lock-file directory taken back by root fails the check again.
  chown root:root "$RUNTIME/.config/miopen/miopen-lockfiles"
  run -1 verify
}

@test "a runtime home replaced by a link is refused" {
  mkdir -p "$FIXTURE/elsewhere"
  ln -s "$FIXTURE/elsewhere" "$RUNTIME"
  run -1 --separate-stderr bash "$PREPARE"
  [[ $stderr == *"ist ein symbolischer Link"* ]]
  [ -z "$(ls -A "$FIXTURE/elsewhere")" ]
  [ "$(stat -c %U "$FIXTURE/elsewhere")" = root ]
}

@test "a link planted below the runtime home is refused, never followed by root" {
  # The service user cannot create the lock-file folder through a link to a folder of root's, so
  # root steps in, and must not create it there either.
  mkdir -p "$FIXTURE/root-only"
  as_service_user mkdir -p "$RUNTIME"
  as_service_user ln -s "$FIXTURE/root-only" "$RUNTIME/.config"
  run -1 --separate-stderr bash "$PREPARE"
  [ "$stderr" = "FEHLER: $RUNTIME/.config ist ein symbolischer Link; das Runtime-Home wird nicht vorbereitet." ]
  [ -z "$(ls -A "$FIXTURE/root-only")" ]
}
