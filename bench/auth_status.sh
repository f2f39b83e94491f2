#!/usr/bin/env bash
# Requests per second and latency of GET /api/auth/status on the real studio server (from the
# product tree, with an empty library) next to a bare httplib server answering the same path, both
# under the same keep-alive load from wrk on loopback; plus the studio server's idle memory.
# Usage: bench/auth_status.sh [seconds per run, default 5]
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
duration="${1:-5}"
product="$repo/build/product"
floor_binary="$repo/build/dev/bench/bench_floor_server"
for needed in "$product/app/main" "$floor_binary"; do
  [ -x "$needed" ] || { echo "[FEHLER] $needed fehlt; bitte zuerst 'make build' ausfuehren." >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "[FEHLER] wrk fehlt (apt-get install wrk)." >&2; exit 1; }

scratch="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# Starts a server that prints its address, waits for that line and leaves it in $url.
url=""
start() {
  local name="$1"; shift
  "$@" > "$scratch/$name.out" 2> "$scratch/$name.err" &
  pids+=("$!")
  for _ in $(seq 200); do
    url="$(grep -o 'http://127.0.0.1:[0-9]*/' "$scratch/$name.out" | head -1 || true)"
    [ -n "$url" ] && return 0
    sleep 0.05
  done
  echo "[FEHLER] $name startete nicht: $(cat "$scratch/$name.err")" >&2
  exit 1
}

ZIVURERORED_PROJECT_ROOT="$product" ZIVURERORED_DATA_DIR="$scratch/data" ZIVURERORED_LOG_DIR="$scratch/logs" \
  start studio "$product/app/main" app.main:app --host 127.0.0.1 --port 0 --workers 1
studio_url="$url"
studio_pid="${pids[0]}"
start floor "$floor_binary" 0
floor_url="$url"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
idle_rss="$(rss_kib "$studio_pid")"

# One wrk run; prints "<requests per second> <mean latency in microseconds>".
measure() {
  wrk -t2 -c16 -d"${duration}s" --latency -H "Host: 127.0.0.1" "$1api/auth/status" > "$scratch/wrk.txt"
  awk '
    function micros(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /s$/) return v * 1000000; return v }
    /Requests\/sec:/ { rps = $2 }
    $1 == "Latency" && NF >= 4 { lat = micros($2) }
    $1 == "Non-2xx" { bad = $NF }
    END { if (bad > 0) { print "non-2xx answers: " bad > "/dev/stderr"; exit 1 } printf "%.0f %.0f\n", rps, lat }
  ' "$scratch/wrk.txt"
}

measure "$studio_url" > /dev/null  # warm-up
read -r studio_rps studio_lat < <(measure "$studio_url")
read -r floor_rps floor_lat < <(measure "$floor_url")
busy_rss="$(rss_kib "$studio_pid")"

printf 'GET /api/auth/status, keep-alive, wrk -t2 -c16, %ss per run\n' "$duration"
printf '  studio server : %8s req/s  mean latency %6s us\n' "$studio_rps" "$studio_lat"
printf '  httplib floor : %8s req/s  mean latency %6s us\n' "$floor_rps" "$floor_lat"
awk -v s="$studio_rps" -v f="$floor_rps" 'BEGIN { printf "  throughput ratio studio/floor: %.2f\n", s / f }'
printf '  studio server resident memory: idle %s KiB, after load %s KiB\n' "$idle_rss" "$busy_rss"
