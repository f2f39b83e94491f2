#!/usr/bin/env bash
# Runs the launcher's Windows programs under wine for the tests, in a wine prefix inside the build
# folder (never the user's ~/.wine):
#   wine.sh prefix <prefix>               creates the prefix unless it exists (about 700 MB)
#   wine.sh run <prefix> <program> [arg]  runs a Windows program and passes on its exit code
#   wine.sh stop <prefix>                 stops the prefix's wineserver
set -euo pipefail
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver

command="${1:?usage: wine.sh prefix|run|stop <prefix> [program args...]}"
export WINEPREFIX
WINEPREFIX="$(realpath -m "${2:?usage: wine.sh prefix|run|stop <prefix> [program args...]}")"
export WINEDEBUG=-all
# Without these overrides wine offers to download Mono and Gecko.
export WINEDLLOVERRIDES="mscoree,mshtml="
# File names and arguments cross between Linux and Windows as UTF-8 whatever the caller's locale.
export LC_ALL=C.UTF-8
# No window may appear (and none is needed): the tests answer message boxes through a setting.
unset DISPLAY WAYLAND_DISPLAY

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
  run)
    shift 2
    exec "$WINE" "$@"
    ;;
  stop)
    "$WINESERVER" -k 2>/dev/null || true
    ;;
  *)
    echo "usage: wine.sh prefix|run|stop <prefix> [program args...]" >&2
    exit 64
    ;;
esac
