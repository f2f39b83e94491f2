#!/usr/bin/env bash
# Requests per second and latency of GET /api/auth/status, signed in, on the real studio server
# (from the product tree, with one profile) next to a bare httplib server answering the same path,
# both under the same keep-alive load from wrk on loopback; plus the studio server's memory.
# Signed in, every request opens two library connections (the profile filter's and the route's).
# Usage: bench/auth_status.sh [seconds per run, default 5]
set -euo pipefail
# shellcheck source=bench/studio_bench.sh
source "$(dirname "${BASH_SOURCE[0]}")/studio_bench.sh"
duration="${1:-5}"
floor_binary="$repo/build/dev/bench/bench_floor_server"
[ -x "$floor_binary" ] || fail "$floor_binary fehlt; bitte zuerst 'make build' ausfuehren."
require_tools wrk curl

start_studio
sign_in
idle_rss="$(rss_kib "$studio_pid")"
start floor "grep -q 'http://127.0.0.1:[0-9]*/' '$scratch/floor.out'" -- "$floor_binary" 0
floor_url="$(grep -o 'http://127.0.0.1:[0-9]*/' "$scratch/floor.out" | head -1)"

load=(-t2 -c16 -d"${duration}s")
measure "${studio_url}api/auth/status" "${load[@]}" -H "Cookie: $session_cookie" > /dev/null  # warm-up
read -r studio_rps studio_lat < <(measure "${studio_url}api/auth/status" "${load[@]}" -H "Cookie: $session_cookie")
read -r floor_rps floor_lat < <(measure "${floor_url}api/auth/status" "${load[@]}")
busy_rss="$(rss_kib "$studio_pid")"
curl -sS -H "Cookie: $session_cookie" "${studio_url}api/auth/status" | grep -q '"authenticated":true' ||
  fail "Die Anfragen liefen nicht angemeldet."

printf 'GET /api/auth/status signed in, keep-alive, wrk -t2 -c16, %ss per run\n' "$duration"
printf '  studio server : %8s req/s  mean latency %6s us\n' "$studio_rps" "$studio_lat"
printf '  httplib floor : %8s req/s  mean latency %6s us\n' "$floor_rps" "$floor_lat"
awk -v s="$studio_rps" -v f="$floor_rps" 'BEGIN { printf "  throughput ratio studio/floor: %.2f (goal >= 0.3)\n", s / f }'
printf '  studio server resident memory: idle %s KiB, after load %s KiB\n' "$idle_rss" "$busy_rss"
