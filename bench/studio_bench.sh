# Shared by the wrk benchmarks (sourced, not run): a scratch folder that is removed at the end,
# servers started in the background and stopped at the end, the studio server of the product tree
# with a signed-in profile, and one wrk run reduced to its throughput.
# shellcheck shell=bash

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
product="$repo/build/product"
scratch="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() { echo "[FEHLER] $*" >&2; exit 1; }

# Fails with an install hint unless every named program is on PATH.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "$tool fehlt (als root: apt-get install -y --no-install-recommends $(package_of "$tool"))."
  done
  [ -x "$product/app/main" ] || fail "$product/app/main fehlt; bitte zuerst 'make build' ausfuehren."
}
package_of() { case "$1" in nginx) echo nginx-light ;; sqlite3) echo sqlite3 ;; *) echo "$1" ;; esac; }

# Starts a server in the background, waits until `ready` (a command) succeeds and remembers the
# process for the cleanup. Usage: start <name> <ready command> -- <command...>
start() {
  local name="$1" ready="$2"
  shift 3
  "$@" > "$scratch/$name.out" 2> "$scratch/$name.err" &
  pids+=("$!")
  local last_pid="$!"
  for _ in $(seq 200); do
    eval "$ready" && return 0
    kill -0 "$last_pid" 2>/dev/null || break
    sleep 0.05
  done
  fail "$name startete nicht: $(cat "$scratch/$name.err")"
}

# The studio server on a free port, with its data in the scratch folder; sets studio_url,
# studio_pid and db_path.
start_studio() {
  ZIVURERORED_PROJECT_ROOT="$product" ZIVURERORED_DATA_DIR="$scratch/data" ZIVURERORED_LOG_DIR="$scratch/logs" \
    start studio "grep -q 'http://127.0.0.1:[0-9]*/' '$scratch/studio.out'" -- \
    "$product/app/main" app.main:app --host 127.0.0.1 --port 0 --workers 1
  studio_url="$(grep -o 'http://127.0.0.1:[0-9]*/' "$scratch/studio.out" | head -1)"
  # shellcheck disable=SC2034  # read by the benchmarks that source this file
  studio_pid="${pids[-1]}"
  # shellcheck disable=SC2034
  db_path="$scratch/data/velmarant.sqlite3"
}

# Registers a profile as the interface does; sets session_cookie ("name=value") and owner_id.
sign_in() {
  local origin="${studio_url%/}"
  session_cookie="$(curl -sS -D - -o /dev/null -H "Origin: $origin" -H 'Content-Type: application/json' \
    --data '{"username":"bench","display_name":"Bench","password":"ein-sicheres-Passwort"}' \
    "${studio_url}api/auth/register" | tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \(zivurerored_session=[^;]*\).*/\1/p')"
  [ -n "$session_cookie" ] || fail "Anmeldung am Studio-Server fehlgeschlagen."
  owner_id="$(curl -sS -H "Cookie: $session_cookie" "${studio_url}api/profile" | sed -n 's/.*"id":"\([0-9a-f]*\)".*/\1/p')"
  [ -n "$owner_id" ] || fail "Profil des Studio-Servers nicht lesbar."
}

# A free TCP port on loopback.
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# One wrk run; prints "<requests per second> <mean latency in microseconds>" and fails on any
# answer other than 2xx. Usage: measure <url> <wrk options...>
measure() {
  local url="$1"
  shift
  wrk "$@" --latency -H "Host: 127.0.0.1" "$url" > "$scratch/wrk.txt"
  awk '
    function micros(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /s$/) return v * 1000000; return v }
    /Requests\/sec:/ { rps = $2 }
    $1 == "Latency" && NF >= 4 { lat = micros($2) }
    $1 == "Non-2xx" { bad = $NF }
    END { if (bad > 0) { print "non-2xx answers: " bad > "/dev/stderr"; exit 1 } printf "%.0f %.0f\n", rps, lat }
  ' "$scratch/wrk.txt"
}
