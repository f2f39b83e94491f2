#!/usr/bin/env bash
# Stands in for the MOSS sound-effect worker (a test copies it to tools/sound_effect_worker). It
# reads its options as the worker's argument parser does (an option whose value starts with "-" is
# refused with exit 2), reports in the worker's line protocol and writes a mono 48 kHz WAV with
# FFmpeg, one second longer than asked for. What it does is chosen by the file "scenario" in
# STANDIN_SFX_DIR:
#   ok      the whole run with an English caption      plain   the same without a caption
#   gated   reports PROGRESS 150 and waits for the file "step1", then PROGRESS 1 and "step2"
#   exit3   ends with code 3 and says nothing          error   an ERROR line and a traceback, exit 1
#   small   writes a file of 100 bytes                 garbage writes 4096 bytes that are no audio
#   hang    starts a long sleep (its id in "hang.pid") and waits for it
set -uo pipefail

prompt="" duration="" output=""
while (($# > 0)); do
  name="$1" value=""
  case "$name" in
    --*=*) value="${name#*=}" name="${name%%=*}" ;;
    --*)
      if (($# < 2)) || [[ "$2" == -* ]]; then
        echo "sound_effect_worker: error: argument $name: expected one argument" >&2
        exit 2
      fi
      value="$2"
      shift
      ;;
    *)
      echo "sound_effect_worker: error: unrecognized arguments: $name" >&2
      exit 2
      ;;
  esac
  case "$name" in
    --prompt) prompt="$value" ;;
    --duration) duration="$value" ;;
    --output) output="$value" ;;
    --seed | --language) ;;
    *)
      echo "sound_effect_worker: error: unrecognized arguments: $name" >&2
      exit 2
      ;;
  esac
  shift
done
if [[ -z "$prompt" || -z "$duration" || -z "$output" ]]; then
  echo "sound_effect_worker: error: the following arguments are required: --prompt, --duration, --output" >&2
  exit 2
fi

dir="${STANDIN_SFX_DIR:?}"
scenario="$(cat "$dir/scenario" 2>/dev/null || echo ok)"

wait_for() {
  local waited=0
  until [[ -e "$dir/$1" ]]; do
    sleep 0.05
    waited=$((waited + 1))
    if ((waited > 1200)); then
      echo "ERROR TimeoutError: $1 kam nicht"
      exit 1
    fi
  done
}

if [[ "$scenario" == exit3 ]]; then exit 3; fi
echo "STAGE GPU bereit: 14.0 GB von 16.0 GB frei."
echo "Lade Bibliotheken …"
case "$scenario" in
  error)
    echo "ERROR RuntimeError: Die AMD-GPU ist in der separaten SFX-Python-Umgebung nicht verfügbar."
    echo "Traceback (most recent call last):"
    echo "  File \"sound_effect_worker\", line 7, in <module>"
    exit 1
    ;;
  hang)
    sleep 300 &
    echo "$!" >"$dir/hang.pid"
    wait
    exit 0
    ;;
  gated)
    echo "PROGRESS 150"
    wait_for step1
    echo "PROGRESS 1"
    wait_for step2
    ;;
esac
if [[ "$scenario" != plain ]]; then echo "PROMPT_ENGLISH   english: $prompt  "; fi
echo "STAGE Schreibe isolierte Mono-Audiodatei …"
mkdir -p "$(dirname "$output")"
case "$scenario" in
  small) head -c 100 /dev/zero >"$output" ;;
  garbage) head -c 4096 /dev/zero | tr '\0' 'x' >"$output" ;;
  *)
    length="$(awk -v d="$duration" 'BEGIN { print d + 1 }')"
    # A test may hide FFmpeg from the server's search path, which the worker inherits.
    ffmpeg="$(command -v ffmpeg || echo /usr/bin/ffmpeg)"
    "$ffmpeg" -hide_banner -loglevel error -y -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$length" \
      -ac 1 -c:a pcm_s24le "$output" || exit 1
    ;;
esac
echo "PROGRESS 96"
echo "OUTPUT $output"
exit 0
