#!/usr/bin/env bash
# How much the disk costs a render: a 20-minute render on every CPU written
# to a folder on disk against the same render written to tmpfs (/dev/shm,
# memory only). The renderer forces its result to disk before it puts it in
# place; it writes it in pieces of 1 MiB, hands the disk each 8 MiB as they
# are written and forces them to disk on a thread of its own meanwhile, so
# that the end finds only the last few MB to wait for: the target is a disk
# render within 5 % of the tmpfs one. When it misses, the script says what
# limits it: the disk's own write speed against the rate at which the render
# makes its file, and how long the end of the render waits for the disk.
#
# Makes (once, cached under build/bench-cache) a 20-minute 48 kHz stereo
# recording of speech in steady noise. Disk and tmpfs take turns, BENCH_RUNS
# times (default 5); the ratio is the median of the pairs' ratios, the times
# and waits shown the best. Check the machine's load (uptime) first.
#
# Environment: VELDRA_BUILD_DIR (set by scripts/bench), BENCH_RUNS,
# BENCH_DISK_DIR (default: a folder in the build folder), BENCH_TMPFS_DIR
# (default /dev/shm).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${VELDRA_BUILD_DIR:-"$root/build"}
render="$build_dir/veldra-render"
cache="$build_dir/bench-cache"
runs=${BENCH_RUNS:-5}
mkdir -p "$cache"

disk_dir=$(mktemp -d "${BENCH_DISK_DIR:-$build_dir}/veldra-disk-bench.XXXXXX")
tmpfs_dir=$(mktemp -d "${BENCH_TMPFS_DIR:-/dev/shm}/veldra-tmpfs-bench.XXXXXX")
trap 'rm -rf "$disk_dir" "$tmpfs_dir"' EXIT

# --- the recording ---------------------------------------------------------------

# Bump when the recipe below changes, so a stale recording is made again.
recipe=1
twenty="$cache/speech-20min-steady-r$recipe.wav"

if [ ! -f "$twenty" ]; then
  echo "making the 20-minute recording (once)..." >&2
  espeak-ng -m -w "$disk_dir/raw.wav" "<speak>Thanks for joining us again. <break time=\"700ms\"/>
    Today the guest explains how she records interviews in small rooms, <break time=\"500ms\"/>
    and why a steady level matters more than an expensive microphone. <break time=\"900ms\"/></speak>"
  sox -q "$disk_dir/raw.wav" -r 48000 -c 2 "$disk_dir/once.wav" remix 1v0.5 1v0.35
  repeats=$(awk -v d="$(soxi -D "$disk_dir/once.wav")" 'BEGIN { print int(1200 / d) + 1 }')
  sox -q "$disk_dir/once.wav" "$disk_dir/speech.wav" repeat "$repeats" trim 0 1200
  sox -q -n -r 48000 -c 2 "$disk_dir/noise.wav" synth 1200 pinknoise vol 0.003
  sox -q -m "$disk_dir/speech.wav" "$disk_dir/noise.wav" -b 16 "$twenty" dither -s
  rm -f "$disk_dir"/*.wav
fi

# --- measuring -------------------------------------------------------------------

seconds_since () {
  awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }'
}

smaller () {
  if [ -z "$2" ] || awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; then echo "$1"; else echo "$2"; fi
}

# One render into the folder; sets elapsed and the end's wait (from the last
# progress line, "Enhancing 100%", to the exit: the file forced to disk and
# put in place), or fails with the renderer's last line. The progress lines
# are stamped as they come, without starting a process for each.
render_into () {
  local out="$1/out.wav" start end last_line
  rm -f "$out"
  sync -f "$1" 2> /dev/null || true
  start=$EPOCHREALTIME
  if ! "$render" --output "$out" "$twenty" 2>&1 > /dev/null \
       | while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done > "$1/err.txt" \
     || ! [ -f "$out" ]; then
    echo "the render into $1 failed: $(tail -n 1 "$1/err.txt")" >&2
    exit 1
  fi
  end=$EPOCHREALTIME
  last_line=$(awk '/Enhancing 100%/ { print $1; exit }' "$1/err.txt")
  elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  end_wait=$(awk -v a="$last_line" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  output_bytes=$(stat -c %s "$out")
  rm -f "$out"
}

# Disk and tmpfs take turns, each first in every other pair, and each pair
# gives a ratio: other work on the machine then weighs on both sides of a
# ratio alike. The figure is the median of the ratios.
best_disk="" best_tmpfs="" disk_wait="" tmpfs_wait="" ratios=()
render_onto_disk () {
  render_into "$disk_dir"; best_disk=$(smaller "$elapsed" "$best_disk"); disk_wait=$(smaller "$end_wait" "$disk_wait")
  disk_elapsed=$elapsed
}
render_onto_tmpfs () {
  render_into "$tmpfs_dir"; best_tmpfs=$(smaller "$elapsed" "$best_tmpfs"); tmpfs_wait=$(smaller "$end_wait" "$tmpfs_wait")
  tmpfs_elapsed=$elapsed
}
for run in $(seq "$runs"); do
  if [ $((run % 2)) = 1 ]; then render_onto_disk; render_onto_tmpfs; else render_onto_tmpfs; render_onto_disk; fi
  ratios+=("$(awk -v a="$disk_elapsed" -v b="$tmpfs_elapsed" 'BEGIN { printf "%.3f", a / b }')")
done

ratio=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ r[NR] = $1 } END { print (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2 }')
disk_kind=$(stat -f -c %T "$disk_dir")
tmpfs_kind=$(stat -f -c %T "$tmpfs_dir")

echo "20-minute render on every CPU, $runs runs each, best times (uptime: $(uptime | sed 's/.*load/load/'))"
printf '%-22s %9s %14s  %s\n' "written to" "seconds" "end's wait" "folder"
printf '%-22s %9s %14s  %s\n' "disk ($disk_kind)" "$best_disk" "$disk_wait" "$disk_dir"
printf '%-22s %9s %14s  %s\n' "tmpfs ($tmpfs_kind)" "$best_tmpfs" "$tmpfs_wait" "$tmpfs_dir"

echo "disk / tmpfs of each pair: ${ratios[*]}"

if awk -v r="$ratio" 'BEGIN { exit !(r <= 1.05) }'; then
  echo "disk / tmpfs: $ratio, the median (target at most 1.05: met)"
  exit 0
fi

# Missed: is the disk slower than the render makes its file?
mb=$((output_bytes / 1000000))
start=$(date +%s.%N)
dd if=/dev/zero of="$disk_dir/speed.bin" bs=1M count="$mb" conv=fsync status=none
disk_rate=$(awk -v mb="$mb" -v s="$(seconds_since "$start")" 'BEGIN { printf "%.0f", mb / s }')
rm -f "$disk_dir/speed.bin"
render_rate=$(awk -v mb="$mb" -v s="$best_tmpfs" 'BEGIN { printf "%.0f", mb / s }')

echo "disk / tmpfs: $ratio, the median (target at most 1.05: NOT met)"
if [ "$disk_rate" -lt "$render_rate" ]; then
  echo "limited by the disk: it writes $disk_rate MB/s, and the render makes its $mb MB at $render_rate MB/s"
else
  echo "the disk keeps up ($disk_rate MB/s against the render's $render_rate MB/s), and the end waits" \
       "$disk_wait s for it: the rest is the cost of writing to this file system while every CPU renders," \
       "or the load of the machine (run it again on a quiet one)"
fi
