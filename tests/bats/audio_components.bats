#!/usr/bin/env bats
# The optional audio components' install lifecycle: tools/install_sfx_background.sh with the real
# workers and status writer in a temporary component home, and stand-in installers whose
# behaviour each test chooses. The status writer is wrapped so that every document written is
# recorded in order. Run by root, the scripts run as the unprivileged user nobody, because the
# background launcher started by root hands the workers to the service user (tested in
# services/audio_components.bats).

# Stand-ins get single-quoted code; output and stderr come from run.
# shellcheck disable=SC2016,SC2154

bats_require_minimum_version 1.5.0

REPO_TOOLS="$BATS_TEST_DIRNAME/../../tools"
# A stand-in installer may already be done when the launcher first looks after its worker took the
# lock, which it reports as finished rather than started; both are a successful start.
STARTED='-Installation (gestartet \(Start-PID [0-9]+\)|wurde bereits abgeschlossen)\.$'

setup() {
  WORK="$(mktemp -d /tmp/zivur-audio.XXXXXX)"
  chmod 0755 "$WORK"
  H="$WORK/home"
  TOOLS="$WORK/root/tools"
  mkdir -p "$H" "$TOOLS" "$WORK/bin"
  cp "$REPO_TOOLS/install_sfx_background.sh" "$REPO_TOOLS/install_sfx_worker.sh" \
    "$REPO_TOOLS/install_vocal_fx_worker.sh" "$REPO_TOOLS/install_worker.bash" "$TOOLS/"
  cp "$REPO_TOOLS/write_install_status" "$TOOLS/write_install_status.real"
  # The writer as the scripts call it, recording each call as one line of JSON.
  cat >"$TOOLS/write_install_status" <<EOF
import json, os, runpy, sys
with open("$WORK/status-calls", "a", encoding="utf-8") as record:
    record.write(json.dumps([os.path.basename(os.path.dirname(sys.argv[1]))] + sys.argv[2:], ensure_ascii=False) + "\n")
sys.argv[0] = "$TOOLS/write_install_status.real"
runpy.run_path(sys.argv[0], run_name="__main__")
EOF
  # The stand-in installers: the mode file beside them says what they do.
  for name in install_sfx.sh install_vocal_fx.sh; do
    cat >"$TOOLS/$name" <<'EOF'
#!/usr/bin/env bash
self="$(basename "$0" .sh)"
work="$(cd "$(dirname "$0")/../.." && pwd)"
status_file="${ZIVURERORED_MOSS_STATUS_FILE:-${ZIVURERORED_VOCAL_STATUS_FILE:-}}"
env_dir="$(dirname "$status_file")"
{
  echo "pid=$$"
  echo "args=$*"
  echo "worker_pid=${ZIVURERORED_INSTALL_WORKER_PID:-}"
  echo "status_file=$status_file"
  echo "writer=${ZIVURERORED_INSTALL_STATUS_WRITER:-}"
  echo "sfx_log=${ZIVURERORED_SFX_INSTALL_LOG:-}"
} >"$work/calls-$self"
echo "$$" >>"$work/runs-$self"
case "$(cat "$work/mode-$self" 2>/dev/null || echo ready)" in
  slow-ready) sleep 0.3 ;&
  ready)
    mkdir -p "$env_dir/bin"
    ln -sf /usr/bin/true "$env_dir/bin/python"
    if [[ $self == install_sfx ]]; then touch "$env_dir/.zivurerored-ready-v3"; else touch "$env_dir/.zivurerored-vocal-fx-ready-v6"; fi
    ;;
  no-marker) for i in $(seq 20); do printf 'pip line %02d\n' "$i"; done ;;
  fail)
    # 30 lines of about 310 bytes, with umlauts that a byte cut may split.
    for i in $(seq 30); do printf 'line %02d %s\r\n' "$i" "$(printf 'ä%.0s' $(seq 150))"; done
    exit 3
    ;;
  sleep)
    sleep 600 &
    echo "$!" >"$work/child-$self"
    wait
    ;;
esac
EOF
    chmod 0755 "$TOOLS/$name"
  done
  BASE_PYTHON="$WORK/engine-python"
  if [[ $EUID -eq 0 ]]; then
    chown -R nobody:nogroup "$WORK"
  fi
  MOSS_ENV="$H/.venvs/zivurerored-sfx"
  VOCAL_ENV="$H/.venvs/zivurerored-vocalfx"
  MOSS_STATUS="$MOSS_ENV/.zivurerored-moss-status.json"
  VOCAL_STATUS="$VOCAL_ENV/.zivurerored-vocal-fx-status.json"
  MOSS_LOCK="$MOSS_ENV/.zivurerored-moss-installing"
  VOCAL_LOCK="$VOCAL_ENV/.zivurerored-vocal-fx-installing"
}

