#!/usr/bin/env bash
# Whole-file render speed and memory of veldra-render.
#
# Makes (once, cached under build/bench-cache) a 10-minute 48 kHz stereo
# speech recording with noise, mains hum and level changes, renders it at
# each Quality and prints seconds, multiple of real time and peak memory.
#
# Then the speed per core at "Ultra", each side by side with a reference
# chain of ffmpeg filters on the same file and the same CPUs: one CPU, two,
# and every CPU this shell may use (with the CPU-seconds against the
# one-CPU run); eight renders of 2.5-minute files at once, free to use
# every CPU, against the same eight pinned to one CPU each. Last it renders
# 10-, 60- and 180-minute files once each and prints their peak memory
# beside the engine's estimate of it.
#
# Each figure is the best of BENCH_RUNS runs (default 3), for the renderer
# and the reference alike, so that other work on the machine disturbs the
# comparison as little as possible. Check the machine's load (uptime) first:
# the per-core figures mean little on a busy machine.
#
# Environment: VELDRA_BUILD_DIR (set by scripts/bench), BENCH_RUNS,
# BENCH_SKIP_LONG=1 skips the 60- and 180-minute renders.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${VELDRA_BUILD_DIR:-"$root/build"}
render="$build_dir/veldra-render"
cache="$build_dir/bench-cache"
# Bump when the recipe below changes, so stale recordings are made again.
recipe=4
mkdir -p "$cache"

ten="$cache/speech-10min-r$recipe.wav"
sixty="$cache/speech-60min-r$recipe.wav"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# --- the recordings ---------------------------------------------------------

sentences=(
  "Welcome back to the show. Today we talk about the small habits that make a recording sound professional."
  "The first thing people notice is not the microphone, it is the room."
  "Hard walls send the voice back a few milliseconds later, and the ear hears that as distance."
  "So before you buy anything, hang a heavy blanket behind the person speaking."
  "Second, keep the level steady. Lean in for the quiet thoughts, but not too close."
  "A pop filter costs very little and saves a great deal of editing."
  "Let us take a question from a listener who records in a busy flat."
  "She asks whether the fridge hum will ever go away. Usually it can be reduced a lot."
  "Noise that stays the same all the time is the easiest kind to learn and remove."
  "Noise that changes, like traffic or a television next door, is much harder."
  "Thanks for listening, and see you next week with another guest."
)

make_speech_minute () {
  # one pass over the sentences with a given voice, speed and pitch, with
  # pauses between them, resampled to 48 kHz mono
  local out=$1 voice=$2 speed=$3 pitch=$4
  local ssml="<speak>"
  for s in "${sentences[@]}"; do
    ssml+="$s <break time=\"900ms\"/> "
  done
  ssml+="</speak>"
  espeak-ng -m -v "$voice" -s "$speed" -p "$pitch" -w "$scratch/raw.wav" "$ssml"
  sox -q "$scratch/raw.wav" -r 48000 -b 32 -e floating-point "$out" vol 0.5
}

