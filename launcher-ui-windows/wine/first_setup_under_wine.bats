#!/usr/bin/env bats
# The real zivurerored.exe under wine on a machine without the distribution, when the user agrees
# to the first setup, and the diagnosis wrapper. The suite runs on a virtual X display (`wine.sh
# display`); the launcher's message boxes appear there and are read and answered by
# answer_message_box, as a user would.
# (Declining the setup is part of launcher_under_wine.bats.)
#
# Environment (set by CTest): ZIVUR_WINE_SH, WINEPREFIX, ZIVUR_LAUNCHER_EXE, ZIVUR_WITH_ENV_EXE,
# ZIVUR_ANSWER_BOX_EXE, ZIVUR_STANDIN_SETUP_POWERSHELL, ZIVUR_VERSION.

# Longest time one start may take: seven distribution queries with their pauses (10.5 s), the
# setup and seven more queries, in wine.
# shellcheck disable=SC2034 # program_seconds and extra_env are read by wine_helpers.bash
program_seconds=90

load wine_helpers

setup() {
  work="$BATS_TEST_TMPDIR"
  mkdir -p "$work/local" "$work/temp"
  download="$work/zivurerored.exe"
  cp "$ZIVUR_LAUNCHER_EXE" "$download"
  root="$work/local/zivurerored"
  extra_env=()
  system_powershell="$WINEPREFIX/drive_c/windows/system32/WindowsPowerShell/v1.0/powershell.exe"
  saved_powershell="$work/wine-powershell.exe"
  [ ! -e "$WINEPREFIX/drive_c/windows/system32/wsl.exe" ] || skip "the wine prefix has a wsl.exe of its own"
  # wine's own powershell.exe makes room for the stand-in until the test ends.
  mkdir -p "$(dirname "$system_powershell")"
  [ ! -e "$system_powershell" ] || mv "$system_powershell" "$saved_powershell"
  cp "$ZIVUR_STANDIN_SETUP_POWERSHELL" "$system_powershell"
}

teardown() {
  [ -n "${BATS_TEST_COMPLETED:-}" ] || "$ZIVUR_WINE_SH" stop "$WINEPREFIX"
  rm -f "$system_powershell"
  [ ! -e "$saved_powershell" ] || mv "$saved_powershell" "$system_powershell"
}

# answer_box <file> <title> <button>: answers (in the background) the message box captioned
# <title> with <button> (6 Yes, 7 No), writing what it read into <file>; sets answerer to its pid.
answer_box() {
  "$ZIVUR_WINE_SH" run "$WINEPREFIX" "$ZIVUR_ANSWER_BOX_EXE" "$2" "$3" "$program_seconds" >"$1" 2>&1 &
  answerer=$!
}

