#!/usr/bin/env bash
# CPU of a whole `mxpeg serve` process, pinned to one core, for one
# simulated camera (a separate `mxpeg camsim` process on another core) at
# each size, with 0, 1 and 5 viewers (curl reading the MJPEG stream). Prints
# one line per case: size, viewers, the server's CPU in % of one core over
# the window, and the stream parts each viewer received per second.
#
#   bench/serve_cpu.sh [MXPEG] [SECONDS] [SIZES...]
#   MXPEG defaults to build/default/tools/mxpeg/mxpeg, SECONDS to 10,
#   SIZES to 640x480 1280x960. SERVE_CORE and CAMERA_CORE pick the cores
#   (default 2 and 3); SERVE_ARGS adds options to serve.
set -euo pipefail

mxpeg=${1:-build/default/tools/mxpeg/mxpeg}
seconds=${2:-10}
shift $(( $# > 2 ? 2 : $# ))
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(640x480 1280x960)
serve_core=${SERVE_CORE:-2}
camera_core=${CAMERA_CORE:-3}
ticks=$(getconf CLK_TCK)
. "$(dirname "$0")/../scripts/processes.sh"

cpu_ticks() { # utime + stime of a process
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}


printf '%-10s %7s %12s %16s\n' size viewers "serve CPU %" "parts/s/viewer"
for size in "${sizes[@]}"; do
  for viewers in 0 1 5; do
    taskset -c "$camera_core" "$mxpeg" camsim --size "$size" --fps 20 >"$work/camsim" 2>&1 &
    camsim=$!; pids+=("$camsim")
    camport=$(wait_for_line "$work/camsim" "listening on" | sed 's/.*://')
    # shellcheck disable=SC2086
    taskset -c "$serve_core" "$mxpeg" serve --ip 127.0.0.1 --port "$camport" --id cam \
      --listen 127.0.0.1:0 ${SERVE_ARGS:-} >"$work/serve" 2>&1 &
    serve=$!; pids+=("$serve")
    url=$(wait_for_line "$work/serve" "http://" | grep -o 'http://[^/ ]*')
    curls=()
    for v in $(seq 1 "$viewers"); do
      curl -s -N "$url/camera/cam/stream.mjpeg" -o "$work/view$v" &
      curls+=($!); pids+=($!)
    done
    sleep 3 # warm-up: first pictures, the viewers connected
    before=$(cpu_ticks "$serve")
    parts_before=$(cat "$work"/view* 2>/dev/null | grep -ac 'Content-Type: image/jpeg' || true)
    sleep "$seconds"
    after=$(cpu_ticks "$serve")
    parts_after=$(cat "$work"/view* 2>/dev/null | grep -ac 'Content-Type: image/jpeg' || true)
    cpu=$(awk -v a="$after" -v b="$before" -v t="$ticks" -v s="$seconds" \
      'BEGIN { printf "%.1f", 100 * (a - b) / t / s }')
    rate="-"
    if [ "$viewers" -gt 0 ]; then
      rate=$(awk -v a="$parts_after" -v b="$parts_before" -v n="$viewers" -v s="$seconds" \
        'BEGIN { printf "%.1f", (a - b) / n / s }')
    fi
    printf '%-10s %7d %12s %16s\n' "$size" "$viewers" "$cpu" "$rate"
    for p in "${curls[@]}" "$serve" "$camsim"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    pids=()
    rm -f "$work"/view*
  done
done
