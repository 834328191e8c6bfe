#!/usr/bin/env bash
# CPU cost per picture of a camera captured through GStreamer (haldensrc !
# fakesink, and haldensrc ! multifilesink writing the raw pictures) against
# `mxpeg capture --format ppm`: whole processes, each on one core, the same
# simulated camera in the same run. Prints user+system CPU seconds, pictures
# and milliseconds of CPU per picture for each.
#
#   bench/gst-capture-cost.sh [BUILD_DIR [FRAMES [SIZE [CORE]]]]
#
# Defaults: build/default, 250 pictures, 1280x960, core 1 (the camera runs
# on core 0).
set -euo pipefail

build=${1:-build/default}
frames=${2:-250}
size=${3:-1280x960}
core=${4:-1}
mxpeg=$build/tools/mxpeg/mxpeg
export GST_PLUGIN_PATH=$PWD/$build/gstreamer
work=$(mktemp -d)
camera_pid=
cleanup() {
  [ -n "$camera_pid" ] && kill "$camera_pid" 2>/dev/null && wait "$camera_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

taskset -c 0 "$mxpeg" camsim --port 0 --size "$size" --fps 25 >"$work/camsim.out" 2>&1 &
camera_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on' "$work/camsim.out" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/camsim.out")
[ -n "$port" ] || { echo "gst-capture-cost: the camera did not start" >&2; exit 1; }

# CPU seconds (user + system) of one command and its children.
cpu_of() {
  # This shell (a command substitution of its own): its children's times.
  local me=$BASHPID start end
  start=$(awk '{print $14+$15+$16+$17}' /proc/$me/stat)
  "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; return 1; }
  # Children's times are in fields 16 and 17 once they were waited for.
  end=$(awk '{print $14+$15+$16+$17}' /proc/$me/stat)
  echo $(( end - start ))
}
ticks=$(getconf CLK_TCK)

report() {
  local name=$1 cticks=$2 pictures=$3
  awk -v n="$name" -v t="$cticks" -v hz="$ticks" -v p="$pictures" \
    'BEGIN { printf "%-36s %6.2f s CPU  %4d pictures  %6.2f ms/picture\n", n, t/hz, p, 1000*t/hz/p }'
}

echo "camera   simulated, $size, 25 frames/s, 127.0.0.1:$port (core 0); measured on core $core"
c=$(cpu_of taskset -c "$core" "$mxpeg" capture -q --ip 127.0.0.1 --port "$port" --fps 25 \
  --frames "$frames" --format ppm -o "$work/capture")
report "mxpeg capture --format ppm" "$c" "$(ls "$work/capture" | grep -c '\.ppm$')"
c=$(cpu_of taskset -c "$core" gst-launch-1.0 -q haldensrc ip=127.0.0.1 port="$port" fps=25 \
  num-buffers="$frames" ! fakesink)
report "haldensrc ! fakesink" "$c" "$frames"
mkdir "$work/gst"
c=$(cpu_of taskset -c "$core" gst-launch-1.0 -q haldensrc ip=127.0.0.1 port="$port" fps=25 \
  num-buffers="$frames" ! multifilesink location="$work/gst/%06d.rgb")
report "haldensrc ! multifilesink" "$c" "$(ls "$work/gst" | wc -l)"
