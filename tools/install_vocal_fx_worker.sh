#!/usr/bin/env bash
# Runs the KI-Vocal-FX / Demucs installer while holding the component's install lock and publishes the
# terminal status. Started in a session of its own by install_sfx_background.sh and by the studio
# server's component update (the same arguments):
#
#   install_vocal_fx_worker.sh <lock dir> <status file> <installer> <base interpreter> <log file> <status writer>
#
# The lock directory must exist (the caller creates it); the worker takes it, runs the installer in
# its own process group and removes the lock at the end (install_worker.bash, beside this script,
# holds what both component workers do). The component update runs staged copies of both files.
#
# Exit status: the installer's status; 130 or 143 after a signal; 1 for a missing argument, a
# missing lock or one that another process has taken.
set -uo pipefail

: "${1:?Lock-Verzeichnis fehlt}"
: "${2:?Statusdatei fehlt}"
: "${3:?Vocal-FX-Installer fehlt}"
: "${4:?Basis-Python fehlt}"
: "${5:?Logdatei fehlt}"
: "${6:?Status-Writer fehlt}"
LOCK_DIR="$1"
STATUS_FILE="$2"
INSTALLER="$3"
BASE_PYTHON="$4"
LOG_FILE="$5"
STATUS_WRITER="$6"

READY_NAME=".zivurerored-vocal-fx-ready-v6"
START_MESSAGE="Demucs / FFmpeg werden vorbereitet …"
READY_MESSAGE="KI-Vocal-FX (Demucs / FFmpeg) ist einsatzbereit."
CANCELLED_MESSAGE="KI-Vocal-FX-Einrichtung wurde beim Beenden von ZivurErored sauber abgebrochen. Beim nächsten Programmstart wird sie erneut gestartet."
VALIDATION_MESSAGE="Vocal-FX-Installer endete ohne Ready-Marker."
FAILED_MESSAGE="KI-Vocal-FX-Einrichtung fehlgeschlagen."
PID_FILES=(pid)
# The last document is written while the lock still exists; then the lock goes.
LOCK_BEFORE_STATUS=0

start_installer() {
  ZIVURERORED_INSTALL_WORKER_PID="$$" \
    ZIVURERORED_VOCAL_STATUS_FILE="$STATUS_FILE" \
    ZIVURERORED_INSTALL_STATUS_WRITER="$STATUS_WRITER" \
    bash "$INSTALLER" "$BASE_PYTHON" "$LOG_FILE" </dev/null &
}

WORKER_BODY="$(dirname -- "${BASH_SOURCE[0]}")/install_worker.bash"
if [[ ! -r $WORKER_BODY ]]; then
  echo "[FEHLER] Gemeinsamer Worker-Teil fehlt: $WORKER_BODY" >&2
  exit 1
fi
# shellcheck source=tools/install_worker.bash
source "$WORKER_BODY"
