#!/usr/bin/env bash
# Run as the service user by the Windows start script after prepare_rocm_runtime.sh: the runtime
# home, its cache and the MIOpen lock-file directory must be writable, else the start stops here.
set -euo pipefail

# The service user's home: /home/velmarant unless ZIVURERORED_SERVICE_HOME names another one (an
# installation whose service user lives elsewhere; the tests, which cannot use the machine's own).
BASE_HOME="${ZIVURERORED_SERVICE_HOME:-/home/velmarant}"
RUNTIME_HOME="$BASE_HOME/Velmarant-Studio/data/runtime-home"

for dir in "$RUNTIME_HOME" "$RUNTIME_HOME/.cache" "$RUNTIME_HOME/.config/miopen/miopen-lockfiles"; do
  if [[ ! -d $dir || ! -w $dir ]]; then
    echo "FEHLER: $dir ist fuer $(id -un) nicht beschreibbar." >&2
    exit 1
  fi
done
echo "ZivurErored Runtime-Home und MIOpen-Schreibrechte OK."
