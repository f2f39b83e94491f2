#!/usr/bin/env bash
# Run as root by the Windows start script before every service start: prepares the service user's
# runtime home (the services' HOME) and hands it to that user, repairing a home that an earlier
# release left owned by root. MIOpen needs a writable lock-file directory per user.
set -euo pipefail

SERVICE_USER="velmarant"
# The service user's home: /home/velmarant unless ZIVURERORED_SERVICE_HOME names another one (an
# installation whose service user lives elsewhere; the tests, which cannot use the machine's own).
BASE_HOME="${ZIVURERORED_SERVICE_HOME:-/home/velmarant}"
RUNTIME_HOME="$BASE_HOME/Velmarant-Studio/data/runtime-home"

refuse_link() {
  echo "FEHLER: $1 ist ein symbolischer Link; das Runtime-Home wird nicht vorbereitet." >&2
  exit 1
}

# Root must not follow a link that the service user put in place of one of these folders.
for dir in "$BASE_HOME/Velmarant-Studio" "$BASE_HOME/Velmarant-Studio/data" "$RUNTIME_HOME"; do
  [[ ! -L $dir ]] || refuse_link "$dir"
done

# Root creates <service home>/<path> one folder at a time and enters each before going on, checking
# where it really is: a link the service user puts anywhere on the way, even while this runs, is
# refused instead of followed.
make_dirs_as_root() (
  local shown="$BASE_HOME" expected part
  cd -P -- "$BASE_HOME"
  expected="$(pwd -P)"
  IFS=/ read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    shown+="/$part" expected+="/$part"
    [[ ! -L $part ]] || refuse_link "$shown"
    [[ -e $part ]] || mkdir -- "$part"
    cd -P -- "$part"
    [[ "$(pwd -P)" == "$expected" ]] || refuse_link "$shown"
  done
)

# The service user creates the folders where it can, so that no link in its home leads root
# anywhere; root only steps in where it cannot (a home an earlier release left to root, or a link
# the user may not follow).
if ! setpriv --reuid="$SERVICE_USER" --regid="$SERVICE_USER" --init-groups -- \
  mkdir -p -- "$RUNTIME_HOME/.config/miopen/miopen-lockfiles" "$RUNTIME_HOME/.cache/zivurerored" 2>/dev/null; then
  for dir in .config/miopen/miopen-lockfiles .cache/zivurerored; do
    make_dirs_as_root "${RUNTIME_HOME#"$BASE_HOME/"}/$dir"
  done
fi
# -P: links inside are changed themselves, never followed to their targets.
chown -R -P -- "$SERVICE_USER:$SERVICE_USER" "$RUNTIME_HOME"
find -P "$RUNTIME_HOME" ! -type l -exec chmod u+rwX -- {} +
echo "ZivurErored Runtime-Home und MIOpen-Verzeichnisse vorbereitet."