teardown() {
  local file
  # Workers and their installers that a failed test left behind, by their recorded pids.
  for file in "$MOSS_LOCK/pid" "$VOCAL_LOCK/pid" "$WORK"/child-*; do
    [[ -f $file ]] && kill -KILL -- "-$(cat "$file")" 2>/dev/null
    [[ -f $file ]] && kill -KILL "$(cat "$file")" 2>/dev/null
  done
  rm -rf "$WORK"
}

# Runs a command as the tester: nobody when root, else the current user.
as_tester() {
  if [[ $EUID -eq 0 ]]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
  else
    "$@"
  fi
}

launch() {
  as_tester env -i PATH="/usr/bin:/bin" ZIVURERORED_SFX_HOME="$H" ZIVURERORED_LOG_DIR="$WORK/logs" \
    bash "$TOOLS/install_sfx_background.sh" "$TOOLS/install_sfx.sh" "$BASE_PYTHON"
}

set_mode() { echo "$2" >"$WORK/mode-$1"; }

field() {
  /usr/bin/python3 -c 'import json, sys; value = json.load(open(sys.argv[1], encoding="utf-8"))[sys.argv[2]]; print("null" if value is None else value)' "$1" "$2"
}

# Waits (at most 10 s) until the document has the state.
wait_for_state() {
  for _ in $(seq 100); do
    [[ -f $1 && "$(field "$1" state 2>/dev/null)" == "$2" ]] && return 0
    sleep 0.1
  done
  echo "state of $1 is $(cat "$1" 2>/dev/null), not $2" >&2
  return 1
}

wait_for_gone() {
  for _ in $(seq 100); do
    [[ ! -e $1 ]] && return 0
    sleep 0.1
  done
  echo "$1 still exists" >&2
  return 1
}

# Waits (at most 10 s) until the command succeeds.
wait_until() {
  for _ in $(seq 100); do
    "$@" && return 0
    sleep 0.1
  done
  echo "still not true: $*" >&2
  return 1
}

# The recorded status calls of one component, "state/phase" per line.
calls_of() {
  /usr/bin/python3 -c 'import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    folder, state, phase = json.loads(line)[:3]
    if folder == sys.argv[2]:
        print(state + "/" + phase)' "$WORK/status-calls" "$1"
}

process_gone() {
  local state
  state="$(ps -o stat= -p "$1" 2>/dev/null)" || return 0
  [[ -z $state || $state == Z* ]]
}

wait_for_process_gone() {
  for _ in $(seq 100); do
    process_gone "$1" && return 0
    sleep 0.1
  done
  echo "process $1 still runs" >&2
  return 1
}

@test "fresh home: both components install and end ready; the next start only confirms them" {
  run -0 launch
  [[ ${lines[0]} =~ ^KI-Vocal-FX\ /\ Demucs$STARTED ]]
  [[ ${lines[1]} =~ ^MOSS\ SoundEffect$STARTED ]]
  [ "${lines[2]}" = "Die Musikstudio-Startsequenz wird durch optionale Audio-Komponenten nicht blockiert." ]

  wait_for_state "$MOSS_STATUS" ready
  wait_for_state "$VOCAL_STATUS" ready
  wait_for_gone "$MOSS_LOCK"
  wait_for_gone "$VOCAL_LOCK"
  [ "$(field "$MOSS_STATUS" message)" = "MOSS SoundEffect ist installiert und einsatzbereit." ]
  [ "$(field "$VOCAL_STATUS" message)" = "KI-Vocal-FX (Demucs / FFmpeg) ist einsatzbereit." ]
  [ "$(calls_of zivurerored-sfx | tr '\n' ' ')" = "installing/starting installing/start ready/ready " ]
  [ "$(calls_of zivurerored-vocalfx | tr '\n' ' ')" = "installing/starting installing/start ready/ready " ]

  # What the workers handed to the installers.
  grep -qx "args=$BASE_PYTHON" "$WORK/calls-install_sfx"
  grep -qx "args=$BASE_PYTHON $WORK/logs/vocal-fx-install.log" "$WORK/calls-install_vocal_fx"
  grep -qx "sfx_log=$WORK/logs/moss-install.log" "$WORK/calls-install_sfx"
  grep -qx "status_file=$VOCAL_STATUS" "$WORK/calls-install_vocal_fx"
  grep -qx "writer=$TOOLS/write_install_status" "$WORK/calls-install_sfx"
  # The pid in the final document is the worker's, which the installer was told.
  worker_pid="$(sed -n 's/^worker_pid=//p' "$WORK/calls-install_sfx")"
  [[ $worker_pid =~ ^[0-9]+$ ]]
  [ "$(field "$MOSS_STATUS" pid)" = "$worker_pid" ]
  [ "$(stat -c %a "$WORK/logs/moss-install.log")" = 644 ]
  [ "$(stat -c %a "$MOSS_STATUS")" = 644 ]
  [ -z "$(find "$H" -name '*.tmp')" ]

  run -0 launch
  [ "${lines[0]}" = "KI-Vocal-FX / Demucs ist bereits bereit." ]
  [ "${lines[1]}" = "MOSS SoundEffect ist bereits bereit." ]
  [ "$(field "$MOSS_STATUS" message)" = "MOSS SoundEffect ist eingerichtet und einsatzbereit." ]
  [ "$(calls_of zivurerored-sfx | tail -n 1)" = "ready/ready" ]
}

