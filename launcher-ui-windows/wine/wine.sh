#!/usr/bin/env bash
# Runs the launcher's Windows programs under wine for the tests, in a wine prefix inside the build
# folder (never the user's ~/.wine):
#   wine.sh prefix <prefix>                 creates the prefix unless it exists (about 700 MB)
#   wine.sh display <prefix> <command> [arg] runs a command (a test) on a virtual X display of its own
#                                           (xvfb-run) with a fresh wineserver, which is stopped at the
#                                           end; passes on the command's exit code
#   wine.sh run <prefix> <program> [arg]    runs a Windows program and passes on its exit code
#   wine.sh stop <prefix>                   stops the prefix's wineserver and waits until it has ended
set -euo pipefail
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver

command="${1:?usage: wine.sh prefix|display|run|stop <prefix> [program args...]}"
export WINEPREFIX
WINEPREFIX="$(realpath -m "${2:?usage: wine.sh prefix|display|run|stop <prefix> [program args...]}")"
export WINEDEBUG=-all
# Without these overrides wine offers to download Mono and Gecko, and winemenubuilder would turn
# the Start-menu shortcuts of the tests into menu entries of this machine.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# File names and arguments cross between Linux and Windows as UTF-8 whatever the caller's locale.
export LC_ALL=C.UTF-8
# Windows appear only on the virtual display of `wine.sh display`, never on the developer's desktop;
# outside of it a program runs without any display.
unset WAYLAND_DISPLAY
if [ "$command" = in-display ]; then
  export ZIVUR_WINE_DISPLAY="${DISPLAY:?xvfb-run did not set DISPLAY}"
fi
if [ -n "${ZIVUR_WINE_DISPLAY:-}" ]; then
  export DISPLAY="$ZIVUR_WINE_DISPLAY"
else
  unset DISPLAY
fi

stop_wineserver() {
  "$WINESERVER" -k 2>/dev/null || true
  "$WINESERVER" -w 2>/dev/null || true
}

case "$command" in
  prefix)
    [ -x "$WINE" ] || { echo "[FEHLER] $WINE fehlt; bitte das Debian-Paket wine64 installieren." >&2; exit 1; }
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      mkdir -p "$WINEPREFIX"
      # wineboot reports a missing 32-bit rundll32 on a 64-bit-only wine; the prefix is fine.
      "$WINE" wineboot --init >/dev/null 2>&1 || true
      # The registry reaches the disk when the wineserver ends; wait for that.
      "$WINESERVER" -w
      [ -f "$WINEPREFIX/system.reg" ] || { echo "[FEHLER] wine-Prefix $WINEPREFIX konnte nicht angelegt werden." >&2; exit 1; }
    fi
    ;;
  display)
    shift 2
    command -v xvfb-run >/dev/null || { echo "[FEHLER] xvfb-run fehlt; bitte die Debian-Pakete xvfb und xauth installieren." >&2; exit 1; }
    # A wineserver that is still running keeps the desktop of its first program, which belongs to
    # another display or to none.
    stop_wineserver
    exec xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24 -nolisten tcp" \
      "${BASH_SOURCE[0]}" in-display "$WINEPREFIX" "$@"
    ;;
  in-display)
    # The second half of `display`, started by xvfb-run on its display.
    shift 2
    status=0
    "$@" || status=$?
    # Every program of the prefix ends before xvfb-run takes its display away.
    stop_wineserver
    exit "$status"
    ;;
  run)
    shift 2
    exec "$WINE" "$@"
    ;;
  stop)
    stop_wineserver
    ;;
  *)
    echo "usage: wine.sh prefix|display|run|stop <prefix> [program args...]" >&2
    exit 64
    ;;
esac
