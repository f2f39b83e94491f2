#!/usr/bin/env bash
# Starts the studio server from the assembled product tree for local development. Library data and
# logs go to the git-ignored folders data/ and logs/ of the repository, not to the service user's
# home that the real installation uses.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
product="$repo/build/product"
[ -x "$product/app/main" ] || { echo "[FEHLER] $product/app/main fehlt; bitte 'make run' verwenden." >&2; exit 1; }

export ZIVURERORED_DATA_DIR="${ZIVURERORED_DATA_DIR:-$repo/data}"
export ZIVURERORED_LOG_DIR="${ZIVURERORED_LOG_DIR:-$repo/logs}"
mkdir -p "$ZIVURERORED_DATA_DIR" "$ZIVURERORED_LOG_DIR"

echo "ZivurErored-Studio: http://127.0.0.1:8787/  (Daten: $ZIVURERORED_DATA_DIR, Beenden mit Strg+C)"
cd "$product"
exec "$product/app/main" app.main:app --host 127.0.0.1 --port 8787 --workers 1