@test "Vocal-FX installed and MOSS missing: only the MOSS worker starts" {
  mkdir -p "$VOCAL_ENV/bin"
  ln -s /usr/bin/true "$VOCAL_ENV/bin/python"
  touch "$VOCAL_ENV/.zivurerored-vocal-fx-ready-v6"
  # A document of an older release, readable by its owner only.
  echo '{"state": "installing"}' >"$VOCAL_STATUS"
  chmod 0600 "$VOCAL_STATUS"
  [[ $EUID -ne 0 ]] || chown -R nobody:nogroup "$H"

  run -0 launch
  [ "${lines[0]}" = "KI-Vocal-FX / Demucs ist bereits bereit." ]
  [[ ${lines[1]} =~ ^MOSS\ SoundEffect$STARTED ]]
  wait_for_state "$MOSS_STATUS" ready
  [ ! -e "$WORK/calls-install_vocal_fx" ]
  [ "$(field "$VOCAL_STATUS" state)/$(field "$VOCAL_STATUS" phase)" = "ready/ready" ]
  [ "$(field "$VOCAL_STATUS" message)" = "KI-Vocal-FX / Demucs ist eingerichtet und einsatzbereit." ]
  [ "$(stat -c %a "$VOCAL_STATUS")" = 644 ]
}

