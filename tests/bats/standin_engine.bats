#!/usr/bin/env bats
# The stand-in engine (tests/standin_engine) over real HTTP with curl: envelopes, jobs that end in real
# audio, the bearer token, the download path rule, faults and the request record. One stand-in serves
# the whole file and is reset before each test; teardown_file always stops it.

bats_require_minimum_version 1.5.0

TOKEN="bats-secret"

setup_file() {
  # Resolved once: a version-manager shim in front of python3 costs a second per call.
  PYTHON="$(python3 -c 'import sys; print(sys.executable)')"
  export PYTHON
  local out="$BATS_FILE_TMPDIR/standin.out"
  "$PYTHON" "$BATS_TEST_DIRNAME/../standin_engine/standin_engine.py" --host 127.0.0.1 --port 0 \
    --token "$TOKEN" --work-dir "$BATS_FILE_TMPDIR/audio" >"$out" 2>"$BATS_FILE_TMPDIR/standin.err" 3>&- &
  echo "$!" >"$BATS_FILE_TMPDIR/standin.pid"
  BASE="$(wait_for_listening_line "$out")" || {
    cat "$BATS_FILE_TMPDIR/standin.err" >&2
    teardown_file
    return 1
  }
  export BASE
}

teardown_file() {
  local pid
  pid="$(cat "$BATS_FILE_TMPDIR/standin.pid" 2>/dev/null)" || return 0
  stop_process "$pid"
}

setup() {
  cd "$BATS_TEST_TMPDIR" || return 1
  control reset >/dev/null
}

# Prints the base address from the stand-in's first stdout line once it is there (at most 10 s).
wait_for_listening_line() {
  local line
  for _ in $(seq 100); do
    line="$(head -n 1 "$1")"
    if [[ $line == "Stand-in engine listening on http://127.0.0.1:"* ]]; then
      echo "${line#Stand-in engine listening on }"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# SIGTERM, then SIGKILL if the process is still there after 5 s.
stop_process() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$1" 2>/dev/null || true
}

# An engine call with the bearer token: engine [curl options] PATH.
engine() {
  local path="${*: -1}"
  curl -sS -H "Authorization: Bearer $TOKEN" "${@:1:$#-1}" "$BASE$path"
}

# A control call: control NAME [JSON body]. GET without a body.
control() {
  if [ "$#" -gt 1 ]; then
    curl -sSf -X POST -H 'Content-Type: application/json' -d "$2" "$BASE/__standin/$1"
  elif [ "$1" = reset ]; then
    curl -sSf -X POST "$BASE/__standin/$1"
  else
    curl -sSf "$BASE/__standin/$1"
  fi
}

# query_result for the given task ids.
query() {
  local ids
  ids="$(printf '"%s", ' "$@")"
  engine -H 'Content-Type: application/json' -d "{\"task_id_list\": [${ids%, }]}" /query_result
}

# Evaluates a Python expression over the JSON document on stdin (bound to d) and prints the result:
# texts as they are, everything else as JSON.
json_eval() {
  "$PYTHON" -S -c '
import json, sys
d = json.load(sys.stdin)
v = eval(sys.argv[1])
print(v if isinstance(v, str) else json.dumps(v, ensure_ascii=False))' "$1"
}

# Prints "<container> <seconds>" of an audio file as FFprobe reads it.
probe() {
  ffprobe -v error -show_entries format=format_name,duration -of default=nw=1:nk=1 "$1" | paste -sd ' '
}

# Succeeds when the measured seconds lie within 0.3 s of the expected ones.
near() {
  awk -v got="$1" -v want="$2" 'BEGIN { d = got - want; exit !(d < 0.3 && d > -0.3) }'
}

