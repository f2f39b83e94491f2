#!/usr/bin/env bash
# Starts the studio server from the assembled product tree for local development. Library data and
# logs go to the git-ignored folders data/ and logs/ of the repository, not to the service user's
# home that the real installation uses.
#
# When nothing answers on the engine address 127.0.0.1:8001, the local stand-in engine
# (tests/standin_engine) is started there first: it answers like the music engine and returns FFmpeg
# tones, no real music. Likewise, when nothing answers on ComfyUI's address 127.0.0.1:8188, the
# stand-in ComfyUI (tests/standin_comfyui) is started there, so that album covers can be tried with
# its demo workflow (tests/standin_comfyui/demo-workflow.json). Both are stopped when the studio ends.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
product="$repo/build/product"
[ -x "$product/app/main" ] || { echo "[FEHLER] $product/app/main fehlt; bitte 'make run' verwenden." >&2; exit 1; }

export ZIVURERORED_DATA_DIR="${ZIVURERORED_DATA_DIR:-$repo/data}"
export ZIVURERORED_LOG_DIR="${ZIVURERORED_LOG_DIR:-$repo/logs}"
mkdir -p "$ZIVURERORED_DATA_DIR" "$ZIVURERORED_LOG_DIR"

engine_url="http://127.0.0.1:8001"
standin_pid=""
comfyui_pid=""

# Runs from the EXIT trap, which shellcheck does not follow.
# shellcheck disable=SC2317
stop_standins() {
  local pid
  for pid in $standin_pid $comfyui_pid; do
    { kill "$pid" && wait "$pid"; } 2>/dev/null || true
  done
}
trap stop_standins EXIT

# Any HTTP answer counts, a 401 of an engine that expects a token as well.
engine_answers() {
  local code
  code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$engine_url/health" 2>/dev/null)" || true
  [ -n "$code" ] && [ "$code" != 000 ]
}

start_standin() {
  local dir="$repo/data/standin-engine" log="$ZIVURERORED_LOG_DIR/standin-engine.log" token
  command -v python3 >/dev/null 2>&1 || { echo "[FEHLER] python3 fehlt; es wird für den lokalen Ersatz-Server von ACE-Step gebraucht." >&2; exit 1; }
  # The studio sends the trimmed token; the stand-in then expects the same one.
  token="${ACESTEP_API_TOKEN:-}"
  token="${token#"${token%%[![:space:]]*}"}"
  token="${token%"${token##*[![:space:]]}"}"
  local args=(--host 127.0.0.1 --port 8001 --work-dir "$dir/audio")
  [ -z "$token" ] || args+=(--token "$token")
  # Tones of an earlier run are never asked for again.
  rm -rf "$dir/audio"
  mkdir -p "$dir"
  python3 "$repo/tests/standin_engine/standin_engine.py" "${args[@]}" >>"$log" 2>&1 &
  standin_pid=$!
  for _ in $(seq 150); do
    engine_answers && break
    kill -0 "$standin_pid" 2>/dev/null || break
    sleep 0.1
  done
  engine_answers || { echo "[FEHLER] Der lokale Ersatz-Server für ACE-Step ist nicht gestartet; siehe $log." >&2; exit 1; }
  echo "Kein ACE-Step auf 127.0.0.1:8001 gefunden – der lokale Ersatz-Server (Stand-in, keine echte Musik-KI) wird verwendet."
}

comfyui_answers() {
  curl -sf -o /dev/null --max-time 2 "http://127.0.0.1:8188/system_stats" 2>/dev/null
}

start_comfyui_standin() {
  local log="$ZIVURERORED_LOG_DIR/standin-comfyui.log"
  python3 "$repo/tests/standin_comfyui/standin_comfyui.py" --host 127.0.0.1 --port 8188 >>"$log" 2>&1 &
  comfyui_pid=$!
  for _ in $(seq 100); do
    comfyui_answers && break
    kill -0 "$comfyui_pid" 2>/dev/null || break
    sleep 0.1
  done
  if comfyui_answers; then
    echo "Kein ComfyUI auf 127.0.0.1:8188 gefunden – der lokale Ersatz-Server (Stand-in, kein echtes Flux.2) wird verwendet; Demo-Workflow: tests/standin_comfyui/demo-workflow.json."
  else
    echo "Hinweis: Der lokale Ersatz-Server für ComfyUI ist nicht gestartet; siehe $log. Albumcover sind ohne ComfyUI nicht möglich."
    comfyui_pid=""
  fi
}

configured_url="${ACESTEP_API_URL:-$engine_url}"
while [ "${configured_url%/}" != "$configured_url" ]; do configured_url="${configured_url%/}"; done
if [ "$configured_url" != "$engine_url" ]; then
  echo "ACE-Step wird unter $configured_url erwartet (ACESTEP_API_URL); kein lokaler Ersatz-Server."
elif engine_answers; then
  echo "ACE-Step antwortet auf 127.0.0.1:8001 und wird verwendet."
else
  start_standin
fi

if comfyui_answers; then
  echo "ComfyUI antwortet auf 127.0.0.1:8188 und wird für Albumcover verwendet."
elif command -v python3 >/dev/null 2>&1; then
  start_comfyui_standin
fi

echo "ZivurErored-Studio: http://127.0.0.1:8787/  (Daten: $ZIVURERORED_DATA_DIR, Beenden mit Strg+C)"
cd "$product"
[ -n "$standin_pid$comfyui_pid" ] || exec "$product/app/main" app.main:app --host 127.0.0.1 --port 8787 --workers 1

# With a stand-in running the script stays, so that its exit trap can stop it. Ctrl+C and SIGTERM
# reach the studio as SIGTERM; wait then returns early and is repeated until the studio has ended.
"$product/app/main" app.main:app --host 127.0.0.1 --port 8787 --workers 1 &
studio_pid=$!
trap 'kill -TERM "$studio_pid" 2>/dev/null || true' INT TERM
status=0
wait "$studio_pid" || status=$?
while [ "$status" -gt 128 ] && kill -0 "$studio_pid" 2>/dev/null; do
  status=0
  wait "$studio_pid" || status=$?
done
exit "$status"
