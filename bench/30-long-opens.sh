#!/usr/bin/env bash
# Inputs whose open is long, or whose length is beyond the memory.
#
# Files that a recorder which stopped leaves behind: a second and a half of
# speech, then zeros to the end of the file (truncate -s, stored sparse), in
# MP3 and Ogg Vorbis at the sizes given. Prints the seconds of a whole
# render of each, and whether the output is the render of the file without
# the zeros. Then, for the largest of each, how long a run takes to end
# after one SIGINT sent while the input is being opened.
#
# Then a header that states 1736 hours (an 8-kHz 8-bit mono RF64 file of
# 50 GB, sparse) and how soon it is refused.
#
# Last, damaged files whose open once held the program's window, or a host's
# whole interface (the source is opened on the message thread when it is
# loaded, for the preview, and again after every job): 1 s of MP3 followed
# by random bytes, Ogg Vorbis with a stretch of zeros inside (audio after
# it), and 50-GB files of zeros (sparse), alone and after the speech. For
# each: one open by the readers, a load (the check, then the preview), the
# preview rebuilt after a job, and the time from a Cancel during the job's
# own open until the processor is idle again; then the renderer's time for
# the MP3s followed by random bytes. Target: 100 MB of random bytes after an
# MP3, or of zeros inside an Ogg file, open within 2 s, and the time grows
# no faster than the size.
#
# Environment: VELDRA_BUILD_DIR (set by scripts/bench), BENCH_ZERO_SIZES
# (default "400M 5G" for MP3 and "30M 100M 5G" for Ogg), BENCH_DAMAGED_SIZES
# (default "25 100 400" MB of random bytes after an MP3 and "25 50 100" MB
# of zeros inside an Ogg file).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${VELDRA_BUILD_DIR:-"$root/build"}
render="$(cd "$build_dir" && pwd)/veldra-render"
bench="$(cd "$build_dir" && pwd)/veldra_bench"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

espeak-ng -w raw.wav "One second and a half of speech, and then nothing."
sox -q raw.wav -r 44100 speech.wav trim 0 1.5
ffmpeg -nostdin -loglevel error -y -i speech.wav -c:a libmp3lame -b:a 128k speech.mp3
ffmpeg -nostdin -loglevel error -y -i speech.wav -c:a libvorbis speech.ogg

seconds_since () {
  awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'
}

for kind in mp3 ogg; do
  "$render" --output "untouched-$kind.wav" "speech.$kind" > /dev/null 2>&1
done

printf '%-22s %9s  %s\n' "zeros to the end" "seconds" "output"
largest_mp3="" largest_ogg=""
for kind in mp3 ogg; do
  if [ "$kind" = mp3 ]; then sizes=${BENCH_ZERO_SIZES:-"400M 5G"}; else sizes=${BENCH_ZERO_SIZES:-"30M 100M 5G"}; fi
  for size in $sizes; do
    input="zeros-$size.$kind"
    cp "speech.$kind" "$input"
    truncate -s "$size" "$input"
    start=$(date +%s.%N)
    if "$render" --output out.wav "$input" > /dev/null 2> err.txt; then
      elapsed=$(seconds_since "$start")
      cmp -s out.wav "untouched-$kind.wav" && same="the untouched file's render" || same="DIFFERS from the untouched file's render"
    else
      elapsed=$(seconds_since "$start")
      same="failed: $(tail -n 1 err.txt)"
    fi
    printf '%-22s %9s  %s\n' "$kind, $size" "$elapsed" "$same"
    rm -f out.wav
    if [ "$kind" = mp3 ]; then largest_mp3=$input; else largest_ogg=$input; fi
  done
done

