#!/usr/bin/env bash
# The worst answer time of a normal client of `mxpeg serve` beside 0, 1 and
# 4 flooding clients, whole processes on loopback. Each flooder connects
# again and again, sends "G" and keeps its newest 200 connections; the
# normal client asks for /status.json every 0.3 s on a new connection and
# times each answer from its connect (a request without a whole answer in
# 10 s counts as missed). Prints one line per case.
#
#   bench/serve-flood.sh [MXPEG] [SECONDS] [FLOODERS...]
#   MXPEG defaults to build/default/tools/mxpeg/mxpeg, SECONDS to 20,
#   FLOODERS to 0 1 4. SERVE_FLOOD names the bench program (default
#   build/default/bench/serve_flood).
set -euo pipefail

mxpeg=${1:-build/default/tools/mxpeg/mxpeg}
seconds=${2:-20}
shift $(( $# > 2 ? 2 : $# ))
cases=("$@")
[ ${#cases[@]} -eq 0 ] && cases=(0 1 4)
tool=${SERVE_FLOOD:-build/default/bench/serve_flood}
. "$(dirname "$0")/../scripts/processes.sh"


for flooders in "${cases[@]}"; do
  "$mxpeg" serve --demo --listen 127.0.0.1:0 -q >"$work/serve" 2>&1 &
  serve=$!; pids=("$serve")
  port=$(wait_for_line "$work/serve" "http://" | grep -o 'http://[^/ ]*' | sed 's/.*://')
  floods=()
  for f in $(seq 1 "$flooders"); do
    "$tool" flood "$port" 200 >"$work/flood$f" 2>&1 &
    floods+=($!); pids+=($!)
  done
  sleep 1 # the flood under way before the first normal request
  result=$("$tool" probe "$port" "$seconds" 300 10000)
  for p in "${floods[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${floods[@]}"; do wait "$p" 2>/dev/null || true; done
  made=0
  if [ "$flooders" -gt 0 ]; then
    made=$(cat "$work"/flood* | awk '{ n += $2 } END { print n + 0 }')
  fi
  kill -INT "$serve" 2>/dev/null || true
  wait "$serve" 2>/dev/null || true
  printf '%d flooders (%d connections): %s\n' "$flooders" "$made" "${result#probe: }"
  rm -f "$work"/flood*
done
