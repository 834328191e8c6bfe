#!/usr/bin/env bash
# How much one faulty camera holds up a healthy one in a whole `mxpeg serve`
# process. For each kind of faulty camera in turn: one healthy simulated
# camera (1280x960 at 20 fps) and one faulty one (`mxpeg camsim --fault`),
# both in one camera file, `mxpeg serve --config` pinned to one core, and a
# viewer (curl on the healthy camera's MJPEG stream, parts scaled down to
# 160 pixels so that the viewer keeps up) that follows every picture with
# its time. Prints one line per kind: the healthy camera's frames sent
# (camsim), pictures received (ReadFrame returned them) and dropped by the
# plug-in's frame queue, the pictures the viewer got, how long after the
# server's start the first one came, the longest gap between two pictures
# (or after the last one, to the end of the window) and the gaps over three
# frame intervals, and the faulty camera's failed starts.
#
#   bench/camera-isolation.sh [--mxpeg PATH] [--seconds S] [--timeout S] [KIND...]
#
# --mxpeg: the program (default build/default/tools/mxpeg/mxpeg), so that
# two builds can be compared; --seconds: the window per kind (default 40);
# --timeout: FirstPictureTimeout of the faulty camera (default: none given,
# the plug-in's 10 s). KINDs: stall stall-after-head unreachable trickle
# login-refused login-loop (default all). SERVE_CORE (default 2) pins the
# server, CAMERA_CORES (default 3,4) the two cameras, VIEWER_CORE (default
# 5) the viewer.
set -euo pipefail

mxpeg=build/default/tools/mxpeg/mxpeg
seconds=40
timeout=
kinds=()
while [ $# -gt 0 ]; do
  case "$1" in
    --mxpeg) mxpeg=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "camera-isolation.sh: unknown option $1" >&2; exit 2 ;;
    *) kinds+=("$1"); shift ;;
  esac
done
[ ${#kinds[@]} -eq 0 ] && kinds=(stall stall-after-head unreachable trickle login-refused login-loop)
[ -x "$mxpeg" ] || { echo "camera-isolation.sh: $mxpeg is not a program" >&2; exit 2; }
serve_core=${SERVE_CORE:-2}
camera_cores=${CAMERA_CORES:-3,4}
viewer_core=${VIEWER_CORE:-5}
fps=20
. "$(dirname "$0")/../scripts/processes.sh"


json_number() { # JSON KEY: the number after "KEY": (-1 when absent or null)
  local v
  v=$(grep -o "\"$2\":[0-9]*" <<<"$1" | head -1 | cut -d: -f2)
  echo "${v:--1}"
}

echo "right" >"$work/right"
echo "another" >"$work/another"
limit="the plug-in's default"
[ -n "$timeout" ] && limit="$timeout s"
echo "mxpeg: $mxpeg; $seconds s per kind; faulty camera's first-picture timeout:" \
  "$limit; serve on core $serve_core; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-17s %6s %9s %8s %7s %11s %12s %10s %11s\n' kind sent received dropped viewer \
  "1st picture" "longest gap" "gaps>$((3000 / fps))ms" "f failures"
for kind in "${kinds[@]}"; do
  fault=(--fault "$kind")
  login=
  case "$kind" in
    stall|stall-after-head|unreachable|trickle) ;;
    login-refused) fault=(--user viewer --password-file "$work/another"); login=1 ;;
    login-loop) fault+=(--user viewer --password-file "$work/right"); login=1 ;;
    *) echo "camera-isolation.sh: unknown kind $kind" >&2; exit 2 ;;
  esac
  taskset -c "$camera_cores" "$mxpeg" camsim --size 1280x960 --fps "$fps" >"$work/healthy" 2>&1 &
  pids+=($!); healthy=$!
  taskset -c "$camera_cores" "$mxpeg" camsim "${fault[@]}" >"$work/faulty" 2>&1 &
  pids+=($!)
  hport=$(wait_for_line "$work/healthy" "listening on" 200 | sed 's/.*://')
  fport=$(wait_for_line "$work/faulty" "listening on" 200 | sed 's/.*://')
  {
    printf '[Camera]\nIp = 127.0.0.1\nPort = %s\nId = h\nFrameRate = %s\n' "$hport" "$fps"
    printf '[Camera]\nIp = 127.0.0.1\nPort = %s\nId = f\nFrameRate = %s\n' "$fport" "$fps"
    if [ -n "$timeout" ]; then printf 'FirstPictureTimeout = %s\n' "$timeout"; fi
    if [ -n "$login" ]; then printf 'User = viewer\nPassword = right\n'; fi
  } >"$work/VdmHalden.ini"
  chmod 600 "$work/VdmHalden.ini"
  taskset -c "$serve_core" "$mxpeg" serve --config "$work" --listen 127.0.0.1:0 >"$work/serve" 2>&1 &
  serve=$!; pids+=("$serve")
  url=$(wait_for_line "$work/serve" "http://" 200 | grep -o 'http://[^/ ]*')
  began=$(date +%s%3N)
  taskset -c "$viewer_core" curl -s -N "$url/camera/h/stream.mjpeg?width=160" -o "$work/view" &
  pids+=($!)
  sleep "$seconds"
  ended=$(date +%s%3N)
  status=$(curl -s "$url/camera/h/status.json")
  fstatus=$(curl -s "$url/camera/f/status.json")
  kill -INT "$healthy"
  wait "$healthy" 2>/dev/null || true
  sent=$(grep -o 'served [0-9]* connections, [0-9]* frames' "$work/healthy" | awk '{ print $4 }')
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
  # The viewer's parts by picture time (UTC, ms of the day): the wait for
  # the first picture, the gaps between pictures and after the last one.
  gaps=$(grep -a '^X-Picture-Time: ' "$work/view" | tr -d '\r' |
    awk -v limit=$((3000 / fps)) -v began=$((began % 86400000)) -v ended=$((ended % 86400000)) '
    function later(t, ref) { return t < ref - 43200000 ? t + 86400000 : t }
    { split($2, t, /[T:Z]/); now = later((t[2] * 3600 + t[3] * 60 + t[4]) * 1000, began)
      if (n == 0) first = now - began
      else { gap = now - last; if (gap > longest) longest = gap; if (gap > limit) over++ }
      last = now; n++ }
    END { if (n == 0) { first = ended - began; last = began }
          tail = later(ended, began) - last; if (tail > longest) longest = tail
          if (tail > limit) over++
          printf "%d %d %d %d", n, first, longest, over }')
  read -r parts first longest over <<<"$gaps"
  printf '%-17s %6s %9s %8s %7s %8s ms %9s ms %10s %11s\n' "$kind" "${sent:-?}" \
    "$(json_number "$status" frames_received)" "$(json_number "$status" capture_frames_dropped)" \
    "$parts" "$first" "$longest" "$over" "$(json_number "$fstatus" start_failures)"
  rm -f "$work/view" "$work/serve" "$work/healthy" "$work/faulty"
done
