#!/usr/bin/env bash
# CPU of a whole `mxpeg record` process, pinned to one core, recording one
# simulated camera (a separate `mxpeg camsim` process on another core), and
# of a full decode of the frames it recorded (`mxpeg decode --null` of the
# folder, pinned the same way). Prints the recorder's CPU in % of one core
# over the window, the frames it recorded and made, and the decode's CPU
# for the same frames, as seconds and as % of a core at the camera's rate.
#
#   bench/record_cpu.sh [MXPEG] [SECONDS] [SIZE] [FPS]
#   MXPEG defaults to build/default/tools/mxpeg/mxpeg, SECONDS to 20, SIZE to
#   1280x960, FPS to 20. RECORD_CORE and CAMERA_CORE pick the cores (default
#   2 and 3); CAMSIM_ARGS adds options to camsim (--full-every N), RECORD_ARGS
#   to record (--segment 10s); STREAM=full asks for the full-frame stream.
set -euo pipefail

mxpeg=${1:-build/default/tools/mxpeg/mxpeg}
seconds=${2:-20}
size=${3:-1280x960}
fps=${4:-20}
record_core=${RECORD_CORE:-2}
camera_core=${CAMERA_CORE:-3}
ticks=$(getconf CLK_TCK)
. "$(dirname "$0")/../scripts/processes.sh"

cpu_ticks() { # utime + stime of a process
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

# shellcheck disable=SC2086
taskset -c "$camera_core" "$mxpeg" camsim --size "$size" --fps "$fps" ${CAMSIM_ARGS:-} \
  >"$work/camsim" 2>&1 &
camsim=$!; pids+=("$camsim")
camport=$(wait_for_line "$work/camsim" "listening on" | sed 's/.*://')
# shellcheck disable=SC2086
taskset -c "$record_core" "$mxpeg" record \
  "http://127.0.0.1:$camport/?fps=$fps&stream=${STREAM:-MxPEG}" \
  -o "$work/rec" ${RECORD_ARGS:-} >"$work/record" 2>&1 &
record=$!; pids+=("$record")
sleep 3 # warm-up: connected, the first segment open
before=$(cpu_ticks "$record")
sleep "$seconds"
after=$(cpu_ticks "$record")
kill -INT "$record"
wait "$record" || true
kill "$camsim" 2>/dev/null || true
# Reaped now, so that its CPU is not counted into the decode's time below.
wait "$camsim" 2>/dev/null || true
pids=()
cpu=$(awk -v a="$after" -v b="$before" -v t="$ticks" -v s="$seconds" \
  'BEGIN { printf "%.1f", 100 * (a - b) / t / s }')
frames=$(grep -ho '"offset"' "$work"/rec/*.jsonl | wc -l)
made=$(grep -ho '"made": "recorder"' "$work"/rec/*.jsonl | wc -l || true)
segments=$(find "$work/rec" -name '*.mxg' | wc -l)

# The same frames decoded whole: user + system time of the decode process
# (bash's time of the child, which waits for it).
TIMEFORMAT='%U %S %R'
{ time taskset -c "$record_core" "$mxpeg" decode "$work/rec" --null -q 2>"$work/decode" ; } \
  2>"$work/time"
read -r user system wall <"$work/time"
decoded=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
camera_frames=$((frames - made))
rate=$(awk -v d="$decoded" -v n="$camera_frames" -v f="$fps" \
  'BEGIN { if (n > 0) printf "%.1f", 100 * d / n * f; else print "-" }')

printf '%-10s %6s %12s %8s %6s %9s %14s %18s\n' size fps "record CPU %" frames made segments \
  "decode CPU s" "decode % at fps"
printf '%-10s %6d %12s %8d %6d %9d %14s %18s\n' "$size" "$fps" "$cpu" "$camera_frames" "$made" \
  "$segments" "$decoded (${wall} s)" "$rate"