@test "health and models answer as the real engine, or in the documented shapes" {
  [ "$(engine /health | json_eval '[d["code"], d["error"], d["data"]["status"], d["data"]["models_initialized"]]')" \
    = '[200, null, "ok", false]' ]
  [ "$(engine /v1/model_inventory | json_eval '[[m["name"] for m in d["data"]["models"]], d["data"]["default_model"]]')" \
    = '[["acestep-v15-turbo", "acestep-v15-base"], "acestep-v15-turbo"]' ]
  # The OpenRouter list, without envelope, names only a loaded model: none before the first job.
  [ "$(engine /v1/models)" = '{"object": "list", "data": []}' ]
  engine -F batch_size=1 /release_task >/dev/null
  [ "$(engine /v1/models | json_eval '[m["id"] for m in d["data"]]')" = '["acestep/acestep-v15-turbo"]' ]
  [ "$(engine /health | json_eval 'd["data"]["models_initialized"]')" = true ]

  control settings '{"contract": "documented"}' >/dev/null
  [ "$(engine /v1/models | json_eval '[[m["name"] for m in d["data"]["models"]], d["data"]["default_model"]]')" \
    = '[["acestep-v15-turbo", "acestep-v15-base"], "acestep-v15-turbo"]' ]
  [ "$(engine -o /dev/null -w '%{http_code}' /v1/model_inventory)" = 404 ]
}

@test "a job runs queued, running, done one step per query, and each variant downloads as real audio" {
  control settings '{"advance": "per_query", "steps": 3}' >/dev/null
  ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=300 -t 0.5 voice.wav
  engine -F prompt=Rock -F batch_size=2 -F audio_format=flac -F audio_duration=2 \
    -F "reference_audio=@voice.wav;type=audio/wav" /release_task >release.json
  [ "$(json_eval 'd["data"]["queue_position"]' <release.json)" = 1 ]
  id="$(json_eval 'd["data"]["task_id"]' <release.json)"

  # Progress and stage sit inside the result text, as the real engine sends them.
  for expected in '[0, 0.0, "queued"]' '[0, 0.5, "running"]'; do
    query "$id" >poll.json
    [ "$(json_eval '[d["data"][0]["status"]] + [json.loads(d["data"][0]["result"])[0][k] for k in ("progress", "stage")]' <poll.json)" \
      = "$expected" ]
  done
  query "$id" >poll.json
  [ "$(json_eval 'sorted(d["data"][0])' <poll.json)" = '["progress_text", "result", "status", "task_id"]' ]
  [ "$(json_eval 'd["data"][0]["status"]' <poll.json)" = 1 ]

  # The result is JSON text: one item per variant, each naming a file on the engine and its metas.
  json_eval '"\n".join(i["file"] + " " + json.dumps(i["metas"]) for i in json.loads(d["data"][0]["result"]))' <poll.json >items
  [ "$(wc -l <items)" -eq 2 ]
  n=0
  while read -r file metas; do
    n=$((n + 1))
    [[ $file == "/v1/audio?path=${id}_$n.flac" ]]
    [ "$metas" = '{"bpm": 120, "keyscale": "C major", "timesignature": "4", "duration": 2, "genres": "N/A"}' ]
    [ "$(engine -o "variant$n" -w '%{http_code} %{content_type}' "$file")" = "200 audio/flac" ]
    read -r container seconds < <(probe "variant$n")
    [ "$container" = flac ]
    near "$seconds" 2
  done <items
  run ! cmp -s variant1 variant2

  # An id the engine does not know looks like a queued job with an empty result.
  [ "$(query no-such-task | json_eval 'd["data"][0]')" = '{"task_id": "no-such-task", "result": "[]", "status": 0}' ]

  # The documented shapes: progress and error beside the result, which is a list; unknown ids fail.
  control settings '{"contract": "documented", "result_form": "list"}' >/dev/null
  id="$(engine -F batch_size=1 /release_task | json_eval 'd["data"]["task_id"]')"
  [ "$(query "$id" | json_eval '[d["data"][0][k] for k in ("status", "progress", "result")]')" = '[0, 0.0, []]' ]
  [ "$(query no-such-task | json_eval '[d["data"][0]["status"], d["data"][0]["error"]]')" = '[2, "task not found"]' ]
}

