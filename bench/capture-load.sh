#!/usr/bin/env bash
# Captures per core and resident memory per capture of whole `mxpeg serve`
# processes pinned to one core, for one or two builds side by side.
#
#   bench/capture-load.sh MXPEG[,MXPEG_B] KIND:CAMERAS...
#
# KIND is full or partial (the 1280x960 streams of make_streams: every frame
# full, or frame 0 full and every later one coding a random 10 % of the
# tiles). For each KIND:CAMERAS, and for each program in turn (A, B, A, B, ...
# RUNS times, default 3), one `mxpeg camsim` (on CAMSIM_CORES, default 4-7)
# replays the stream at 20 frames/s to CAMERAS cameras of a camera file, all
# captured by one `mxpeg serve` pinned to CORE (default 2) with no viewer.
# After WARMUP seconds (default 5) a window of WINDOW seconds (default 10):
# CPU per picture = the process's user + system time over the window divided
# by the pictures ReadFrame returned in it; captures per core = 1000 / (20 x
# that in ms); resident memory per capture = VmRSS / CAMERAS at the end of the
# window (the largest of the samples taken every second of the window too).
# Each program finds its plug-in beside it: MXPEG's build tree's
# plugin/libVdmHalden.so. MAKE_STREAMS names the stream writer (default
# beside the first program's tree, bench/make_streams).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/processes.sh
CORE=${CORE:-2}
CAMSIM_CORES=${CAMSIM_CORES:-4-7}
RUNS=${RUNS:-3}
WARMUP=${WARMUP:-5}
WINDOW=${WINDOW:-10}
[[ $# -ge 2 ]] || { echo "usage: bench/capture-load.sh MXPEG[,MXPEG_B] KIND:CAMERAS..." >&2; exit 2; }
IFS=, read -r -a programs <<<"$1"
shift
tree_of() { dirname "$(dirname "$(dirname "$(readlink -f "$1")")")"; }
MAKE_STREAMS=${MAKE_STREAMS:-$(tree_of "${programs[0]}")/bench/make_streams}
"$MAKE_STREAMS" "$work" 1280 960 60 0.10 >/dev/null 2>&1

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
frames_received() {
  curl -s "http://127.0.0.1:$1/metrics" | awk '/^mxpeg_serve_frames_received_total/ { s += $2 } END { print s + 0 }'
}

# One run; prints "ms_per_picture captures_per_core fps_per_camera MiB_end MiB_max".
run_once() { # program kind cameras
  local mxpeg=$1 kind=$2 cameras=$3 dir plugin camport serveport campid servepid
  dir=$(mktemp -d "$work/run.XXXX")
  plugin=$(tree_of "$mxpeg")/plugin/libVdmHalden.so
  taskset -c "$CAMSIM_CORES" "$mxpeg" camsim --port 0 --fps 20 --input "$work/$kind-1280x960.mxg" >"$dir/camsim.out" 2>&1 &
  campid=$!
  pids+=("$campid")
  wait_for_line "$dir/camsim.out" "listening on" >/dev/null
  camport=$(sed -n 's/.*listening on [0-9.]*:\([0-9]*\).*/\1/p' "$dir/camsim.out" | head -n 1)
  for ((c = 0; c < cameras; c++)); do
    printf '[Camera]\nIp = 127.0.0.1\nPort = %s\nFrameRate = 20\nId = cam%d\n\n' "$camport" "$c" >>"$dir/VdmHalden.ini"
  done
  # A port at random; another one when it is taken.
  for ((try = 0; ; try++)); do
    serveport=$((20000 + RANDOM % 20000))
    taskset -c "$CORE" "$mxpeg" serve -q --config "$dir" --plugin "$plugin" --listen "127.0.0.1:$serveport" >"$dir/serve.out" 2>&1 &
    servepid=$!
    sleep 0.5
    kill -0 "$servepid" 2>/dev/null && break
    grep -q "Address already in use" "$dir/serve.out" && ((try < 5)) && continue
    echo "capture-load.sh: serve ended" >&2; cat "$dir/serve.out" >&2; exit 1
  done
  pids+=("$servepid")
  sleep "$WARMUP"
  kill -0 "$servepid" 2>/dev/null || { echo "capture-load.sh: serve ended" >&2; cat "$dir/serve.out" >&2; exit 1; }
  local hz ticks0 frames0 ticks1 frames1 rss max=0
  hz=$(getconf CLK_TCK)
  ticks0=$(cpu_ticks "$servepid")
  frames0=$(frames_received "$serveport")
  for ((s = 0; s < WINDOW; s++)); do
    sleep 1
    rss=$(rss_kib "$servepid")
    ((rss > max)) && max=$rss
  done
  ticks1=$(cpu_ticks "$servepid")
  frames1=$(frames_received "$serveport")
  rss=$(rss_kib "$servepid")
  kill "$servepid" "$campid" 2>/dev/null || true
  wait "$servepid" "$campid" 2>/dev/null || true
  local pictures=$((frames1 - frames0))
  ((pictures > 0)) || { echo "capture-load.sh: no pictures" >&2; cat "$dir/serve.out" >&2; exit 1; }
  awk -v t=$((ticks1 - ticks0)) -v hz="$hz" -v p="$pictures" -v w="$WINDOW" -v n="$cameras" \
    -v rss="$rss" -v max="$max" 'BEGIN {
      ms = 1000 * t / hz / p
      printf "%.3f %.1f %.1f %.2f %.2f\n", ms, 1000 / (20 * ms), p / w / n, rss / 1024 / n, max / 1024 / n }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { printf "%s", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "| program | frames | cameras | ms CPU per picture | captures per core | fps per camera | MiB per capture (end) | MiB per capture (largest) | captures per core, each run |"
echo "|---|---|---|---|---|---|---|---|---|"
for spec in "$@"; do
  kind=${spec%%:*}
  cameras=${spec#*:}
  for p in "${!programs[@]}"; do : >"$work/results-$p"; done
  for ((r = 0; r < RUNS; r++)); do
    for p in "${!programs[@]}"; do
      run_once "${programs[$p]}" "$kind" "$cameras" >>"$work/results-$p"
    done
  done
  for p in "${!programs[@]}"; do
    row="| ${programs[$p]} | $kind | $cameras"
    for col in 1 2 3 4 5; do
      row+=" | $(awk -v c=$col '{ print $c }' "$work/results-$p" | median)"
    done
    echo "$row | $(awk '{ printf "%s%s", sep, $2; sep = " " }' "$work/results-$p") |"
  done
done
