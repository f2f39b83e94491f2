#!/usr/bin/env bash
# Random 64 KiB byte ranges of a 1 GiB song: GET /api/songs/{id}/audio on the studio server of the
# product tree, signed in, next to nginx (Debian's nginx-light, its workers as many as the machine
# has cores) serving the same file from a configuration in a temporary folder on a free loopback port;
# both under the same keep-alive load from wrk, every request for another range.
# Usage: bench/audio_ranges.sh [seconds per run, default 5]
set -euo pipefail
# shellcheck source=bench/studio_bench.sh
source "$(dirname "${BASH_SOURCE[0]}")/studio_bench.sh"
duration="${1:-5}"
nginx_binary="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$nginx_binary" ] || fail "nginx fehlt (als root: apt-get install -y --no-install-recommends nginx-light)."
require_tools wrk curl sqlite3

start_studio
sign_in
song_id="0123456789abcdef0123456789abcdef"
song_file="$scratch/data/music/$song_id.flac"
head -c 1073741824 /dev/urandom > "$song_file"
sqlite3 "$db_path" "INSERT INTO songs (id, task_id, title, prompt, lyrics, file_name, audio_format, created_at,
  owner_user_id) VALUES ('$song_id', 't', 'Groß', 'p', 'l', '$song_id.flac', 'flac', '2026-12-01T10:00:00+01:00',
  '$owner_id')"

nginx_port="$(free_port)"
mkdir -p "$scratch/nginx/logs"
# Started by root, nginx would run its workers as another user, who may not read the scratch folder.
worker_user=""
[ "$(id -u)" -eq 0 ] && worker_user="user root;"
cat > "$scratch/nginx/nginx.conf" <<CONF
daemon off;
$worker_user
worker_processes auto;
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000;
  client_body_temp_path $scratch/nginx/client_body;
  proxy_temp_path $scratch/nginx/proxy;
  fastcgi_temp_path $scratch/nginx/fastcgi;
  uwsgi_temp_path $scratch/nginx/uwsgi;
  scgi_temp_path $scratch/nginx/scgi;
  types { audio/flac flac; }
  server {
    listen 127.0.0.1:$nginx_port;
    location / { root $scratch/data/music; }
  }
}
CONF
start nginx "curl -sf -o /dev/null -r 0-0 'http://127.0.0.1:$nginx_port/$song_id.flac' ||
  { grep -q 'failed\|emerg' '$scratch/nginx/logs/error.log' 2>/dev/null && cat '$scratch/nginx/logs/error.log' >&2 && false; }" -- \
  "$nginx_binary" -p "$scratch/nginx" -c "$scratch/nginx/nginx.conf" -e "$scratch/nginx/logs/error.log"

# Every request asks for another 64 KiB range anywhere in the file.
cat > "$scratch/ranges.lua" <<'LUA'
local size, piece = 1073741824, 65536
math.randomseed(4711)
request = function()
  local first = math.random(0, size - piece)
  local headers = {}
  for name, value in pairs(wrk.headers) do headers[name] = value end
  headers["Range"] = "bytes=" .. first .. "-" .. (first + piece - 1)
  return wrk.format("GET", nil, headers)
end
LUA
load=(-t2 -c8 -d"${duration}s" -s "$scratch/ranges.lua")
studio_song="${studio_url}api/songs/$song_id/audio"
nginx_song="http://127.0.0.1:$nginx_port/$song_id.flac"
[ "$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -r 100-65635 -H "Cookie: $session_cookie" "$studio_song")" = "206 65536" ] ||
  fail "Der Studio-Server beantwortete den Bereich nicht mit 206 und 64 KiB."
cat "$song_file" > /dev/null  # both read from the page cache
measure "$studio_song" "${load[@]}" -H "Cookie: $session_cookie" > /dev/null  # warm-up
read -r studio_rps studio_lat < <(measure "$studio_song" "${load[@]}" -H "Cookie: $session_cookie")
read -r nginx_rps nginx_lat < <(measure "$nginx_song" "${load[@]}")

printf 'Random 64 KiB ranges of a 1 GiB song, keep-alive, wrk -t2 -c8, %ss per run\n' "$duration"
printf '  studio server (signed in): %8s req/s  mean latency %6s us\n' "$studio_rps" "$studio_lat"
printf '  nginx                    : %8s req/s  mean latency %6s us\n' "$nginx_rps" "$nginx_lat"
awk -v s="$studio_rps" -v f="$nginx_rps" 'BEGIN { printf "  throughput ratio studio/nginx: %.2f (goal >= 0.5)\n", s / f }'