@test "with TorchCodec every audio format is rendered in its own container at about the requested length" {
  control settings '{"job_seconds": 0, "audio_io": "torchcodec"}' >/dev/null
  ids=()
  for format in mp3 wav flac opus aac; do
    ids+=("$(engine -F batch_size=1 -F "audio_format=$format" -F audio_duration=1 /release_task |
      json_eval 'd["data"]["task_id"]')")
  done
  query "${ids[@]}" | json_eval '"\n".join(json.loads(i["result"])[0]["file"] for i in d["data"])' >files

  # format  container (FFprobe)  Content-Type
  expected=(
    "mp3 mp3 audio/mpeg"
    "wav wav audio/wav"
    "flac flac audio/flac"
    "opus ogg audio/ogg"
    "aac aac audio/aac"
  )
  mapfile -t files <files
  for i in "${!expected[@]}"; do
    read -r format container content_type <<<"${expected[$i]}"
    [ "$(engine -o "out.$format" -w '%{content_type}' "${files[$i]}")" = "$content_type" ]
    read -r got_container seconds < <(probe "out.$format")
    [ "$got_container" = "$container" ]
    near "$seconds" 1
  done
}

@test "without TorchCodec only WAV and FLAC are written, and recordings soundfile cannot read fail the job" {
  control settings '{"job_seconds": 0}' >/dev/null
  for container in wav webm m4a; do
    ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=300 -t 0.5 "take.$container"
  done
  # form fields of one job, then the engine's error ("" for success)
  while IFS='|' read -r fields error; do
    read -ra args <<<"$fields"
    id="$(engine -F batch_size=1 -F audio_duration=1 "${args[@]}" /release_task | json_eval 'd["data"]["task_id"]')"
    query "$id" >poll.json
    if [[ -z $error ]]; then
      [ "$(json_eval 'd["data"][0]["status"]' <poll.json)" = 1 ]
    else
      [ "$(json_eval 'd["data"][0]["status"]' <poll.json)" = 2 ]
      control settings '{"job_cache": false}' >/dev/null
      [ "$(query "$id" | json_eval 'json.loads(d["data"][0]["result"])[0]["error"]')" = "$error" ]
      control settings '{"job_cache": true}' >/dev/null
    fi
  done <<JOBS
-F audio_format=wav -F task_type=cover -F src_audio=@take.wav|
-F audio_format=flac -F reference_audio=@take.wav|
-F audio_format=mp3|TorchCodec is required for save_with_torchcodec. Please install torchcodec to use this function.
-F audio_format=opus|TorchCodec is required for save_with_torchcodec. Please install torchcodec to use this function.
-F audio_format=flac -F task_type=cover -F src_audio=@take.webm|Invalid source audio
-F audio_format=flac -F task_type=cover -F src_audio=@take.m4a|Invalid source audio
-F audio_format=flac -F reference_audio=@take.webm|Invalid reference audio
JOBS
}

@test "the output address follows the output_url setting" {
  control settings '{"job_seconds": 0}' >/dev/null
  id="$(engine -F batch_size=1 -F audio_format=flac -F audio_duration=1 /release_task | json_eval 'd["data"]["task_id"]')"
  origin="${BASE#http://}"
  port="${BASE##*:}"
  while read -r mode key address; do
    control settings "{\"output_url\": \"$mode\"}" >/dev/null
    [ "$(query "$id" | json_eval 'list(json.loads(d["data"][0]["result"])[0].items())[0]')" \
      = "[\"$key\", \"$address\"]" ]
  done <<EOF
relative file /v1/audio?path=${id}_1.flac
absolute file http://$origin/v1/audio?path=${id}_1.flac
foreign file http://127.0.0.2:$port/v1/audio?path=${id}_1.flac
audio_url audio_url /v1/audio?path=${id}_1.flac
userinfo file http://user:secret@$origin/v1/audio?path=${id}_1.flac
fragment file http://$origin/v1/audio?path=${id}_1.flac#part
EOF
}