@test "a lock whose worker is gone is interrupted and replaced; a live worker's lock is kept" {
  set_mode install_vocal_fx sleep
  # MOSS: the lock names a pid that has ended; the old document still says installing.
  sleep 0 &
  dead=$!
  wait "$dead"
  mkdir -p "$MOSS_LOCK"
  echo "$dead" >"$MOSS_LOCK/pid"
  echo '{"state": "installing", "phase": "dependencies"}' >"$MOSS_STATUS"
  [[ $EUID -ne 0 ]] || chown -R nobody:nogroup "$H"

  run -0 launch
  [[ ${lines[1]} =~ ^MOSS\ SoundEffect$STARTED ]]
  wait_for_state "$MOSS_STATUS" ready
  wait_for_gone "$MOSS_LOCK"
  [ "$(calls_of zivurerored-sfx | tr '\n' ' ')" = "failed/interrupted installing/starting installing/start ready/ready " ]
  grep -qF '["zivurerored-sfx", "failed", "interrupted", "Der vorherige Installationsprozess wurde unerwartet beendet. Die Einrichtung wird erneut gestartet.", "Veraltete Installationssperre entfernt."]' \
    "$WORK/status-calls"

  # Vocal-FX: its worker still runs, so a second start leaves it alone, also when the component
  # looks installed meanwhile (an update beside an installed component): the document is the worker's.
  wait_for_state "$VOCAL_STATUS" installing
  for _ in $(seq 50); do [[ -f $WORK/child-install_vocal_fx ]] && break; sleep 0.1; done
  worker="$(cat "$VOCAL_LOCK/pid")"
  mkdir -p "$VOCAL_ENV/bin"
  ln -s /usr/bin/true "$VOCAL_ENV/bin/python"
  touch "$VOCAL_ENV/.zivurerored-vocal-fx-ready-v6"
  run -0 launch
  [ "${lines[0]}" = "KI-Vocal-FX / Demucs wird bereits eingerichtet (PID $worker)." ]
  [ "$(cat "$VOCAL_LOCK/pid")" = "$worker" ]
  [ "$(calls_of zivurerored-vocalfx | tr '\n' ' ')" = "installing/starting installing/start " ]
  rm "$VOCAL_ENV/.zivurerored-vocal-fx-ready-v6"
  kill -TERM "$worker"
  wait_for_gone "$VOCAL_LOCK"

  # A lock that a live starter is still setting up (no pid yet) is kept. A live process with other
  # start ticks (a reused pid) does not hold it, nor does a live process that is not the worker.
  sleep 600 &
  other=$!
  ticks="$(awk '{ print $22 }' "/proc/$other/stat")"
  cases=("starter.pid=$other starter.pid.start=$ticks|held"
    "starter.pid=$other starter.pid.start=$((ticks + 1))|stale"
    "pid=$other|stale")
  for case in "${cases[@]}"; do
    IFS='|' read -r files expected <<<"$case"
    mkdir -p "$VOCAL_LOCK"
    for file in $files; do echo "${file#*=}" >"$VOCAL_LOCK/${file%%=*}"; done
    [[ $EUID -ne 0 ]] || chown -R nobody:nogroup "$VOCAL_LOCK"
    : >"$WORK/status-calls"
    run -0 launch
    if [[ $expected == held ]]; then
      [ "${lines[0]}" = "KI-Vocal-FX / Demucs wird bereits eingerichtet (PID $other)." ]
      [ "$(cat "$VOCAL_LOCK/starter.pid")" = "$other" ]
      [ -z "$(calls_of zivurerored-vocalfx)" ]
      rm -rf "$VOCAL_LOCK"
    else
      [[ ${lines[0]} == "KI-Vocal-FX / Demucs-Installation gestartet"* ]]
      wait_until grep -q '"installing", "start"' "$WORK/status-calls"
      [ "$(calls_of zivurerored-vocalfx | tr '\n' ' ')" = "failed/interrupted installing/starting installing/start " ]
      kill -TERM "$(cat "$VOCAL_LOCK/pid")"
      wait_for_gone "$VOCAL_LOCK"
    fi
  done
  kill "$other"
}

@test "SIGTERM to a worker stops its installer with everything below it and records cancelled" {
  set_mode install_sfx sleep
  set_mode install_vocal_fx sleep
  run -0 launch
  for _ in $(seq 50); do [[ -f $WORK/child-install_sfx && -f $WORK/child-install_vocal_fx ]] && break; sleep 0.1; done

  for component in install_sfx install_vocal_fx; do
    if [[ $component == install_sfx ]]; then
      lock="$MOSS_LOCK" doc="$MOSS_STATUS" label="MOSS-Einrichtung"
    else
      lock="$VOCAL_LOCK" doc="$VOCAL_STATUS" label="KI-Vocal-FX-Einrichtung"
    fi
    worker="$(cat "$lock/pid")"
    installer="$(sed -n 's/^pid=//p' "$WORK/calls-$component")"
    download="$(cat "$WORK/child-$component")"
    # The worker leads its own process group, which the stop script signals as a whole.
    [ "$(ps -o pgid= -p "$worker" | tr -d ' ')" = "$worker" ]
    kill -TERM "$worker"
    wait_for_state "$doc" cancelled
    wait_for_gone "$lock"
    wait_for_process_gone "$worker"
    process_gone "$installer"
    process_gone "$download"
    [ "$(field "$doc" phase)" = stopped ]
    [ "$(field "$doc" message)" = "$label wurde beim Beenden von ZivurErored sauber abgebrochen. Beim nächsten Programmstart wird sie erneut gestartet." ]
    [ "$(field "$doc" error)" = "Signalbedingter Abbruch (Exitcode 143)." ]
  done
}

