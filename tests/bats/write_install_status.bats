#!/usr/bin/env bats
# tools/write_install_status: the one-line JSON status document of an optional audio component,
# written whole or not at all.

# Inner Python gets single-quoted code; output and stderr come from run.
# shellcheck disable=SC2016,SC2154

bats_require_minimum_version 1.5.0

WRITER="$BATS_TEST_DIRNAME/../../tools/write_install_status"

setup() {
  WORK="$(mktemp -d /tmp/zivur-status.XXXXXX)"
  DOC="$WORK/env/status.json"
}

teardown() {
  rm -rf "$WORK"
}

write() { /usr/bin/python3 "$WRITER" "$@"; }

# Prints the document's field as Python's repr, which shows every character.
field() {
  /usr/bin/python3 -c 'import json, sys; print(repr(json.load(open(sys.argv[1], encoding="utf-8"))[sys.argv[2]]))' "$DOC" "$1"
}

@test "fewer than four arguments: usage on standard error, status 2, nothing written" {
  for count in 0 1 2 3; do
    args=("$DOC" installing start "Nachricht")
    run -2 --separate-stderr write "${args[@]:0:count}"
    [ "$stderr" = "usage: write_install_status PATH STATE PHASE MESSAGE [ERROR] [PID]" ]
    [ -z "$output" ]
  done
  [ ! -e "$WORK/env" ]
}

@test "one line with the keys in order, the parent folder created, mode 0644, no temporary file left" {
  umask 077
  run -0 write "$DOC" failed failed "MOSS-Einrichtung fehlgeschlagen." "Exitcode 3. Öl \"x\" \\ y" 4711
  [ "$(wc -l <"$DOC")" = 1 ]
  [ "$(tail -c 1 "$DOC" | od -An -c | tr -d ' ')" = '\n' ]
  [[ $(cat "$DOC") =~ ^\{\"state\":\ \"failed\",\ \"phase\":\ \"failed\",\ \"message\":\ \"MOSS-Einrichtung\ fehlgeschlagen\.\",\ \"error\":\ \"Exitcode\ 3\.\ Öl\ \\\"x\\\"\ \\\\\ y\",\ \"pid\":\ 4711,\ \"updated_at\":\ \"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\+00:00\"\}$ ]]
  [ "$(stat -c %a "$DOC")" = 644 ]
  [ "$(ls -A "$WORK/env")" = status.json ]
}

@test "pid only for pure digits, error empty when not given" {
  cases=("4711|4711" "0012|12" "|None" " 12|None" "12 |None" "-5|None" "1e3|None" "１２|None")
  for case in "${cases[@]}"; do
    IFS='|' read -r given expected <<<"$case"
    run -0 write "$DOC" installing start "x" "" "$given"
    [ "$(field pid)" = "$expected" ]
  done
  run -0 write "$DOC" ready ready "fertig"
  [ "$(field error)" = "''" ]
  [ "$(field pid)" = None ]
}

@test "cuts count characters: message 500, error 3000, multi-byte characters kept whole" {
  message="$(printf 'ä%.0s' $(seq 600))"
  error="$(printf 'x%.0s' $(seq 4999))😀$(printf '€%.0s' $(seq 10))"
  run -0 write "$DOC" failed failed "$message" "$error"
  /usr/bin/python3 - "$DOC" <<'EOF'
import json, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"))
assert doc["message"] == "ä" * 500, len(doc["message"])
assert doc["error"] == "x" * 3000, len(doc["error"])
EOF
  long_error="ab$(printf '😀%.0s' $(seq 3100))"
  run -0 write "$DOC" failed failed "kurz" "$long_error"
  [ "$(field error)" = "'ab$(printf '😀%.0s' $(seq 2998))'" ]
  [ "$(field message)" = "'kurz'" ]
}

@test "invalid UTF-8 in any text still gives a valid document" {
  bad_error=$'Exitcode 1. \xff\xfe caf\xc3 \xe2\x82 ende'
  run -0 write "$DOC" failed failed $'Meldung \xc3\x28' "$bad_error" 12
  /usr/bin/python3 - "$DOC" <<'EOF'
import json, sys
raw = open(sys.argv[1], "rb").read()
doc = json.loads(raw.decode("utf-8"))  # strict: the file itself is valid UTF-8
assert doc["error"] == "Exitcode 1. \ufffd\ufffd caf\ufffd \ufffd ende", repr(doc["error"])
assert doc["message"] == "Meldung \ufffd(", repr(doc["message"])
EOF
}

@test "links planted at the document or a predictable temporary name are never written through" {
  mkdir -p "$WORK/env"
  echo "secret" >"$WORK/victim"
  chmod 0600 "$WORK/victim"
  ln -s "$WORK/victim" "$DOC"
  ln -s "$WORK/victim" "$DOC.tmp"
  run -0 write "$DOC" ready ready "fertig"
  [ "$(cat "$WORK/victim")" = secret ]
  [ "$(stat -c %a "$WORK/victim")" = 600 ]
  [ ! -L "$DOC" ]
  [ "$(field state)" = "'ready'" ]
  # The planted link stays; the writer's own temporary file is gone.
  [ "$(find "$WORK/env" -mindepth 1 -printf '%f\n' | sort | tr '\n' ' ')" = "status.json status.json.tmp " ]
}

@test "a folder that cannot be written: status 1 and the old document unchanged" {
  mkdir -p "$WORK/env"
  run -0 write "$DOC" installing start "alt"
  before="$(cat "$DOC")"
  chmod 0755 "$WORK"
  chmod 0555 "$WORK/env"
  if [[ $EUID -eq 0 ]]; then
    run -1 --separate-stderr setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
      /usr/bin/python3 "$WRITER" "$DOC" ready ready "neu"
  else
    run -1 --separate-stderr write "$DOC" ready ready "neu"
  fi
  chmod 0755 "$WORK/env"
  [[ $stderr == "write_install_status: $DOC: "* ]]
  [ "$(cat "$DOC")" = "$before" ]
  [ "$(ls -A "$WORK/env")" = status.json ]
}