@test "without the bearer token engine calls and downloads answer 401, the control API stays open" {
  cp "$BATS_TEST_DIRNAME/../../VERSION.txt" "$BATS_FILE_TMPDIR/audio/placed.wav"
  for path in /health "/v1/audio?path=placed.wav"; do
    [ "$(curl -sS -w ' %{http_code}' "$BASE$path")" = '{"detail": "Unauthorized"} 401' ]
    [ "$(curl -sS -H 'Authorization: Bearer wrong' -o /dev/null -w '%{http_code}' "$BASE$path")" = 401 ]
  done
  control requests >/dev/null

  # A refused upload is read to its end, so the kept-alive connection still serves the next request.
  head -c 300000 /dev/urandom >big.wav
  run curl -sS -o /dev/null -w '%{http_code} %{num_connects}\n' -F "src_audio=@big.wav" "$BASE/release_task" \
    --next -H "Authorization: Bearer $TOKEN" -o /dev/null -w '%{http_code} %{num_connects}\n' "$BASE/health"
  [ "$status" -eq 0 ]
  [ "$output" = $'401 1\n200 0' ]
}

@test "audio names outside the work dir are refused, a file inside it is served" {
  cp "$BATS_TEST_DIRNAME/../../VERSION.txt" "$BATS_FILE_TMPDIR/audio/placed.wav"
  [ "$(engine -o /dev/null -w '%{http_code}' "/v1/audio?path=placed.wav")" = 200 ]
  # standin.pid lies beside the work dir.
  for name in ../standin.pid %2E%2E%2Fstandin.pid "$BATS_FILE_TMPDIR/standin.pid" audio/placed.wav .. ''; do
    [ "$(engine -o /dev/null -w '%{http_code}' "/v1/audio?path=$name")" = 404 ]
  done
}

@test "faults answer as set, a limited fault only for its next calls, null clears one" {
  control faults '{
    "health": {"kind": "http_error", "status": 503, "body": "engine warming up", "times": 1},
    "models": {"kind": "json_array"},
    "query_result": {"kind": "envelope_error", "error": "GPU lost"},
    "lora_load": {"kind": "close"}
  }' >/dev/null

  [ "$(engine -w ' %{http_code}' /health)" = 'engine warming up 503' ]
  [ "$(engine /health | json_eval 'd["data"]["status"]')" = ok ]
  [ "$(engine /v1/models)" = '[1, 2]' ]
  [ "$(engine /v1/models)" = '[1, 2]' ]
  [ "$(query x | json_eval '[d["data"], d["error"]]')" = '[null, "GPU lost"]' ]
  run engine -H 'Content-Type: application/json' -d '{"lora_path": "/x", "adapter_name": "a"}' /v1/lora/load
  [ "$status" -eq 52 ] # empty reply from server

  control faults '{"models": null}' >/dev/null
  [ "$(engine /v1/model_inventory | json_eval 'd["data"]["default_model"]')" = acestep-v15-turbo ]
}

@test "an error fault with echo_request repeats what the request sent" {
  control faults '{"release_task": {"kind": "http_error", "status": 500, "body": "kaputt", "echo_request": true}}' >/dev/null
  run engine -w ' %{http_code}' -F 'prompt=Sturm' -F 'lyrics=[Verse]' /release_task
  [ "$status" -eq 0 ]
  [ "$output" = '{"detail": "kaputt", "form": {"prompt": "Sturm", "lyrics": "[Verse]"}, "json": null} 500' ]
  run control faults '{"release_task": {"kind": "http_error", "echo_request": "ja"}}'
  [ "$status" -eq 22 ] # refused with 400
}

