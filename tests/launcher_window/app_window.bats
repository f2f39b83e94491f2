#!/usr/bin/env bats
# The launcher's app window handling on a virtual X display (run under xvfb-run): Debian's
# chromium in app mode stands in for Edge (an msedge.exe script under LOCALAPPDATA, where the
# launcher looks), the launcher's own start page server serves the page, and the stand-in
# powershell.exe ends the profile's processes. launcher_window_steps is the launcher's own code on
# the platform for other systems.

# PIDS is filled by each test and read by its teardown, which bats runs in the same shell.
# shellcheck disable=SC2030,SC2031

bats_require_minimum_version 1.5.0

setup() {
  [[ -n ${DISPLAY:-} ]] || skip "needs an X display (xvfb-run)"
  [[ -x ${ZIVUR_WINDOW_STEPS:-} && -x ${ZIVUR_START_PAGE_SERVER:-} ]] || skip "the test programs are not built"
  REPO_ROOT="$(cd "$BATS_TEST_DIRNAME/../.." && pwd)"
  FIXTURE="$(mktemp -d)"
  PIDS=()
  ROOT="$FIXTURE/Programme/zivurerored"
  PROFILE="$ROOT/browser-profile/zivurerored-app"
  mkdir -p "$ROOT/logs" "$FIXTURE/local/Microsoft/Edge/Application"
  cat >"$FIXTURE/local/Microsoft/Edge/Application/msedge.exe" <<SCRIPT
#!/bin/sh
exec /usr/lib/chromium/chromium --no-sandbox --disable-gpu --disable-dev-shm-usage --password-store=basic "\$@" \
  2>>"$FIXTURE/edge.log"
SCRIPT
  chmod +x "$FIXTURE/local/Microsoft/Edge/Application/msedge.exe"
  export LOCALAPPDATA="$FIXTURE/local"
  unset ProgramFiles 'ProgramFiles(x86)' SystemRoot 2>/dev/null || true

  # The start page, asking a studio port on which nothing listens.
  exec 8> >("$ZIVUR_START_PAGE_SERVER" 9 /dev/null >"$FIXTURE/page.out")
  for _ in $(seq 50); do
    PAGE="$(head -n1 "$FIXTURE/page.out" 2>/dev/null)"
    [[ $PAGE == http://* ]] && break
    sleep 0.1
  done
  [[ $PAGE == http://* ]]
}

teardown() {
  [[ -n ${FIXTURE:-} ]] || return 0
  exec 9>&- || true
  exec 8>&- || true
  local pid
  for pid in "${PIDS[@]}"; do
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  done
  sleep 0.3
  rm -rf "$FIXTURE"
}

answer() {
  for _ in $(seq $(($2 * 10))); do
    grep -q -- "$1" "$FIXTURE/steps.out" && return 0
    sleep 0.1
  done
  echo "no answer matching '$1'; the steps said:" >&2
  cat "$FIXTURE/steps.out" >&2
  return 1
}

# The ids of running processes whose command line contains $1.
processes_naming() {
  # The text comes from a file, so that grep does not find its own command line.
  grep -l -a -F -f <(printf '%s\n' "$1") /proc/[0-9]*/cmdline 2>/dev/null | sed 's#^/proc/\([0-9]*\)/cmdline$#\1#'
  return 0
}

@test "chromium in app mode is the studio window, and closing it ends its profile's processes only" {
  # A second browser on another profile with a window that is no studio window.
  setsid /usr/lib/chromium/chromium --no-sandbox --disable-gpu --disable-dev-shm-usage --password-store=basic \
    --user-data-dir="$FIXTURE/other-profile" --no-first-run \
    "--app=data:text/html,<title>Andere Seite</title>" >/dev/null 2>&1 &
  OTHER=$!
  PIDS+=("$OTHER")

  mkfifo "$FIXTURE/commands"
  setsid "$ZIVUR_WINDOW_STEPS" --system-folder "$REPO_ROOT/tests/standin_windows/System32" --root "$ROOT" \
    --page "$PAGE" <"$FIXTURE/commands" >"$FIXTURE/steps.out" 2>&1 &
  PIDS+=("$!")
  exec 9>"$FIXTURE/commands"
  answer "^edge $FIXTURE/local/Microsoft/Edge/Application/msedge.exe$" 5
  answer "^window " 60
  grep -qx "window ok" "$FIXTURE/steps.out" || { cat "$FIXTURE/steps.out" "$FIXTURE/edge.log" >&2; false; }
  grep -q "Sichtbares ZivurErored-Edge-App-Fenster wurde bestaetigt." "$ROOT/logs/launcher-exe.log"
  [[ -n "$(processes_naming "$PROFILE")" ]]

  echo close >&9
  answer "^closed " 10
  grep -qx "closed 1" "$FIXTURE/steps.out"
  echo watch >&9
  answer "^watcher " 70
  grep -qx "watcher ended" "$FIXTURE/steps.out" || { cat "$FIXTURE/steps.out" "$ROOT/logs/launcher-exe.log" >&2; false; }

  log="$(cat "$ROOT/logs/launcher-exe.log")"
  [[ $log == *"Das dedizierte ZivurErored-Fenster ist geschlossen; starte die kontrollierte Prozessbeendigung."* ]]
  [[ $log == *"Edge-Profil-Beendigung: ZIVURERORED_EDGE_PROFILE_CLOSED"* ]] || { echo "$log" >&2; false; }
  run processes_naming "$PROFILE"
  [[ -z $output ]] || { ps -o pid,args -p "${output//$'\n'/,}" >&2; false; }
  kill -0 "$OTHER"
  [[ -n "$(processes_naming "$FIXTURE/other-profile")" ]]
}
