#!/usr/bin/env bash
# Screenshots of the live view for the documentation: headless Chromium
# (through chromedriver, a 1280x900 page) on `mxpeg serve` with simulated
# cameras. Writes docs/serve-wall-1.png, -4.png, -16.png (a wall of 1, 4 and
# 16 cameras), docs/serve-offline.png (four cameras and one that refuses)
# and docs/serve-camera.png (one camera full-window).
#
#   scripts/serve-screenshots.sh [MXPEG] [OUTPUT-DIR]
set -euo pipefail
mxpeg=${1:-build/default/tools/mxpeg/mxpeg}
out=${2:-docs}
. "$(dirname "$0")/processes.sh"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

"$mxpeg" camsim --fps 20 --size 640x480 >"$work/camsim" 2>&1 &
pids+=($!)
wait_for_line "$work/camsim" "listening on" >/dev/null
camport=$(grep -m1 "listening on" "$work/camsim" | sed 's/.*://')

driverport=$(free_port)
chromedriver --port="$driverport" >"$work/driver" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  curl -s "http://127.0.0.1:$driverport/status" | grep -q '"ready":true' && break; sleep 0.1
done
session=$(curl -s -X POST "http://127.0.0.1:$driverport/session" -H 'Content-Type: application/json' \
  -d '{"capabilities":{"alwaysMatch":{"goog:chromeOptions":{"binary":"/usr/bin/chromium","args":["--headless","--disable-gpu","--no-sandbox","--hide-scrollbars","--window-size=1280,1043","--disable-dev-shm-usage"]}}}}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["value"]["sessionId"])')
wd() { curl -s -X "$1" "http://127.0.0.1:$driverport/session/$session$2" -H 'Content-Type: application/json' ${3:+-d "$3"}; }

names=(Gate Yard Dock Hall Lobby Garage Roof Store Office Ramp Lab Stair North South East West)
shoot() { # NAME CAMERAS [OFFLINE] [HASH]
  local name=$1 count=$2 offline=${3:-0} hash=${4:-}
  local dir="$work/$name"
  mkdir -p "$dir"
  : >"$dir/VdmHalden.ini"
  for i in $(seq 1 "$count"); do
    printf '[Camera]\nIp = 127.0.0.1\nPort = %s\nId = cam%d\nDisplayName = %s\nChannel = c%d\n' \
      "$camport" "$i" "${names[$((i - 1))]}" "$i" >>"$dir/VdmHalden.ini"
  done
  if [ "$offline" = 1 ]; then
    # A port nothing listens on: the camera refuses the connection.
    printf '[Camera]\nIp = 127.0.0.1\nPort = %s\nId = back\nDisplayName = Back door\n' \
      "$(free_port)" >>"$dir/VdmHalden.ini"
  fi
  "$mxpeg" serve --config "$dir" --listen 127.0.0.1:0 >"$dir/serve" 2>&1 &
  local serve=$!
  wait_for_line "$dir/serve" "http://" >/dev/null
  local url
  url=$(grep -m1 -o 'http://[^ ]*' "$dir/serve")
  wd POST /url "{\"url\":\"$url$hash\"}" >/dev/null
  sleep 6 # the pictures, two status polls (kbit/s) and a few seconds offline
  wd GET /screenshot | python3 -c 'import json,sys,base64; sys.stdout.buffer.write(base64.b64decode(json.load(sys.stdin)["value"]))' >"$out/serve-$name.png"
  kill "$serve"; wait "$serve" 2>/dev/null || true
  echo "$out/serve-$name.png"
}
shoot wall-1 1
shoot wall-4 4
shoot wall-16 16
shoot offline 4 1
shoot camera 4 0 "#camera=cam2"
wd DELETE "" >/dev/null
