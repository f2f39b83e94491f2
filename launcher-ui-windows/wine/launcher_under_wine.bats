#!/usr/bin/env bats
# The real zivurerored.exe under wine, in temporary folders: the free-standing first start, the
# installed copy next to a newer tree, a start that fails before its log exists, the update-helper
# route and a staged self-update. The suite runs on a virtual X display (`wine.sh display`); a
# message box of the launcher appears there and is read and answered by answer_message_box, as a
# user would.
#
# Environment (set by CTest): ZIVUR_WINE_SH, WINEPREFIX, ZIVUR_LAUNCHER_EXE, ZIVUR_WITH_ENV_EXE,
# ZIVUR_ANSWER_BOX_EXE, ZIVUR_PAYLOAD_DIR, ZIVUR_PAYLOAD_STRIPPED_DIR (the stripped copies of its Linux
# programs), ZIVUR_VERSION, MINGW_OBJDUMP.

# Longest time one start of the launcher may take; a start that runs longer waits for something,
# most likely a message box that nobody answers. A box must appear well within the first limit.
# shellcheck disable=SC2034 # program_seconds and extra_env are read by wine_helpers.bash
program_seconds=60
box_seconds=30

load wine_helpers

setup() {
  work="$BATS_TEST_TMPDIR"
  mkdir -p "$work/Downloads ä" "$work/local" "$work/temp"
  download="$work/Downloads ä/ZivurErored Setup.exe"
  cp "$ZIVUR_LAUNCHER_EXE" "$download"
  root="$work/local/zivurerored"
  bootstrap_log="$work/temp/zivurerored-bootstrap.log"
  # Further NAME=VALUE settings for the launcher's environment.
  extra_env=()
}

teardown() {
  # A program left hanging, on a box nobody answered for example, must not meet the next test.
  [ -n "${BATS_TEST_COMPLETED:-}" ] || "$ZIVUR_WINE_SH" stop "$WINEPREFIX"
}

# launch_answering <title> <button> <LOCALAPPDATA folder> <program> [argument...]: launch, while
# answer_message_box waits for the message box <title>, reads it and clicks <button> (1 OK, 6 Yes,
# 7 No). Records the box in box_lines ("buttons: <ids>", then the lines of its text) and the
# answerer's exit code in box_status.
launch_answering() {
  local title="$1" button="$2"
  shift 2
  "$ZIVUR_WINE_SH" run "$WINEPREFIX" "$ZIVUR_ANSWER_BOX_EXE" "$title" "$button" "$box_seconds" \
    >"$work/box" 2>&1 &
  local answerer=$!
  launch "$@"
  box_status=0
  wait "$answerer" || box_status=$?
  echo "message box (answerer exit code $box_status):"
  cat "$work/box"
  mapfile -t box_lines < <(tr -d '\r' < "$work/box")
}

# assert_log <file> <message>...: the file holds exactly these messages, each on a line
# "[<RFC 3339 time>] <message>" ending in CR LF, in UTF-8 without byte-order mark.
assert_log() {
  local file="$1"
  shift
  local stamp='^\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})\] '
  local -a got
  mapfile -t got < "$file"
  if [ "${#got[@]}" -ne "$#" ]; then
    printf 'expected %d lines in %s, found:\n' "$#" "$file"
    cat "$file"
    return 1
  fi
  [ "$(tail -c 2 "$file" | od -An -tx1 | tr -d ' ')" = "0d0a" ] || { echo "no CR LF at the end of $file"; return 1; }
  local i=0 message line
  for message in "$@"; do
    line="${got[$i]}"
    if ! [[ "$line" =~ $stamp ]]; then
      echo "line without time stamp: $line"
      return 1
    fi
    if [ "${line:${#BASH_REMATCH[0]}}" != "$message"$'\r' ]; then
      printf 'line %d\n  got:  %s\n  want: %s\n' "$((i + 1))" "${line:${#BASH_REMATCH[0]}}" "$message"
      return 1
    fi
    i=$((i + 1))
  done
}

# Path, inode, size and modification time of every entry below the root except the logs: any
# file the launcher rewrote (temporary file and rename) gets a new inode.
tree_state() {
  (cd "$root" && find . -path ./logs -prune -o -printf '%p %i %s %T@\n' | sort)
}