@test "a broken download announces the full length and stops halfway, a slow one trickles" {
  head -c 40000 /dev/urandom >"$BATS_FILE_TMPDIR/audio/placed.wav"
  control settings '{"download": "broken"}' >/dev/null
  run engine -o part.wav "/v1/audio?path=placed.wav"
  [ "$status" -eq 18 ] # transfer closed with outstanding read data
  [ "$(stat -c %s part.wav)" -eq 20000 ]

  control settings '{"download": "slow", "download_seconds": 0.6}' >/dev/null
  seconds="$(engine -o whole.wav -w '%{time_total}' "/v1/audio?path=placed.wav")"
  cmp whole.wav "$BATS_FILE_TMPDIR/audio/placed.wav"
  awk -v t="$seconds" 'BEGIN { exit !(t >= 0.5) }'
}

@test "the request record keeps multipart fields, file parts and headers, never control calls" {
  printf 'RIFF-voice' >voice.wav
  printf 'ID3-source' >source.mp3
  engine -F 'prompt=Rock – laut' -F batch_size=1 -F 'lyrics=[Verse]' \
    -F "reference_audio=@voice.wav;type=audio/wav;filename=Stimme Ä.wav" \
    -F "src_audio=@source.mp3;type=audio/mpeg" /release_task >/dev/null
  control settings '{"steps": 2}' >/dev/null
  query abc >/dev/null

  control requests >records.json
  [ "$(json_eval '[(r["method"], r["path"]) for r in d]' <records.json)" \
    = '[["POST", "/release_task"], ["POST", "/query_result"]]' ]
  [ "$(json_eval 'd[0]["form"]' <records.json)" = '{"prompt": "Rock – laut", "batch_size": "1", "lyrics": "[Verse]"}' ]
  [ "$(json_eval '[[f[k] for k in ("field", "filename", "content_type", "size")] for f in d[0]["files"]]' <records.json)" \
    = '[["reference_audio", "Stimme Ä.wav", "audio/wav", 10], ["src_audio", "source.mp3", "audio/mpeg", 10]]' ]
  [ "$(json_eval 'd[0]["headers"]["authorization"]' <records.json)" = "Bearer $TOKEN" ]
  [ "$(json_eval '[d[1]["json"], d[1]["form"], d[1]["files"]]' <records.json)" = '[{"task_id_list": ["abc"]}, {}, []]' ]
}

@test "format_input tidies the given lyrics; scripted lyrics are served in order, the last one repeats" {
  [ "$(engine -H 'Content-Type: application/json' \
    -d '{"prompt": "rock", "lyrics": "[Verse]  \nzeile\n\n\n\nnoch eine \n", "temperature": 0.75, "param_obj": "{\"language\": \"de\"}"}' \
    /format_input | json_eval '[d["data"]["lyrics"], d["data"]["bpm"], d["data"]["key_scale"]]')" \
    = '["[Verse]\nzeile\n\nnoch eine", 120, "A minor"]' ]

  control settings '{"lyrics": ["erste", "zweite"]}' >/dev/null
  for expected in erste zweite zweite; do
    [ "$(engine -H 'Content-Type: application/json' -d '{"query": "x", "instrumental": false}' /v1/create_sample |
      json_eval 'd["data"]["lyrics"]')" = "$expected" ]
  done
}

@test "SIGTERM ends the stand-in with status 0 and removes its temporary work dir" {
  mkdir tmp
  TMPDIR="$BATS_TEST_TMPDIR/tmp" "$PYTHON" "$BATS_TEST_DIRNAME/../standin_engine/standin_engine.py" \
    --port 0 >out 2>err 3>&- &
  pid=$!
  wait_for_listening_line out >/dev/null || { stop_process "$pid"; false; }
  [ -n "$(ls tmp)" ]
  kill -TERM "$pid"
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && { stop_process "$pid"; false; }
  wait "$pid"
  [ -z "$(ls tmp)" ]
}
