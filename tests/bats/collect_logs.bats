#!/usr/bin/env bats
# tools/collect_logs.sh with a temporary Linux log folder (ZIVURERORED_LEGACY_LOG_DIR) and a project
# root whose path has blanks and umlauts. Runs as root, like the collector itself.

# Output comes from run.
# shellcheck disable=SC2154

bats_require_minimum_version 1.5.0

SCRIPT="$BATS_TEST_DIRNAME/../../tools/collect_logs.sh"

setup() {
  WORK="$BATS_TEST_TMPDIR"
  SRC="$WORK/linux-logs"
  ROOT="$WORK/Projekt mit Blanks/Müller"
  DEST="$ROOT/logs"
  mkdir -p "$SRC" "$DEST"
}

b64() { printf '%s' "$1" | base64 -w0; }

# Runs the collector; $1 replaces the Linux log folder.
collect() {
  run env ZIVURERORED_LEGACY_LOG_DIR="${1:-$SRC}" ZIVURERORED_PROJECT_ROOT_B64="$(b64 "$ROOT")" bash "$SCRIPT"
}

# Writes $2 into $1 with the modification time $3 (a touch -d date).
write_at() {
  printf '%s\n' "$2" >"$1"
  touch -d "$3" "$1"
}

@test "each log is copied, kept when the project copy is newer, or reported as missing or empty" {
  write_at "$SRC/start-wsl.log" "linux start" "2026-01-02 10:00"
  write_at "$DEST/start-wsl.log" "older project copy" "2026-01-01 10:00"
  write_at "$SRC/moss-install.log" "older linux install" "2026-01-01 10:00"
  write_at "$DEST/moss-install.log" "newer project install" "2026-01-02 10:00"
  write_at "$SRC/vocal-fx-install.log" "only in linux" "2026-01-01 10:00"
  : >"$SRC/zivurerored-web.log"
  # An empty project copy is no reason to keep it, however new.
  write_at "$SRC/launcher-console.log" "console" "2026-01-01 10:00"
  : >"$DEST/launcher-console.log"
  touch -d "2026-01-03 10:00" "$DEST/launcher-console.log"

  collect
  [ "$status" -eq 0 ]
  [[ ${lines[0]} == "zivurerored Logsammlung "* ]]
  [ "${lines[1]}" = "Quelle: $SRC" ]
  while IFS= read -r expected; do
    [[ $output == *"$expected"* ]] || { echo "missing: $expected"; echo "$output"; false; }
  done <<EOF
KOPIERT: $SRC/start-wsl.log -> $DEST/start-wsl.log
BEHALTE NEUERES PROJEKTLOG: $DEST/moss-install.log
KOPIERT: $SRC/vocal-fx-install.log -> $DEST/vocal-fx-install.log
KOPIERT: $SRC/launcher-console.log -> $DEST/launcher-console.log
FEHLT/LEER: $SRC/zivurerored-web.log
FEHLT/LEER: $SRC/acestep-api.log
FEHLT/LEER: $SRC/sound-effect-install.log
EOF
  [ "$(cat "$DEST/start-wsl.log")" = "linux start" ]
  [ "$(cat "$DEST/moss-install.log")" = "newer project install" ]
  [ "$(cat "$DEST/vocal-fx-install.log")" = "only in linux" ]
  [ "$(cat "$DEST/launcher-console.log")" = "console" ]
  [ ! -e "$DEST/zivurerored-web.log" ]
  # No temporary file is left behind.
  [ -z "$(find "$DEST" -name '.*' -type f)" ]
}

@test "a Linux log folder that is the project's log folder is left as it is" {
  write_at "$DEST/start-wsl.log" "shared" "2026-01-01 10:00"
  collect "$DEST"
  [ "$status" -eq 0 ]
  [[ $output == *"BEREITS GEMEINSAMER LOGPFAD: $DEST/start-wsl.log"* ]]
  [[ $output != *KOPIERT* ]]
  [ "$(cat "$DEST/start-wsl.log")" = "shared" ]
  [ "$(stat -c %Y "$DEST/start-wsl.log")" = "$(date -d "2026-01-01 10:00" +%s)" ]
}

@test "links at either end are never followed" {
  # A link in the service user's folder to a file only root may read.
  printf 'root:geheim\n' >"$WORK/secret"
  chmod 0600 "$WORK/secret"
  ln -s "$WORK/secret" "$SRC/acestep-api.log"
  # A link in the project folder to a file the collector must not overwrite, with an older
  # modification time than the source, so that a plain copy would write through it.
  write_at "$SRC/start-wsl.log" "from linux" "2026-01-02 10:00"
  write_at "$WORK/victim" "untouched" "2026-01-01 10:00"
  ln -s "$WORK/victim" "$DEST/start-wsl.log"
  # Not a regular file at all: a pipe must neither be read nor hang the collection.
  mkfifo "$SRC/moss-install.log"
  mkdir "$DEST/vocal-fx-install.log"
  write_at "$SRC/vocal-fx-install.log" "fx" "2026-01-02 10:00"

  collect
  [ "$status" -eq 0 ]
  [[ $output == *"FEHLT/LEER: $SRC/acestep-api.log"* ]]
  [[ $output == *"FEHLT/LEER: $DEST/start-wsl.log"* ]]
  [[ $output == *"FEHLT/LEER: $SRC/moss-install.log"* ]]
  [[ $output == *"FEHLT/LEER: $DEST/vocal-fx-install.log"* ]]
  [ ! -e "$DEST/acestep-api.log" ]
  [ "$(cat "$WORK/victim")" = "untouched" ]
  [ -L "$DEST/start-wsl.log" ]
  [ -z "$(find "$DEST" -name '.*' -type f)" ]
}

@test "a project log folder that is a link is not written through" {
  rmdir "$DEST"
  mkdir "$WORK/elsewhere"
  ln -s "$WORK/elsewhere" "$DEST"
  write_at "$SRC/start-wsl.log" "from linux" "2026-01-02 10:00"
  collect
  [ "$status" -eq 0 ]
  [[ $output == *"FEHLT/LEER: $DEST"* ]]
  [ -z "$(ls -A "$WORK/elsewhere")" ]
}

@test "an undecodable project root ends with 64; without a root the logs are only listed" {
  write_at "$SRC/start-wsl.log" "from linux" "2026-01-02 10:00"
  run --separate-stderr env ZIVURERORED_LEGACY_LOG_DIR="$SRC" ZIVURERORED_PROJECT_ROOT_B64='@@kein base64@@' bash "$SCRIPT"
  [ "$status" -eq 64 ]
  [ "$stderr" = "FEHLER: ZivurErored-Projektpfad konnte nicht dekodiert werden." ]
  [ -z "$output" ]

  run -0 env -u ZIVURERORED_PROJECT_ROOT_B64 ZIVURERORED_LEGACY_LOG_DIR="$SRC" bash "$SCRIPT"
  [[ $output == *"WARNUNG: ZIVURERORED_PROJECT_ROOT fehlt; Logdateien werden nur aufgelistet."* ]]
  [[ $output == *"start-wsl.log"* ]]
  [ -z "$(ls -A "$DEST")" ]
}