# stage_newer_release: an installation whose tree an update has replaced, with the new launcher
# and its version staged beside the old one; sets newer to the staged version.
stage_newer_release() {
  mkdir -p "$root"
  cp -r "$ZIVUR_PAYLOAD_DIR/." "$root"
  for file in app/main tools/install_wsl.sh tools/install_windows.ps1 tools/diagnose_windows.ps1 \
    tools/start_windows.ps1 INSTALL_ZIVURERORED.cmd START_ZIVURERORED.cmd DIAGNOSE_ZIVURERORED.cmd; do
    [ -f "$root/$file" ] || { mkdir -p "$(dirname "$root/$file")" && printf 'x' > "$root/$file"; }
  done
  cp "$ZIVUR_LAUNCHER_EXE" "$root/zivurerored.exe"
  newer="$(newer_copy "$work/newer.exe")"
  cp "$work/newer.exe" "$root/zivurerored.exe.update"
  printf '%s' "$newer" > "$root/VERSION.txt"
  printf '%s' "$newer" > "$root/zivurerored.exe.update.version"
}

# start_until_new_launcher <program>: starts the program, which ends after handing over; the
# staged launcher is swapped in and started, and its setup question is answered here. Checks the
# swap and that the new launcher's run reached the question.
start_until_new_launcher() {
  launch_answering "ZivurErored erstmals einrichten" 7 "$work/local" "$1"
  echo "$output"
  [ "$status" -eq 0 ]
  [ -z "$output" ]
  local i
  for ((i = 0; i < 100; i++)); do
    tail -n 1 "$root/logs/launcher-exe.log" | grep -q 'Ersteinrichtung vom Benutzer' && break
    sleep 0.1
  done
  decline_setup

  cmp "$work/newer.exe" "$root/zivurerored.exe"
  cmp "$ZIVUR_LAUNCHER_EXE" "$root/zivurerored.exe.previous"
  [ ! -e "$root/zivurerored.exe.swap" ]
  [ ! -e "$root/zivurerored.exe.update.version" ]
  [ "$(tail -n 9 "$root/logs/launcher-exe.log" | head -n 1 | cut -d' ' -f2-)" = \
    "ZivurErored $newer gestartet; Windows-GUI-/Edge-App-Modus; Programmordner=$(winpath "$root")"$'\r' ]
}

@test "the executable is a static GUI program without a user32 import" {
  run "$MINGW_OBJDUMP" -p "$ZIVUR_LAUNCHER_EXE"
  [ "$status" -eq 0 ]
  [[ "$output" == *"(Windows GUI)"* ]]
  dlls="$(grep 'DLL Name:' <<<"$output" | awk '{print tolower($3)}' | sort -u | tr '\n' ' ')"
  echo "imports: $dlls"
  [[ "$dlls" == *kernel32.dll* ]]
  [[ "$dlls" != *user32* && "$dlls" != *shell32* && "$dlls" != *winpthread* && "$dlls" != *libstdc* && "$dlls" != *libgcc* ]]
}

@test "the executable carries its icon, manifest and version information and stays small" {
  run "$MINGW_OBJDUMP" -p "$ZIVUR_LAUNCHER_EXE"
  [ "$status" -eq 0 ]
  # The resource types at the top of the resource tree: 3 icon, 0xe icon group, 0x10 version, 0x18 manifest.
  types="$(sed -n '/The .rsrc Resource Directory section/,$p' <<<"$output" | grep -E '^[0-9a-f]{3}   Entry: ID:' |
    awk '{print $4}' | tr -d ',' | tr '\n' ' ')"
  echo "resource types: $types"
  [ "$types" = "0x000003 0x00000e 0x000010 0x000018 " ]

  # The bytes of the resource section, from objdump's hex dump (address, up to four groups, text).
  "$MINGW_OBJDUMP" -s -j .rsrc "$ZIVUR_LAUNCHER_EXE" |
    awk '/^ [0-9a-f]+ / { for (i = 2; i <= 5 && $i ~ /^([0-9a-f][0-9a-f])+$/ && length($i) <= 8; i++) printf "%s", $i; print "" }' |
    xxd -r -p >"$work/rsrc"
  grep -qF '<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2, PerMonitor</dpiAwareness>' "$work/rsrc"
  grep -qF 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' "$work/rsrc"
  # Version texts are UTF-16: each name, then its value.
  strings -el "$work/rsrc" >"$work/version"
  [ "$(grep -x -A1 "ProductVersion" "$work/version" | tail -n 1)" = "$ZIVUR_VERSION" ]
  [ "$(grep -x -A1 "FileVersion" "$work/version" | tail -n 1)" = "$ZIVUR_VERSION" ]
  [ "$(grep -x -A1 "OriginalFilename" "$work/version" | tail -n 1)" = "zivurerored.exe" ]

  # The Linux programs are embedded without symbols; with them the executable was near 100 MB.
  size="$(stat -c %s "$ZIVUR_LAUNCHER_EXE")"
  echo "size: $size bytes"
  [ "$size" -lt $((15 * 1024 * 1024)) ]
}