# wine's own cmd.exe runs the real INSTALL_ZIVURERORED.cmd of the unpacked tree, hidden, and the
# stand-in PowerShell ends with the code chosen in ZIVUR_STANDIN_SETUP_EXIT. The prefix has no
# wsl.exe, so the distribution is still missing after a successful setup: either way a failure box
# follows, answered with Nein (do not open the log folder).
@test "answering Ja runs the real setup wrapper hidden and reports a failed or incomplete setup" {
  local setup_log="$root/logs/setup-cmd.log" wrapper_result box_text code i
  local -a expected_tail setup_lines log_lines
  for code in 3 0; do
    echo "setup exit code $code"
    rm -f "$setup_log"
    if [ "$code" -eq 0 ]; then
      wrapper_result="INSTALLATION ERFOLGREICH ABGESCHLOSSEN."
      box_text="ZivurErored-Installation unvollstaendig"
      expected_tail=("Windows-Installer wurde erfolgreich beendet.")
      for i in 1 2 3 4 5 6 7; do
        expected_tail+=("WSL-Distro-Abfrage $i/7 fehlgeschlagen (moeglicher WSL-Kaltstart): *")
      done
      expected_tail+=("ZivurErored-Installation unvollstaendig: Die WSL-Umgebung wurde nach der Installation nicht gefunden. Bitte pruefe die Installationsprotokolle.")
    else
      wrapper_result="INSTALLATION FEHLGESCHLAGEN. Exitcode: $code"
      box_text="ZivurErored konnte nicht eingerichtet werden"
      # wine's cmd.exe ends "/C call" of a batch file that exits non-zero with 1, where Windows
      # passes the batch file's code on; the wrapper's own line shows the code it received.
      expected_tail=("Ersteinrichtung fehlgeschlagen: exit status [$code""1]"
        "ZivurErored konnte nicht eingerichtet werden: Windows-Installer wurde nicht erfolgreich abgeschlossen: exit status [$code""1]")
    fi
    answer_box "$work/question-box" "ZivurErored erstmals einrichten" 6
    local question_answerer=$answerer
    answer_box "$work/failure-box" "ZivurErored" 7
    local failure_answerer=$answerer
    extra_env=("ZIVUR_STANDIN_SETUP_EXIT=$code")
    launch "$work/local" "$download"
    local question_status=0 failure_status=0
    wait "$question_answerer" || question_status=$?
    wait "$failure_answerer" || failure_status=$?
    echo "question box (answerer exit code $question_status):"
    cat "$work/question-box"
    echo "failure box (answerer exit code $failure_status):"
    cat "$work/failure-box"
    echo "setup log:"
    cat "$setup_log"
    [ "$status" -eq 0 ]
    [ "$question_status" -eq 0 ]
    [ "$(head -n 1 "$work/question-box" | tr -d '\r')" = "buttons: 6 7" ]
    [ "$failure_status" -eq 0 ]
    [ "$(sed -n 2p "$work/failure-box" | tr -d '\r')" = "$box_text" ]

    # What wine's cmd.exe printed while running the real wrapper, and what the wrapper ran.
    mapfile -t setup_lines < <(tr -d '\r' < "$setup_log")
    printf '%s\n' "${setup_lines[@]}" | grep -qxF "      ZivurErored $ZIVUR_VERSION - ONE CLICK INSTALLER"
    printf '%s\n' "${setup_lines[@]}" | grep -qxF "Die Windows-Einrichtung wird durch PowerShell gesteuert."
    printf '%s\n' "${setup_lines[@]}" | grep -qxF \
      "powershell: [-NoLogo] [-NoProfile] [-ExecutionPolicy] [Bypass] [-File] [$(winpath "$root")\\tools\\install_windows.ps1]"
    printf '%s\n' "${setup_lines[@]}" | grep -qxF "$wrapper_result"
    if [ "$code" -ne 0 ]; then
      [ "${setup_lines[-1]}" = "Protokoll: \"$(winpath "$root")\\logs\\installer-bootstrap.log\"" ]
    fi

    mapfile -t log_lines < <(cut -d' ' -f2- "$root/logs/launcher-exe.log" | tr -d '\r')
    local start=$((${#log_lines[@]} - ${#expected_tail[@]}))
    [ "${log_lines[$((start - 1))]}" = "Ersteinrichtung aus ZivurErored.exe verborgen gestartet; Ausgabe: $(winpath "$root")\\logs\\setup-cmd.log" ]
    for i in "${!expected_tail[@]}"; do
      # shellcheck disable=SC2053
      [[ "${log_lines[$((start + i))]}" == ${expected_tail[$i]} ]] || { echo "line $((start + i)): ${log_lines[$((start + i))]}"; return 1; }
    done
  done
}

# The diagnosis wrapper changes into the project folder first, where a bare "powershell.exe" would
# be found before the system's: a program of that name placed there must never run.
@test "the diagnosis wrapper runs the system PowerShell, not one lying in the project folder" {
  local project="$work/project"
  mkdir -p "$project/tools"
  cp "$BATS_TEST_DIRNAME/../../DIAGNOSE_ZIVURERORED.cmd" "$project/"
  cp "$ZIVUR_WITH_ENV_EXE" "$project/powershell.exe"
  run "$ZIVUR_WINE_SH" run "$WINEPREFIX" cmd /C "$(winpath "$project/DIAGNOSE_ZIVURERORED.cmd")"
  echo "$output"
  printf '%s\n' "$output" | tr -d '\r' | grep -qxF \
    "powershell: [-NoLogo] [-NoProfile] [-ExecutionPolicy] [Bypass] [-File] [$(winpath "$project")\\tools\\diagnose_windows.ps1]"
  [ "$status" -eq 0 ]
}
