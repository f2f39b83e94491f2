#!/bin/sh
# Stand-in for tools/demucs_compat_runner: takes Demucs's separation command line and writes the
# stems as WAV files with the real FFmpeg, where Demucs would put them. Tests copy it into the
# tools folder of a throw-away project root and steer it with files beside it:
#   demucs-mode     ok (default), fail (30 lines of output, exit 3), only-vocals, no-bass, hang
#                   (records the id of its child in demucs-sleeper)
#   demucs-seconds  length of every stem in seconds (default 1)
#   demucs-noise    when present, stems hold white noise, which hardly compresses, instead of tones
# Each call records its arguments, working folder and math thread settings in demucs-calls.
set -eu

here=$(dirname "$0")
mode=ok
[ -f "$here/demucs-mode" ] && mode=$(cat "$here/demucs-mode")
seconds=1
[ -f "$here/demucs-seconds" ] && seconds=$(cat "$here/demucs-seconds")

{
  printf 'args: %s' "$0"
  printf ' %s' "$@"
  printf '\ncwd: %s\n' "$(pwd)"
  printf 'threads: %s %s %s\n' "${OMP_NUM_THREADS:-}" "${MKL_NUM_THREADS:-}" "${TORCHDYNAMO_DISABLE:-}"
} >> "$here/demucs-calls"

out=""
two_stems=""
input=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --two-stems) two_stems=$2; shift 2 ;;
    --name | --device) shift 2 ;;
    --float32) shift ;;
    *) input=$1; shift ;;
  esac
done

case "$mode" in
  fail)
    i=1
    while [ "$i" -le 30 ]; do
      if [ $((i % 2)) -eq 0 ]; then echo "Zeile $i" >&2; else echo "Zeile $i"; fi
      [ $((i % 10)) -eq 0 ] && echo "   "
      i=$((i + 1))
    done
    exit 3
    ;;
  hang)
    echo "Separating track"
    # A child of its own, so that tests can see the whole process group end.
    sleep 600 &
    echo "$!" > "$here/demucs-sleeper"
    wait
    ;;
esac

name=$(basename "$input")
folder="$out/htdemucs/${name%.*}"
mkdir -p "$folder"

# Writes one stem as 32-bit float stereo: a sine of the given frequency at half amplitude, or
# silence for frequency 0.
stem() {
  signal="aevalsrc=0.5*sin(2*PI*$2*t):s=44100"
  [ -f "$here/demucs-noise" ] && signal="anoisesrc=r=44100:a=0.5:seed=$2"
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "$signal" -t "$seconds" -ac 2 -c:a pcm_f32le "$folder/$1"
}

if [ "$two_stems" = "vocals" ]; then
  # A low voice over a silent instrumental: a vocal effect's high-pass shows in the mix.
  stem vocals.wav 100
  [ "$mode" = "only-vocals" ] || stem no_vocals.wav 0
else
  stem vocals.wav 440
  stem drums.wav 110
  [ "$mode" = "no-bass" ] || stem bass.wav 55
  stem other.wav 880
fi
echo "Separated tracks will be stored in $out"