# A start in this prefix finds no wsl.exe, so the distribution counts as missing: after seven
# queries the launcher asks whether to set it up, and is told No here. decline_setup checks that
# question and the log lines of the queries and the answer at the end of the launcher log.
decline_setup() {
  [ "$box_status" -eq 0 ]
  [ "${box_lines[0]}" = "buttons: 6 7" ]
  [ "${box_lines[1]}" = "ZivurErored ist auf diesem Rechner noch nicht eingerichtet." ]
  local tail_lines
  mapfile -t tail_lines < <(tail -n 8 "$root/logs/launcher-exe.log" | cut -d' ' -f2- | tr -d '\r')
  local i
  for i in 1 2 3 4 5 6 7; do
    [[ "${tail_lines[$((i - 1))]}" == "WSL-Distro-Abfrage $i/7 fehlgeschlagen (moeglicher WSL-Kaltstart): "* ]]
  done
  [ "${tail_lines[7]}" = "Ersteinrichtung vom Benutzer auf spaeter verschoben." ]
}

# The Start-menu shortcut of the wine user, which the first install creates.
start_menu_shortcut() {
  printf '%s' "$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/ZivurErored.lnk"
}

@test "a free-standing copy unpacks its payload byte for byte, installs itself and logs" {
  rm -f "$(start_menu_shortcut)"
  launch_answering "ZivurErored erstmals einrichten" 7 "$work/local" "$download"
  echo "$output"
  [ "$status" -eq 0 ]
  [ -z "$output" ]
  decline_setup

  # Every file and folder of the product tree, nothing else but the logs and the launcher itself;
  # its Linux programs as the stripped copies the build embeds, every other file byte for byte.
  diff <(cd "$ZIVUR_PAYLOAD_DIR" && find . -path ./logs -prune -o -path ./.runtime -prune -o \
    -path ./browser-profile -prune -o -path ./data -prune -o -print | sort) \
    <(cd "$root" && find . -path ./logs -prune -o -path ./.runtime -prune -o -path ./browser-profile -prune -o \
      -path ./data -prune -o -path ./zivurerored.exe -prune -o -print | sort)
  local file embedded
  while IFS= read -r file; do
    embedded="$ZIVUR_PAYLOAD_DIR/$file"
    [ -f "$ZIVUR_PAYLOAD_STRIPPED_DIR/$file" ] && embedded="$ZIVUR_PAYLOAD_STRIPPED_DIR/$file"
    cmp "$embedded" "$root/$file"
  done < <(cd "$ZIVUR_PAYLOAD_DIR" && find . -path ./logs -prune -o -path ./.runtime -prune -o \
    -path ./browser-profile -prune -o -path ./data -prune -o -type f -print)
  [ "$(stat -c %s "$root/app/main")" -lt "$(stat -c %s "$ZIVUR_PAYLOAD_DIR/app/main")" ]
  cmp "$ZIVUR_LAUNCHER_EXE" "$root/zivurerored.exe"
  [ -z "$(find "$work/local" -name '*.nuvrastudiotmp')" ]

  assert_log "$bootstrap_log" "ZivurErored.exe gestartet; Version $ZIVUR_VERSION; Windows-GUI-Modus"
  [ "$(head -n 1 "$root/logs/launcher-exe.log" | cut -d' ' -f2-)" = \
    "ZivurErored $ZIVUR_VERSION gestartet; Windows-GUI-/Edge-App-Modus; Programmordner=$(winpath "$root")"$'\r' ]
  [ "$(wc -l < "$root/logs/launcher-exe.log")" -eq 9 ]
  # A shell link naming the installed copy.
  [ "$(head -c 4 "$(start_menu_shortcut)" | od -An -tx1 | tr -d ' ')" = "4c000000" ]
  grep -qaF "zivurerored.exe" "$(start_menu_shortcut)"
}

