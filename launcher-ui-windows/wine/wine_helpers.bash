# Helpers of the suites that run the launcher's Windows programs under wine (`load wine_helpers`).
# They expect ZIVUR_WINE_SH, WINEPREFIX, ZIVUR_WITH_ENV_EXE and ZIVUR_ANSWER_BOX_EXE from CTest, and
# from the suite: work (the test's folder, with work/temp), program_seconds and extra_env (further
# NAME=VALUE settings for the program's environment, an array; may be empty).
# shellcheck shell=bash disable=SC2154,SC2034 # the suites set those inputs and read status and output

# The Windows form of a Linux path on wine's Z: drive.
winpath() {
  local path="Z:$1"
  printf '%s' "${path//\//\\}"
}

# launch <LOCALAPPDATA folder> <program> [argument...]: starts a Windows program with the test's
# LOCALAPPDATA, TMP and TEMP (wine would set its own) and records its output and exit code in
# output and status. A program that does not end in time is stopped after the windows it keeps
# open have been listed.
launch() {
  local appdata="$1" program="$2"
  shift 2
  "$ZIVUR_WINE_SH" run "$WINEPREFIX" "$ZIVUR_WITH_ENV_EXE" \
    "LOCALAPPDATA=$(winpath "$appdata")" "TMP=$(winpath "$work/temp")" "TEMP=$(winpath "$work/temp")" \
    "${extra_env[@]}" -- "$(winpath "$program")" "$@" >"$work/output" 2>&1 &
  local pid=$!
  if ! timeout "$program_seconds" tail --pid="$pid" -s 0.1 -f /dev/null; then
    echo "$program did not end within $program_seconds s; open windows:"
    "$ZIVUR_WINE_SH" run "$WINEPREFIX" "$ZIVUR_ANSWER_BOX_EXE" --list
    kill "$pid"
  fi
  status=0
  wait "$pid" || status=$?
  # Saving a shortcut makes wine read the volume of Z:, which it cannot on this machine and says
  # so on its own standard error; that line is wine's, not the program's.
  output="$(grep -vF 'wine: Read access denied for device L"\\??\\Z:\\", FS volume label' "$work/output" || true)"
}
