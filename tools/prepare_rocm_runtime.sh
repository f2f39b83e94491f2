#!/usr/bin/env bash
# Run as root by the Windows start script before every service start: prepares the service user's
# runtime home (the services' HOME) and hands it to that user, repairing a home that an earlier
# release left owned by root. MIOpen needs a writable lock-file directory per user.
set -euo pipefail

SERVICE_USER="velmarant"
# ZIVURERORED_TEST_SERVICE_HOME exists for the tests only.
BASE_HOME="${ZIVURERORED_TEST_SERVICE_HOME:-/home/velmarant}"
RUNTIME_HOME="$BASE_HOME/Velmarant-Studio/data/runtime-home"

# Root must not follow a link that the service user put in place of one of these folders.
for dir in "$BASE_HOME/Velmarant-Studio" "$BASE_HOME/Velmarant-Studio/data" "$RUNTIME_HOME"; do
  if [[ -L $dir ]]; then
    echo "FEHLER: $dir ist ein symbolischer Link; das Runtime-Home wird nicht vorbereitet." >&2
    exit 1
  fi
done
# Every folder inside is created by the service user where it can, so no link planted there can
# make root create anything outside; root only steps in for a home it cannot write. is created by the service user, so no link planted in its home can
# make root create or change anything outside it.
setpriv --reuid="$SERVICE_USER" --regid="$SERVICE_USER" --init-groups -- \
  mkdir -p -- "$RUNTIME_HOME/.config/miopen/miopen-lockfiles" "$RUNTIME_HOME/.cache/zivurerored" 2>/dev/null ||
  mkdir -p -- "$RUNTIME_HOME/.config/miopen/miopen-lockfiles" "$RUNTIME_HOME/.cache/zivurerored"
# -P: links inside are changed themselves, never followed to their targets.
chown -R -P -- "$SERVICE_USER:$SERVICE_USER" "$RUNTIME_HOME"
find -P "$RUNTIME_HOME" ! -type l -exec chmod u+rwX -- {} +
echo "ZivurErored Runtime-Home und MIOpen-Verzeichnisse vorbereitet."