@test "the installed copy leaves a newer tree as it is" {
  launch_answering "ZivurErored erstmals einrichten" 7 "$work/local" "$download"
  [ "$status" -eq 0 ]
  # Make the folder a complete project: the product tree does not carry every script yet.
  for file in app/main tools/install_wsl.sh tools/install_windows.ps1 tools/diagnose_windows.ps1 \
    tools/start_windows.ps1 INSTALL_ZIVURERORED.cmd START_ZIVURERORED.cmd DIAGNOSE_ZIVURERORED.cmd; do
    [ -f "$root/$file" ] || { mkdir -p "$(dirname "$root/$file")" && printf 'x' > "$root/$file"; }
  done
  printf '999.0.0\r\n' > "$root/VERSION.txt"
  printf 'aktualisierter Server' > "$root/app/main"
  before="$(tree_state)"
  rm "$bootstrap_log"
  mkdir "$work/other"

  launch_answering "ZivurErored erstmals einrichten" 7 "$work/other" "$root/zivurerored.exe"
  echo "$output"
  [ "$status" -eq 0 ]
  [ -z "$output" ]
  decline_setup
  [ "$(tree_state)" = "$before" ]
  [ -z "$(ls -A "$work/other")" ]
  assert_log "$bootstrap_log" \
    "ZivurErored.exe gestartet; Version $ZIVUR_VERSION; Windows-GUI-Modus" \
    "Behalte extern aktualisierten Programmstand 999.0.0; Launcher-Payload ist $ZIVUR_VERSION"
  [ "$(tail -n 9 "$root/logs/launcher-exe.log" | head -n 1 | cut -d' ' -f2-)" = \
    "ZivurErored $ZIVUR_VERSION gestartet; Windows-GUI-/Edge-App-Modus; Programmordner=$(winpath "$root")"$'\r' ]
}

@test "a start that cannot create its install folder shows the start failure and waits for OK" {
  printf 'keine Ordner' > "$work/blocker"
  # Earlier builds printed the box instead when ZIVURERORED_TEST_MESSAGE_ANSWER was set and took
  # its value as the answer; no environment may answer in the user's place.
  local setting
  for setting in "" "ZIVURERORED_TEST_MESSAGE_ANSWER=6"; do
    echo "environment: ${setting:-(as usual)}"
    extra_env=(${setting:+"$setting"})
    launch_answering "ZivurErored konnte nicht starten" 1 "$work/blocker" "$download"
    echo "$output"
    [ "$box_status" -eq 0 ]
    [ "$status" -eq 0 ]
    [ -z "$output" ]
    [ "${box_lines[0]}" = "buttons: 1" ]
    [[ "${box_lines[1]}" == "ZivurErored-Installationsordner kann nicht angelegt werden: mkdir $(winpath "$work/blocker"): "* ]]
    [ "${#box_lines[@]}" -eq 2 ]
    [ ! -e "$root" ]
  done
}

@test "--apply-staged-launcher runs only the update helper" {
  launch "$work/local" "$download" --apply-staged-launcher
  echo "$output"
  [ "$status" -eq 0 ]
  [ -z "$output" ]
  [ ! -e "$root" ]
  [ "$(wc -l < "$bootstrap_log")" -eq 1 ]
  grep -q '^\[[^]]*\] FEHLER beim Aktivieren des Launcher-Updates: ' "$bootstrap_log"
}

# newer_copy <copy>: the real executable with its compiled-in release raised to the next major
# version of the same length ("1.1.5" gives "2.1.5"), as an update would stage it; prints that
# version. Only NUL-delimited texts are changed, so the embedded tree's VERSION.txt stays as it is.
newer_copy() {
  python3 - "$ZIVUR_LAUNCHER_EXE" "$1" "$ZIVUR_VERSION" <<'PY'
import sys
source, copy, old = sys.argv[1:]
major, rest = old.split(".", 1)
new = f"{int(major) + 1}.{rest}"
assert len(new) == len(old), new
data = open(source, "rb").read()
before, after = b"\0" + old.encode() + b"\0", b"\0" + new.encode() + b"\0"
assert before in data, "the executable carries no version text"
open(copy, "wb").write(data.replace(before, after))
print(new)
PY
}

@test "a staged newer launcher takes over at the next start and keeps the old one as .previous" {
  stage_newer_release
  # The old launcher hands over and ends; the helper swaps and starts the new one.
  start_until_new_launcher "$root/zivurerored.exe"
  assert_log "$bootstrap_log" \
    "Launcher-Update $newer wird vor dem normalen Start aktiviert" \
    "ZivurErored.exe gestartet; Version $newer; Windows-GUI-Modus"
}

@test "an older download started after an update in the app starts the installed copy and leaves the update in place" {
  # The app has replaced the tree with a newer release and staged its launcher; the user starts
  # the older download again. It hands over to the installed copy, which activates the update.
  stage_newer_release
  start_until_new_launcher "$download"
  assert_log "$bootstrap_log" \
    "ZivurErored.exe gestartet; Version $ZIVUR_VERSION; Windows-GUI-Modus" \
    "Installierter Programmstand $newer ist neuer als diese EXE ($ZIVUR_VERSION); starte den installierten Launcher $(winpath "$root/zivurerored.exe")" \
    "Launcher-Update $newer wird vor dem normalen Start aktiviert" \
    "ZivurErored.exe gestartet; Version $newer; Windows-GUI-Modus"
}