@test "a worker killed on its own takes its installer along; the next start replaces its lock" {
  set_mode install_sfx sleep
  run -0 launch
  wait_until test -s "$WORK/child-install_sfx"
  worker="$(cat "$MOSS_LOCK/pid")"
  installer="$(sed -n 's/^pid=//p' "$WORK/calls-install_sfx")"
  download="$(cat "$WORK/child-install_sfx")"
  kill -KILL "$worker"
  wait_for_process_gone "$installer"
  wait_for_process_gone "$download"
  # Nothing of the worker's process group is left, and its lock with it.
  wait_until bash -c "! pgrep -g $worker >/dev/null"
  [ -f "$MOSS_LOCK/pid" ]

  set_mode install_sfx ready
  run -0 launch
  [[ ${lines[1]} =~ ^MOSS\ SoundEffect$STARTED ]]
  wait_for_state "$MOSS_STATUS" ready
  wait_for_gone "$MOSS_LOCK"
  [ "$(wc -l <"$WORK/runs-install_sfx")" = 2 ]
  [ "$(calls_of zivurerored-sfx | tr '\n' ' ')" = "installing/starting installing/start failed/interrupted installing/starting installing/start ready/ready " ]
}

@test "two launchers at once, 50 times: one installer per component and a correct last document" {
  # Rounds alternate between an installer that is done at once and one that takes a moment, with
  # and without a stale MOSS lock, so that the second launcher meets every stage of the first.
  for round in $(seq 50); do
    rm -rf "$H" "$WORK/logs" "$WORK/status-calls" "$WORK"/runs-* "$WORK"/out-*
    if ((round % 2)); then mode=ready; else mode=slow-ready; fi
    set_mode install_sfx "$mode"
    set_mode install_vocal_fx "$mode"
    if ((round % 4 < 2)); then
      mkdir -p "$MOSS_LOCK"
      echo 999999999 >"$MOSS_LOCK/pid"
      [[ $EUID -ne 0 ]] || chown -R nobody:nogroup "$H"
    fi
    launch >"$WORK/out-a" 2>&1 &
    first=$!
    launch >"$WORK/out-b" 2>&1 &
    second=$!
    wait "$first"
    wait "$second"

    wait_for_state "$MOSS_STATUS" ready
    wait_for_state "$VOCAL_STATUS" ready
    wait_for_gone "$MOSS_LOCK"
    wait_for_gone "$VOCAL_LOCK"
    [ "$(wc -l <"$WORK/runs-install_sfx")" = 1 ]
    [ "$(wc -l <"$WORK/runs-install_vocal_fx")" = 1 ]
    for component in zivurerored-sfx zivurerored-vocalfx; do
      [ "$(calls_of "$component" | grep -c '^installing/start$')" = 1 ]
      [ "$(calls_of "$component" | tail -n 1)" = ready/ready ]
    done
    # The worker's own last word, or the second launcher's confirmation after it.
    message="$(field "$MOSS_STATUS" message)"
    [[ $message == "MOSS SoundEffect ist installiert und einsatzbereit." || $message == "MOSS SoundEffect ist eingerichtet und einsatzbereit." ]]
    message="$(field "$VOCAL_STATUS" message)"
    [[ $message == "KI-Vocal-FX (Demucs / FFmpeg) ist einsatzbereit." || $message == "KI-Vocal-FX / Demucs ist eingerichtet und einsatzbereit." ]]
    # Each launcher reports a start, a running installation or a finished one, never a failure.
    run ! grep -E 'konnte|vorzeitig|FEHLER|Sperre ist belegt' "$WORK"/out-*
  done
}

@test "an installer that fails or leaves no marker is recorded with the end of its log" {
  # mode, component, state/phase, message, start of the error
  cases=(
    "fail|install_sfx|failed/failed|MOSS-Einrichtung fehlgeschlagen.|Exitcode 3. "
    "fail|install_vocal_fx|failed/failed|KI-Vocal-FX-Einrichtung fehlgeschlagen.|Exitcode 3. "
    "no-marker|install_sfx|failed/validation|MOSS-Installer endete ohne Ready-Marker.|Exitcode 0, aber .zivurerored-ready-v3 fehlt. "
    "no-marker|install_vocal_fx|failed/validation|Vocal-FX-Installer endete ohne Ready-Marker.|Exitcode 0, aber .zivurerored-vocal-fx-ready-v6 fehlt. "
  )
  for case in "${cases[@]}"; do
    IFS='|' read -r mode component expected message error_start <<<"$case"
    rm -rf "$H" "$WORK/logs" "$WORK/status-calls"
    set_mode install_sfx "$mode"
    set_mode install_vocal_fx "$mode"
    run -0 launch
    if [[ $component == install_sfx ]]; then doc="$MOSS_STATUS" lock="$MOSS_LOCK"; else doc="$VOCAL_STATUS" lock="$VOCAL_LOCK"; fi
    wait_for_state "$doc" failed
    wait_for_gone "$lock"
    [ "$(field "$doc" phase)" = "${expected#*/}" ]
    [ "$(field "$doc" message)" = "$message" ]
    error="$(field "$doc" error)"
    [[ $error == "$error_start"* ]]
    if [[ $mode == fail ]]; then
      # The last 12 lines without carriage returns, cut to their last 2600 bytes.
      excerpt="${error#"$error_start"}"
      [[ $excerpt == *"line 30 ääää"* ]]
      [[ $excerpt == *"line 23 ääää"* ]]
      [[ $excerpt != *"line 22 "* ]]
      [[ $excerpt != *$'\r'* ]]
      # 2600 bytes less the final line end; a split umlaut at the start may have become U+FFFD.
      bytes="$(printf '%s' "$excerpt" | wc -c)"
      ((bytes >= 2597 && bytes <= 2601))
    else
      # Only the last 12 lines.
      [ "${error#"$error_start"}" = "$(printf 'pip line %02d\n' $(seq 9 20))" ]
    fi
  done
}

