#!/usr/bin/env bash
# Whole-file render speed and memory of veldra-render.
#
# Makes (once, cached under build/bench-cache) a 10-minute 48 kHz stereo
# speech recording with noise, mains hum and level changes, renders it at
# each Quality and prints seconds, multiple of real time and peak memory.
# In the same run it times a reference chain of ffmpeg filters on the same
# file and prints how the "Ultra" speed compares. Last it renders a
# 60-minute file once and prints its peak memory.
#
# Each 10-minute figure is the best of BENCH_RUNS runs (default 3), for the
# renderer and the reference alike, so that other work on the machine
# disturbs the comparison as little as possible.
#
# Environment: VELDRA_BUILD_DIR (set by scripts/bench), BENCH_RUNS,
# BENCH_SKIP_LONG=1 skips the 60-minute render.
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

# Runs a command under /usr/bin/time -v; sets elapsed (seconds), peak_mb and
# status. The command's own output goes to $scratch/out.log.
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
  peak_mb=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$timing")
}

# measure, BENCH_RUNS times; keeps the fastest run's figures.
runs=${BENCH_RUNS:-3}
measure_best () {
  local best_elapsed="" best_peak=""
  for _ in $(seq "$runs"); do
    measure "$@"
    [ "$status" -eq 0 ] || return 0
    if [ -z "$best_elapsed" ] || awk -v a="$elapsed" -v b="$best_elapsed" 'BEGIN { exit !(a < b) }'; then
      best_elapsed=$elapsed
      best_peak=$peak_mb
    fi
  done
  elapsed=$best_elapsed
  peak_mb=$best_peak
}

engine_error () {
  # the engine's error text: the last line the renderer printed
  tail -n 1 "$scratch/out.log"
}

seconds_of () {
  soxi -D "$1"
}

duration=$(seconds_of "$ten")
printf '%-28s %9s %9s %10s\n' "best of $runs (10 min, 48k)" "seconds" "x real" "peak MB"

declare -A speed
for quality in normal hq ultra; do
  out="$scratch/out-$quality.wav"
  measure_best "$render" --quality "$quality" --output "$out" "$ten"
  if [ "$status" -ne 0 ]; then
    printf '%-28s failed: %s\n' "veldra-render $quality" "$(engine_error)"
    continue
  fi
  speed[$quality]=$(awk -v d="$duration" -v s="$elapsed" 'BEGIN { printf "%.2f", d / s }')
  printf '%-28s %9.2f %9s %10s\n' "veldra-render $quality" "$elapsed" "${speed[$quality]}" "$peak_mb"
  rm -f "$out"
done

measure_best ffmpeg -nostdin -hide_banner -loglevel error -y -threads 1 -i "$ten" \
  -af highpass=f=70,afftdn=nr=12,acompressor=threshold=0.05:ratio=3,alimiter=limit=0.7 \
  -c:a pcm_s24le "$scratch/reference.wav"
if [ "$status" -ne 0 ]; then
  printf '%-28s failed: %s\n' "reference chain (ffmpeg)" "$(engine_error)"
else
  reference=$(awk -v d="$duration" -v s="$elapsed" 'BEGIN { printf "%.2f", d / s }')
  printf '%-28s %9.2f %9s %10s\n' "reference chain (ffmpeg)" "$elapsed" "$reference" "$peak_mb"
  rm -f "$scratch/reference.wav"
  if [ -n "${speed[ultra]:-}" ]; then
    awk -v u="${speed[ultra]}" -v r="$reference" \
      'BEGIN { printf "Ultra speed / reference speed: %.2f (target at least 1.50)\n", u / r }'
  fi
fi

if [ "${BENCH_SKIP_LONG:-0}" != 1 ]; then
  measure "$render" --output "$scratch/out-60.wav" "$sixty"
  if [ "$status" -ne 0 ]; then
    printf '%-28s failed: %s\n' "60 min, ultra" "$(engine_error)"
  else
    printf '%-28s %9.2f %9s %10s (target at most 250 MB)\n' "60 min, ultra" "$elapsed" \
      "$(awk -v d="$(seconds_of "$sixty")" -v s="$elapsed" 'BEGIN { printf "%.2f", d / s }')" "$peak_mb"
  fi
  rm -f "$scratch/out-60.wav"
fi
