#!/usr/bin/env bash
# What TLS to a camera costs: the CPU of a whole `mxpeg serve` process
# (pinned to one core) capturing one simulated 1280x960 camera at 20
# frames/s (a separate `mxpeg camsim` on another core), once over plain HTTP
# and once over TLS, in the same run; then the time of one TLS handshake
# with the camera's certificate (libssl's client, `openssl s_time`, new
# sessions only). Prints one line per case.
#
#   bench/tls-camera-cost.sh [MXPEG] [SECONDS]
#   MXPEG defaults to build/default/tools/mxpeg/mxpeg, SECONDS to 10.
#   SERVE_CORE and CAMERA_CORE pick the cores (default 2 and 3).
set -euo pipefail

mxpeg=${1:-build/default/tools/mxpeg/mxpeg}
seconds=${2:-10}
serve_core=${SERVE_CORE:-2}
camera_core=${CAMERA_CORE:-3}
ticks=$(getconf CLK_TCK)
. "$(dirname "$0")/../scripts/processes.sh"

cpu_ticks() { # utime + stime of a process
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

printf '%-6s %12s %10s\n' camera "serve CPU %" "frames/s"
for mode in plain tls; do
  camsim_args=(); serve_args=()
  if [ "$mode" = tls ]; then camsim_args=(--tls); fi
  taskset -c "$camera_core" "$mxpeg" camsim --size 1280x960 --fps 20 "${camsim_args[@]}" \
    >"$work/camsim" 2>&1 &
  camsim=$!; pids+=("$camsim")
  camport=$(wait_for_line "$work/camsim" "listening on" | sed 's/.*://')
  if [ "$mode" = tls ]; then
    pin=$(wait_for_line "$work/camsim" "^tls sha256:" | sed 's/^tls //')
    serve_args=(--tls --tls-verify "$pin")
  fi
  taskset -c "$serve_core" "$mxpeg" serve --ip 127.0.0.1 --port "$camport" --id cam \
    --listen 127.0.0.1:0 "${serve_args[@]}" >"$work/serve" 2>&1 &
  serve=$!; pids+=("$serve")
  url=$(wait_for_line "$work/serve" "http://" | grep -o 'http://[^/ ]*')
  sleep 3 # warm-up: connected, first pictures decoded
  frames_before=$(curl -s "$url/camera/cam/status.json" | grep -o '"frames_received":[0-9]*' | grep -o '[0-9]*$' || echo 0)
  before=$(cpu_ticks "$serve")
  sleep "$seconds"
  after=$(cpu_ticks "$serve")
  frames_after=$(curl -s "$url/camera/cam/status.json" | grep -o '"frames_received":[0-9]*' | grep -o '[0-9]*$' || echo 0)
  awk -v m="$mode" -v b="$before" -v a="$after" -v t="$ticks" -v s="$seconds" \
      -v fb="$frames_before" -v fa="$frames_after" \
      'BEGIN { printf "%-6s %12.1f %10.1f\n", m, 100 * (a - b) / t / s, (fa - fb) / s }'
  kill "$serve" "$camsim"; wait "$serve" "$camsim" 2>/dev/null || true
  pids=()
done

# Handshakes: new sessions only, the client doing nothing after each.
taskset -c "$camera_core" "$mxpeg" camsim --tls --seconds 60 >"$work/camsim" 2>&1 &
pids+=($!)
camport=$(wait_for_line "$work/camsim" "listening on" | sed 's/.*://')
taskset -c "$serve_core" openssl s_time -connect "127.0.0.1:$camport" -new -time 5 2>&1 |
  awk '/connections in [0-9.]+s/ && !done {
         n = $1; t = $4; sub(/s;?$/, "", t);
         printf "handshake %.2f ms (%d new TLS sessions in %s s of client time)\n", 1000 * t / n, n, t; done = 1 }'
