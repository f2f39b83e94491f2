#!/usr/bin/env bats
# The real zivurerored.exe under wine runs a whole session against small stand-ins placed where it
# looks for the Windows programs: wsl.exe and WindowsPowerShell\v1.0\powershell.exe in the
# prefix's System32 (wine keeps SystemRoot its own, so they go there for the test and wine's own
# powershell.exe is put back afterwards) and msedge.exe under LOCALAPPDATA\Microsoft\Edge\Application. The stand-in services answer the
# readiness query on 8787, the stand-in Edge shows a window titled from the start page and closes
# it after a few seconds; the launcher must then stop the services, see the ports closed and exit 0.
#
# Environment (set by CTest): ZIVUR_WINE_SH, WINEPREFIX, ZIVUR_LAUNCHER_EXE, ZIVUR_WITH_ENV_EXE,
# ZIVUR_STANDIN_WSL, ZIVUR_STANDIN_POWERSHELL, ZIVUR_STANDIN_MSEDGE.

load wine_helpers

setup() {
  local port
  for port in 8787 8001; do
    if [[ -n "$(ss -H -ltn "sport = :$port")" ]]; then
      skip "port $port is taken by another program; this test needs it free"
    fi
  done
  work="$BATS_TEST_TMPDIR"
  system32="$WINEPREFIX/drive_c/windows/system32"
  powershell="$system32/WindowsPowerShell/v1.0/powershell.exe"
  mkdir -p "$work/local/Microsoft/Edge/Application" "$work/temp" "$(dirname "$powershell")"
  [ ! -e "$system32/wsl.exe" ] || skip "the wine prefix has a wsl.exe of its own"
  [ ! -e "$powershell" ] || mv "$powershell" "$work/wine-powershell.exe"
  cp "$ZIVUR_STANDIN_WSL" "$system32/wsl.exe"
  cp "$ZIVUR_STANDIN_POWERSHELL" "$powershell"
  cp "$ZIVUR_STANDIN_MSEDGE" "$work/local/Microsoft/Edge/Application/msedge.exe"
  cp "$ZIVUR_LAUNCHER_EXE" "$work/zivurerored.exe"
  root="$work/local/zivurerored"
  log="$root/logs/launcher-exe.log"
}

teardown() {
  [ -n "${BATS_TEST_COMPLETED:-}" ] || "$ZIVUR_WINE_SH" stop "$WINEPREFIX"
  [ -n "${system32:-}" ] || return 0
  rm -f "$system32/wsl.exe" "$powershell"
  [ ! -e "$work/wine-powershell.exe" ] || mv "$work/wine-powershell.exe" "$powershell"
}

# Asserts that the launcher log holds these texts, each in a later line than the one before.
logged_in_order() {
  local line=0 text found
  for text in "$@"; do
    found="$(tail -n "+$((line + 1))" "$log" | grep -naF -m1 -- "$text" | cut -d: -f1)"
    [[ -n $found ]] || { echo "missing or out of order: $text"; cat "$log"; return 1; }
    line=$((line + found))
  done
}

@test "a double-click runs the whole session: start, readiness, window closed, stop, ports closed, exit 0" {
  "$ZIVUR_WINE_SH" run "$WINEPREFIX" "$ZIVUR_WITH_ENV_EXE" \
    "LOCALAPPDATA=$(winpath "$work/local")" \
    "TMP=$(winpath "$work/temp")" "TEMP=$(winpath "$work/temp")" -- "$(winpath "$work/zivurerored.exe")" \
    >"$work/output" 2>&1 &
  local pid=$! status=0
  if ! timeout 120 tail --pid="$pid" -s 0.2 -f /dev/null; then
    echo "the launcher did not end within 120 s"
    cat "$log"
    kill "$pid"
    return 1
  fi
  wait "$pid" || status=$?
  cat "$work/output"
  [ "$status" -eq 0 ]
  logged_in_order \
    "Windows-Dienststart verborgen ausgefuehrt: " \
    "Lokale Startseite geoeffnet; sie wartet auf die echte Bereitschaft von Datenbank und ACE-Step." \
    "Sichtbares ZivurErored-Edge-App-Fenster wurde bestaetigt." \
    "Startfreigabe erteilt: ZivurErored " \
    "ZivurErored, Bibliothek und ACE-Step sind per Windows-Loopback bereit; Startseite leitet zum Studio weiter." \
    "Das dedizierte ZivurErored-Fenster ist geschlossen; starte die kontrollierte Prozessbeendigung." \
    "Sichtbares ZivurErored-App-Fenster geschlossen; WSL-Beendigung angefordert." \
    "Dienste der Testumgebung gestoppt." \
    "WSL-Stoppskript und Windows-Loopback-Pruefung bestaetigen: Ports 8787/8001" \
    "ZivurErored-Webserver-Port 8787 ist geschlossen." \
    "PowerShell-Startprozess nach App-Schliessung ordnungsgemaess beendet."
  # The stand-in services' own lines reach the log through the launcher's copy of their output.
  grep -qaF "Dienste der Testumgebung laufen auf 8787 und 8001." "$log"
  [ -f "$root/logs/app-window-closed.flag" ]
  [ -z "$(ss -H -ltn 'sport = :8787')" ]
  [ -z "$(ss -H -ltn 'sport = :8001')" ]
}