# One SIGINT once the input is open in the renderer but before the open is
# over (no progress shown yet); the time until the run has ended.
echo
for input in "$largest_mp3" "$largest_ogg"; do
  "$render" --output out.wav "$input" > out.json 2> err.txt &
  pid=$!
  until ls -l "/proc/$pid/fd" 2>/dev/null | grep -q -- "$input" || ! kill -0 "$pid" 2>/dev/null; do :; done
  start=$(date +%s.%N)
  if grep -q Analysing err.txt 2>/dev/null; then opened=" (the open was over before the signal)"; else opened=""; fi
  kill -INT "$pid" 2>/dev/null || true
  set +e; wait "$pid"; status=$?; set -e
  printf '%-22s ended %s s after one SIGINT, exit %s: %s%s\n' "$input" "$(seconds_since "$start")" "$status" \
    "$(tail -n 1 err.txt | tr '\r' '\n' | tail -n 1)" "$opened"
  rm -f out.wav
done

# A header that states 1736 hours.
echo
python3 - <<'PY'
import os, struct
size = 50_000_000_000
data = size - 80
header = b'RF64' + struct.pack('<I', 0xffffffff) + b'WAVE'
header += b'ds64' + struct.pack('<IQQQI', 28, size - 8, data, data, 0)
header += b'fmt ' + struct.pack('<IHHIIHH', 16, 1, 1, 8000, 8000, 1, 8)
header += b'data' + struct.pack('<I', 0xffffffff)
with open('hours.wav', 'wb') as f:
    f.write(header)
os.truncate('hours.wav', size)
PY
start=$(date +%s.%N)
# (A machine with more than about 35 GB free would render it: not for long here.)
set +e; timeout -s INT 120 "$render" --output out.wav hours.wav > /dev/null 2> err.txt; status=$?; set -e
printf '%-22s %9s s, exit %s: %s\n' "1736 hours (50 GB)" "$(seconds_since "$start")" "$status" "$(tail -n 1 err.txt | tr '\r' '\n' | tail -n 1)"

# Damaged files opened as the program and the plug-in open them.
echo
sox -q raw.wav -r 44100 second.wav trim 0 1
ffmpeg -nostdin -loglevel error -y -i second.wav -c:a libmp3lame -b:a 128k second.mp3
damaged=()
for mb in ${BENCH_DAMAGED_SIZES:-25 100 400}; do
  cp second.mp3 "random-$mb-MB.mp3"
  head -c "${mb}M" /dev/urandom >> "random-$mb-MB.mp3"
  damaged+=("$PWD/random-$mb-MB.mp3")
done
for mb in ${BENCH_DAMAGED_SIZES:-25 50 100}; do
  # The zeros go in at the page that starts nearest after the middle.
  python3 - speech.ogg "zeros-inside-$mb-MB.ogg" "$mb" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
at = data.find(b'OggS', len(data) // 2)
open(sys.argv[2], 'wb').write(data[:at] + bytes(int(sys.argv[3]) << 20) + data[at:])
PY
  damaged+=("$PWD/zeros-inside-$mb-MB.ogg")
done
for kind in mp3 ogg; do
  truncate -s 50G "zeros-50-GB.$kind"
  cp "speech.$kind" "filled-out-50-GB.$kind"
  truncate -s 50G "filled-out-50-GB.$kind"
  damaged+=("$PWD/zeros-50-GB.$kind" "$PWD/filled-out-50-GB.$kind")
done
VELDRA_BENCH_OPEN_FILES=$(printf '%s\n' "${damaged[@]}") "$bench" "source opens"

echo
printf '%-22s %9s  %s\n' "renderer" "seconds" "result"
for mb in ${BENCH_DAMAGED_SIZES:-25 100 400}; do
  start=$(date +%s.%N)
  set +e; "$render" --output out.wav "random-$mb-MB.mp3" > /dev/null 2> err.txt; status=$?; set -e
  printf '%-22s %9s  exit %s: %s\n' "random-$mb-MB.mp3" "$(seconds_since "$start")" "$status" \
    "$(tail -n 1 err.txt | tr '\r' '\n' | tail -n 1)"
  rm -f out.wav
done
rm -f random-*-MB.mp3 zeros-inside-*-MB.ogg zeros-50-GB.* filled-out-50-GB.*
