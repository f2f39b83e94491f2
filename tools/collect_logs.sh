#!/usr/bin/env bash
# Copies the service logs of the distribution into <project root>/logs, so that they can be read
# from the Windows project folder. The Windows start script runs it as root after every service run
# (and the Windows diagnosis once more):
#   wsl.exe ... --user root --exec env ZIVURERORED_PROJECT_ROOT_B64=<base64 root> bash <root>/tools/collect_logs.sh
# ZIVURERORED_LEGACY_LOG_DIR may name another source folder than the service user's log folder.
#
# Both folders can be written by the service user while this runs as root, so no link is ever
# followed at either end: a source or destination that is a link or not a regular file is skipped,
# the source is opened without following links, and each copy goes to a temporary file in the
# destination folder that is then renamed over the destination (which replaces a link there
# instead of writing through it).
#
# Exit status: 0, also when files are missing; 64 an undecodable project root; any other status a
# failure of the copying itself (the caller only logs it).
set -euo pipefail

LOG_DIR="${ZIVURERORED_LEGACY_LOG_DIR:-/home/velmarant/Velmarant-Studio/logs}"
LOG_NAMES=(launcher-console.log start-wsl.log acestep-api.log zivurerored-web.log velmarant-web.log
  moss-install.log vocal-fx-install.log sound-effect-install.log)

PROJECT_ROOT="${ZIVURERORED_PROJECT_ROOT:-}"
if [[ -n ${ZIVURERORED_PROJECT_ROOT_B64:-} ]]; then
  # A sentinel keeps trailing line ends of the decoded text, which $(...) would strip.
  if ! PROJECT_ROOT="$(printf '%s' "$ZIVURERORED_PROJECT_ROOT_B64" | base64 --decode 2>/dev/null && printf x)"; then
    echo "FEHLER: ZivurErored-Projektpfad konnte nicht dekodiert werden." >&2
    exit 64
  fi
  PROJECT_ROOT="${PROJECT_ROOT%x}"
fi

echo "zivurerored Logsammlung $(date -Is)"
echo "Quelle: $LOG_DIR"

if [[ -z $PROJECT_ROOT ]]; then
  echo "WARNUNG: ZIVURERORED_PROJECT_ROOT fehlt; Logdateien werden nur aufgelistet."
  ls -la -- "$LOG_DIR" || true
  exit 0
fi

DEST_DIR="$PROJECT_ROOT/logs"
# A link in place of the folder itself would lead every copy elsewhere.
if [[ -L $DEST_DIR ]]; then
  echo "FEHLT/LEER: $DEST_DIR"
  exit 0
fi
mkdir -p -- "$DEST_DIR"

# Copies $1 to $2 through a temporary file beside $2. Fails without leaving the temporary file
# behind when the source cannot be read without following a link.
copy_without_links() {
  local source="$1" destination="$2" temporary
  temporary="$(mktemp -- "$DEST_DIR/.${destination##*/}.XXXXXX")"
  # nonblock: a pipe put in place of the file after the checks must not hang the collection.
  if dd if="$source" of="$temporary" iflag=nofollow,nonblock conv=notrunc status=none 2>/dev/null &&
    chmod 0644 -- "$temporary" && mv -fT -- "$temporary" "$destination"; then
    return 0
  fi
  rm -f -- "$temporary"
  return 1
}

for name in "${LOG_NAMES[@]}"; do
  source="$LOG_DIR/$name"
  destination="$DEST_DIR/$name"
  if [[ -L $source || ! -f $source || ! -s $source ]]; then
    echo "FEHLT/LEER: $source"
    continue
  fi
  if [[ $source -ef $destination ]]; then
    echo "BEREITS GEMEINSAMER LOGPFAD: $destination"
    continue
  fi
  if [[ -L $destination ]] || [[ -e $destination && ! -f $destination ]]; then
    echo "FEHLT/LEER: $destination"
    continue
  fi
  if [[ -s $destination && $destination -nt $source ]]; then
    echo "BEHALTE NEUERES PROJEKTLOG: $destination"
    continue
  fi
  if copy_without_links "$source" "$destination"; then
    echo "KOPIERT: $source -> $destination"
  else
    echo "FEHLT/LEER: $source"
  fi
done