make_ten_minutes () {
  echo "making the 10-minute recording (once)..." >&2
  local voices=(en en-us en-gb-x-rp en-us)
  local speeds=(150 165 140 175)
  local pitches=(40 55 30 60)
  # level changes in dB from one stretch to the next: the talker moves
  local gains=(0 -8 -3 -12 -5 2 -9 -1 -6 -14 -4 -2)
  local parts=() total=0 i=0
  while [ "$total" -lt 600 ]; do
    local v=$((i % 4)) g=${gains[$((i % 12))]}
    make_speech_minute "$scratch/m.wav" "${voices[$v]}" "${speeds[$v]}" "${pitches[$v]}"
    sox -q "$scratch/m.wav" "$scratch/part$i.wav" vol "${g}dB"
    parts+=("$scratch/part$i.wav")
    total=$((total + $(soxi -D "$scratch/part$i.wav" | cut -d. -f1)))
    i=$((i + 1))
  done
  sox -q "${parts[@]}" "$scratch/speech.wav" trim 0 600
  # stereo with the right channel 4 dB quieter, like a badly panned talker
  sox -q "$scratch/speech.wav" "$scratch/stereo.wav" remix 1v0.9 1v0.57
  # steady pink noise about 40 dB under the speech and 50 Hz mains hum
  sox -q -n -r 48000 -c 2 -b 32 -e floating-point "$scratch/noise.wav" synth 600 pinknoise vol 0.002
  sox -q -n -r 48000 -c 2 -b 32 -e floating-point "$scratch/hum.wav" synth 600 sine 50 vol 0.005
  sox -q -m "$scratch/stereo.wav" "$scratch/noise.wav" "$scratch/hum.wav" -b 16 "$ten" dither -s
  rm -f "$scratch"/*.wav
}

make_sixty_minutes () {
  echo "making the 60-minute recording (once)..." >&2
  sox -q "$ten" "$ten" "$ten" "$ten" "$ten" "$ten" "$sixty"
}

[ -f "$ten" ] || make_ten_minutes
if [ "${BENCH_SKIP_LONG:-0}" != 1 ]; then
  [ -f "$sixty" ] || make_sixty_minutes
fi

# --- measuring ----------------------------------------------------------------

# Runs a command under /usr/bin/time -v; sets elapsed (seconds), cpu (user +
# system seconds), peak_mb and status. The command's own output goes to
# $scratch/out.log.
measure () {
  local timing="$scratch/time.log"
  set +e
  /usr/bin/time -v -o "$timing" "$@" > "$scratch/out.log" 2>&1
  status=$?
  set -e
  elapsed=$(awk -F': ' '/Elapsed \(wall clock\)/ {
      n = split($2, t, ":"); s = 0
      for (i = 1; i <= n; i++) s = s * 60 + t[i]
      print s }' "$timing")
  cpu=$(awk -F': ' '/(User|System) time \(seconds\)/ { s += $2 } END { printf "%.2f", s }' "$timing")
  peak_mb=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$timing")
}

# measure, BENCH_RUNS times; keeps the fastest run's figures.
runs=${BENCH_RUNS:-3}
measure_best () {
  local best_elapsed="" best_cpu="" best_peak=""
  for _ in $(seq "$runs"); do
    measure "$@"
    [ "$status" -eq 0 ] || return 0
    if [ -z "$best_elapsed" ] || awk -v a="$elapsed" -v b="$best_elapsed" 'BEGIN { exit !(a < b) }'; then
      best_elapsed=$elapsed
      best_cpu=$cpu
      best_peak=$peak_mb
    fi
  done
  elapsed=$best_elapsed
  cpu=$best_cpu
  peak_mb=$best_peak
}

engine_error () {
  # the engine's error text: the last line the renderer printed
  tail -n 1 "$scratch/out.log"
}

seconds_of () {
  soxi -D "$1"
}

reference_chain () {
  ffmpeg -nostdin -hide_banner -loglevel error -y -threads 1 -i "$1" \
    -af highpass=f=70,afftdn=nr=12,acompressor=threshold=0.05:ratio=3,alimiter=limit=0.7 \
    -c:a pcm_s24le "$2"
}

ratio () {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

# --- each Quality ---------------------------------------------------------------

duration=$(seconds_of "$ten")
printf '%-28s %9s %9s %10s\n' "best of $runs (10 min, 48k)" "seconds" "x real" "peak MB"

for quality in normal hq ultra; do
  out="$scratch/out-$quality.wav"
  measure_best "$render" --quality "$quality" --output "$out" "$ten"
  if [ "$status" -ne 0 ]; then
    printf '%-28s failed: %s\n' "veldra-render $quality" "$(engine_error)"
    continue
  fi
  printf '%-28s %9.2f %9s %10s\n' "veldra-render $quality" "$elapsed" "$(ratio "$duration" "$elapsed")" "$peak_mb"
  rm -f "$out"
done

# --- speed per core ---------------------------------------------------------------

# The CPUs this shell may use, one number per word.
allowed_cpus () {
  local list range
  list=$(taskset -cp $$ | sed 's/.*: *//')
  for range in ${list//,/ }; do
    if [[ "$range" == *-* ]]; then seq "${range%-*}" "${range#*-}"; else echo "$range"; fi
  done | tr '\n' ' '
}
read -r -a cpus <<< "$(allowed_cpus)"

echo
echo "speed per core at Ultra, each beside the reference chain on the same CPUs (uptime: $(uptime | sed 's/.*load/load/'))"
printf '%-14s %11s %11s %11s %9s %s\n' "CPUs" "seconds" "CPU-seconds" "reference" "ratio" "target"

# veldra-render and the reference chain on the CPUs given (empty: every CPU);
# prints a row and sets veldra_cpu.
per_core_row () {
  local label=$1 set=$2 target=$3 veldra_elapsed pin=()
  [ -n "$set" ] && pin=(taskset -c "$set")
  measure_best "${pin[@]}" "$render" --quality ultra --output "$scratch/out.wav" "$ten"
  if [ "$status" -ne 0 ]; then
    printf '%-14s failed: %s\n' "$label" "$(engine_error)"
    veldra_cpu=""
    return
  fi
  veldra_elapsed=$elapsed
  veldra_cpu=$cpu
  measure_best "${pin[@]}" bash -c "$(declare -f reference_chain); reference_chain '$ten' '$scratch/reference.wav'"
  printf '%-14s %11.2f %11.2f %11.2f %9s %s\n' "$label" "$veldra_elapsed" "$veldra_cpu" "$elapsed" \
    "$(ratio "$elapsed" "$veldra_elapsed")" "$target"
  rm -f "$scratch/out.wav" "$scratch/reference.wav"
}

per_core_row "one" "${cpus[0]}" "at least 0.50"
one_cpu=$veldra_cpu
if [ "${#cpus[@]}" -ge 2 ]; then
  per_core_row "two" "${cpus[0]},${cpus[1]}" "at least 1.20"
fi
per_core_row "all ${#cpus[@]}" "" "at least 2.50 (with 8)"
if [ -n "$one_cpu" ] && [ -n "$veldra_cpu" ]; then
  echo "CPU-seconds on all CPUs / on one: $(ratio "$veldra_cpu" "$one_cpu") (target at most 1.30)"
fi

# --- several renders at once ----------------------------------------------------------

# Renders the file once per CPU, all at once, either free to use every CPU
# or each pinned to a CPU of its own; sets elapsed to the time until the
# last one is done (best of BENCH_RUNS).
renders_at_once () {
  local pinned=$1 input=$2 best="" start end failed i
  for _ in $(seq "$runs"); do
    start=$(date +%s.%N)
    local pids=()
    for i in "${!cpus[@]}"; do
      if [ "$pinned" = 1 ]; then
        taskset -c "${cpus[$i]}" "$render" --quality ultra --output "$scratch/at-once-$i.wav" "$input" > /dev/null 2>&1 &
      else
        "$render" --quality ultra --output "$scratch/at-once-$i.wav" "$input" > /dev/null 2>&1 &
      fi
      pids+=($!)
    done
    failed=0
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    end=$(date +%s.%N)
    rm -f "$scratch"/at-once-*.wav
    [ "$failed" = 0 ] || { elapsed=""; return; }
    elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
    if [ -z "$best" ] || awk -v a="$elapsed" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$elapsed; fi
  done
  elapsed=$best
}

short="$scratch/short.wav"
sox -q "$ten" "$short" trim 0 150
renders_at_once 0 "$short"
free_to_move=$elapsed
renders_at_once 1 "$short"
pinned_each=$elapsed
echo
if [ -z "$free_to_move" ] || [ -z "$pinned_each" ]; then
  echo "${#cpus[@]} renders at once: failed"
else
  echo "${#cpus[@]} renders of 2.5 min at once: ${free_to_move} s free to use every CPU, ${pinned_each} s each pinned to its own" \
       "(target: free no slower than pinned, ratio $(ratio "$free_to_move" "$pinned_each"))"
fi
rm -f "$short"

# --- memory ---------------------------------------------------------------

# The peak memory of renders at Ultra (the Quality that takes the most)
# beside what the engine's memory check expects them to take, which must
# not be less: 10 minutes, and unless BENCH_SKIP_LONG, 60 and 180 minutes
# (the 180-minute file is made for the run and removed after it).
echo
printf '%-28s %9s %9s %13s %10s\n' "memory, 48k stereo, ultra" "seconds" "x real" "estimate MiB" "peak MiB"
estimates=$("$build_dir/veldra_bench" memory-estimate 2>/dev/null || true)
estimate_for () {
  awk -v m="$1" '$1 == "estimate" && $2 == m && $3 == 2 { print $4 }' <<<"$estimates"
}

memory_row () {
  local minutes=$1 input=$2 note=${3:-} estimate
  estimate=$(estimate_for "$minutes")
  measure "$render" --quality ultra --output "$scratch/out-memory.wav" "$input"
  rm -f "$scratch/out-memory.wav"
  if [ "$status" -ne 0 ]; then
    printf '%-28s failed: %s\n' "$minutes min" "$(engine_error)"
    return
  fi
  local verdict="covered"
  awk -v e="$estimate" -v p="$peak_mb" 'BEGIN { exit !(e < p) }' && verdict="PEAK ABOVE THE ESTIMATE"
  printf '%-28s %9.2f %9s %13s %10s  %s%s\n' "$minutes min" "$elapsed" \
    "$(ratio "$(seconds_of "$input")" "$elapsed")" "$estimate" "$peak_mb" "$verdict" "$note"
}

memory_row 10 "$ten"
if [ "${BENCH_SKIP_LONG:-0}" != 1 ]; then
  memory_row 60 "$sixty" " (target at most 250 MB)"
  sox -q "$sixty" "$sixty" "$sixty" "$scratch/speech-180min.wav"
  memory_row 180 "$scratch/speech-180min.wav"
  rm -f "$scratch/speech-180min.wav"
fi
