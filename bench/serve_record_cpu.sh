#!/usr/bin/env bash
# One set of simulated cameras recorded three ways side by side, each way a
# whole process (or set of processes) pinned to one core of its own:
# `mxpeg serve --record` (one process, no viewer), one `mxpeg record`
# process per camera, and `mxpeg serve` without recording (the plug-in
# decodes every camera). The cameras are `mxpeg camsim` processes replaying
# one encoded stream (a full frame, then partial ones, looped), on cores of
# their own. Prints the CPU of each way per camera (% of one core), the
# frames each received per camera and second, the resident memory per
# camera, and for serve --record the time to the first picture of a camera
# nobody looked at (a snapshot request, median and max over TRIES cameras).
#
#   bench/serve_record_cpu.sh [MXPEG] [CAMERAS] [SECONDS] [SIZE] [TRIES]
#   defaults: build/default/tools/mxpeg/mxpeg 32 20 1280x960 20. RECORD_CORE,
#   RECORDERS_CORE, PLAIN_CORE pick the three cores (default 2, 3, 4),
#   CAMERA_CORES the cameras' (default 5-7). STREAM=full replays full frames
#   only (every frame decoded whole) instead of one full frame and partial
#   ones (about 6 % of the tiles each).
set -euo pipefail

mxpeg=${1:-build/default/tools/mxpeg/mxpeg}
cameras=${2:-32}
seconds=${3:-20}
size=${4:-1280x960}
tries=${5:-20}
record_core=${RECORD_CORE:-2}
recorders_core=${RECORDERS_CORE:-3}
plain_core=${PLAIN_CORE:-4}
camera_cores=${CAMERA_CORES:-5-7}
ticks=$(getconf CLK_TCK)
. "$(dirname "$0")/../scripts/processes.sh"

cpu_ticks() { # utime + stime of processes
  local total=0
  for p in "$@"; do
    total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
  done
  echo "$total"
}
rss_kib() { # resident memory of processes
  local total=0
  for p in "$@"; do
    total=$((total + $(awk '/^VmRSS/ { print $2 }' "/proc/$p/status")))
  done
  echo "$total"
}

partial=--partial
[ "${STREAM:-partial}" = full ] && partial=
# shellcheck disable=SC2086
"$mxpeg" encode -q -o "$work/scene.mxg" --size "$size" --fps 20 --frames 200 $partial
ports=()
for i in $(seq 1 "$cameras"); do
  taskset -c "$camera_cores" "$mxpeg" camsim --input "$work/scene.mxg" --fps 20 \
    >"$work/camsim$i" 2>&1 &
  pids+=($!)
done
for i in $(seq 1 "$cameras"); do
  ports+=("$(wait_for_line "$work/camsim$i" "listening on" | sed 's/.*://')")
done
mkdir -p "$work/cameras"
for i in $(seq 1 "$cameras"); do
  printf '[Camera]\nIp = 127.0.0.1\nPort = %s\nId = c%s\nFrameRate = 20\n' "${ports[$((i - 1))]}" "$i"
done >"$work/cameras/VdmHalden.ini"

taskset -c "$record_core" "$mxpeg" serve --config "$work/cameras" --record "$work/serve-rec" \
  --listen 127.0.0.1:0 -q >"$work/serve-record" 2>&1 &
serve_record=$!; pids+=("$serve_record")
taskset -c "$plain_core" "$mxpeg" serve --config "$work/cameras" --listen 127.0.0.1:0 -q \
  >"$work/serve-plain" 2>&1 &
serve_plain=$!; pids+=("$serve_plain")
recorders=()
for i in $(seq 1 "$cameras"); do
  taskset -c "$recorders_core" "$mxpeg" record --ip 127.0.0.1 --port "${ports[$((i - 1))]}" \
    -o "$work/record/c$i" -q >"$work/record$i" 2>&1 &
  recorders+=($!); pids+=($!)
done
record_url=$(wait_for_line "$work/serve-record" "http://" | grep -o 'http://[^/ ]*')
plain_url=$(wait_for_line "$work/serve-plain" "http://" | grep -o 'http://[^/ ]*')

received() { # frames_received over all cameras of a server
  curl -s "$1/metrics" | awk '/^mxpeg_serve_frames_received_total/ { n += $2 } END { print n + 0 }'
}
recorded() { # index lines over all folders of the recorders
  cat "$work"/record/*/*.jsonl* 2>/dev/null | wc -l
}

sleep 5 # warm-up: every camera connected
b_record=$(cpu_ticks "$serve_record"); b_plain=$(cpu_ticks "$serve_plain")
b_recorders=$(cpu_ticks "${recorders[@]}")
f_record=$(received "$record_url"); f_plain=$(received "$plain_url"); f_recorders=$(recorded)
sleep "$seconds"
a_record=$(cpu_ticks "$serve_record"); a_plain=$(cpu_ticks "$serve_plain")
a_recorders=$(cpu_ticks "${recorders[@]}")
g_record=$(received "$record_url"); g_plain=$(received "$plain_url"); g_recorders=$(recorded)
m_record=$(rss_kib "$serve_record"); m_plain=$(rss_kib "$serve_plain")
m_recorders=$(rss_kib "${recorders[@]}")
decoded=$(curl -s "$record_url/metrics" |
  awk '/^mxpeg_serve_frames_decoded_total/ { n += $2 } END { print n + 0 }')

line() { # NAME CPU_TICKS FRAMES RSS_KIB
  awk -v name="$1" -v t="$2" -v f="$3" -v m="$4" -v n="$cameras" -v s="$seconds" -v k="$ticks" \
    'BEGIN { printf "%-26s %10.2f %14.1f %12.1f\n", name, 100 * t / k / s / n, f / n / s, m / 1024 / n }'
}
echo "$cameras cameras, $size at 20 frames/s (${STREAM:-partial} frames), $seconds s, one core each way"
printf '%-26s %10s %14s %12s\n' way "CPU %/cam" "frames/s/cam" "MiB RSS/cam"
line "serve --record, no viewer" $((a_record - b_record)) $((g_record - f_record)) "$m_record"
line "mxpeg record x $cameras" $((a_recorders - b_recorders)) $((g_recorders - f_recorders)) "$m_recorders"
line "serve (plug-in decodes)" $((a_plain - b_plain)) $((g_plain - f_plain)) "$m_plain"
echo "serve --record decoded $decoded frames without a viewer"

# The first picture of a camera nobody looked at: each try another camera.
times=()
for i in $(seq 1 "$tries"); do
  c=$(( (i - 1) % cameras + 1 ))
  t=$(curl -s -o "$work/first.jpg" -w '%{http_code} %{time_total}' "$record_url/camera/c$c/snapshot.jpg")
  [ "${t%% *}" = 200 ] || { echo "camera c$c: snapshot answered ${t%% *}" >&2; continue; }
  times+=("${t#* }")
done
printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 * 1000 }
  END { if (NR == 0) exit; printf "first picture after a request: median %.0f ms, max %.0f ms over %d cameras\n",
        (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[NR], NR }'