@test "a worker that dies at once or never takes its lock: worker_start, and the other component still starts" {
  for kind in missing hanging; do
    rm -rf "$H" "$WORK/logs" "$WORK/status-calls"
    if [[ $kind == missing ]]; then
      rm -f "$TOOLS/install_sfx_worker.sh"
    else
      # Given up after 3 s: it must not take the lock later, so it is ended as well.
      printf 'echo "$$" >%q/hanging-worker\nexec sleep 60\n' "$WORK" >"$TOOLS/install_sfx_worker.sh"
    fi
    run -0 --separate-stderr launch
    [[ ${lines[0]} =~ ^KI-Vocal-FX\ /\ Demucs$STARTED ]]
    [ "$stderr" = "MOSS SoundEffect-Worker konnte nicht gestartet werden. Details: $WORK/logs/moss-install.log" ]
    [ "${lines[1]}" = "Die Musikstudio-Startsequenz wird durch optionale Audio-Komponenten nicht blockiert." ]
    [ ! -e "$MOSS_LOCK" ]
    [ "$(field "$MOSS_STATUS" state)/$(field "$MOSS_STATUS" phase)" = "failed/worker_start" ]
    [ "$(field "$MOSS_STATUS" message)" = "MOSS SoundEffect konnte nicht gestartet werden." ]
    [ "$(field "$MOSS_STATUS" error)" = "Worker-Prozess wurde vor dem Start beendet. Details: $WORK/logs/moss-install.log" ]
    wait_for_state "$VOCAL_STATUS" ready
    if [[ $kind == missing ]]; then
      grep -q "install_sfx_worker.sh" "$WORK/logs/moss-install.log"
    else
      wait_for_process_gone "$(cat "$WORK/hanging-worker")"
    fi
  done
}

@test "the background launcher needs the MOSS installer path" {
  run -1 --separate-stderr as_tester env -i PATH=/usr/bin:/bin ZIVURERORED_SFX_HOME="$H" bash "$TOOLS/install_sfx_background.sh"
  [[ $stderr == *"Pfad zu install_sfx.sh fehlt"* ]]
  [ ! -e "$H/.venvs" ]
}

@test "workers refuse missing arguments and a missing lock" {
  args=("$WORK/lock" "$WORK/status.json" "$TOOLS/install_sfx.sh" "$BASE_PYTHON" "$WORK/install.log" "$TOOLS/write_install_status")
  messages=("Lock-Verzeichnis fehlt" "Statusdatei fehlt" "Installer fehlt" "Basis-Python fehlt" "Logdatei fehlt" "Status-Writer fehlt")
  for worker in install_sfx_worker.sh install_vocal_fx_worker.sh; do
    for count in 0 1 2 3 4 5; do
      run -1 --separate-stderr bash "$TOOLS/$worker" "${args[@]:0:count}"
      expected="${messages[count]}"
      if [[ $count == 2 ]]; then
        [[ $worker == install_sfx_worker.sh ]] && expected="MOSS-Installer fehlt" || expected="Vocal-FX-Installer fehlt"
      fi
      [[ $stderr == *": $expected" ]]
    done
    run -1 --separate-stderr bash "$TOOLS/$worker" "${args[@]}"
    [ "$stderr" = "[FEHLER] Installationssperre fehlt: $WORK/lock" ]
    [ ! -e "$WORK/calls-install_sfx" ]
    [ ! -e "$WORK/status.json" ]
  done
}
