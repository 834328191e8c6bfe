#!/usr/bin/env bash
# Long run of `mxpeg serve` against simulated cameras on loopback: N cameras
# (some of them failing over and over), stream viewers and snapshot polling.
# Samples the server's resident memory, open fds, threads and counters into a
# CSV and ends with a verdict (exit 0 PASS, 1 FAIL, 2 usage or setup error).
#
#   scripts/soak.sh [--cameras 16] [--faulty 2] [--viewers 3] [--minutes 120]
#                   [--warmup 10] [--interval 30] [--size 640x480] [--fps 10]
#                   [--fault-after 100] [--mxpeg build/default/tools/mxpeg/mxpeg]
#                   [--csv soak.csv] [--verdict FILE] [--work DIR]
#
# Faulty cameras take turns at the faults reset (a network error), garbage
# (a decoding error) and midframe (a stream cut inside a frame), each after
# --fault-after frames of every connection, so the server reconnects to them
# all the time. Viewers watch the healthy cameras' MJPEG streams; snapshots
# go to every camera in turn, about two a second.
#
# PASS means, over the samples taken after the warm-up: resident memory
# within 1 MiB of its smallest value, open fds and threads within the slack
# that reconnecting faulty cameras and in-flight snapshots explain, every
# healthy camera's pictures counting up with no error, reconnect or failed
# start, every faulty camera reconnected, every viewer still connected, no
# failed snapshot of a healthy camera, no bad request, no dropped client, and
# the server ending cleanly on SIGINT.
set -uo pipefail

cameras=16 faulty=2 viewers=3 minutes=120 warmup=10 interval=30
size=640x480 fps=10 fault_after=100
mxpeg="" csv=soak.csv verdict_file="" work=""

usage() { sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --cameras) cameras=$2; shift 2 ;;
    --faulty) faulty=$2; shift 2 ;;
    --viewers) viewers=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --interval) interval=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --fps) fps=$2; shift 2 ;;
    --fault-after) fault_after=$2; shift 2 ;;
    --mxpeg) mxpeg=$2; shift 2 ;;
    --csv) csv=$2; shift 2 ;;
    --verdict) verdict_file=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    -h|--help) usage ;;
    *) echo "soak: unknown option $1" >&2; usage ;;
  esac
done
for n in "$cameras" "$faulty" "$viewers" "$minutes" "$warmup" "$interval" "$fps" "$fault_after"; do
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "soak: '$n' is not a whole number" >&2; exit 2; }
done
if [ "$cameras" -lt 1 ] || [ "$faulty" -ge "$cameras" ] || [ "$viewers" -gt $((cameras - faulty)) ]; then
  echo "soak: need 1 or more cameras, fewer faulty than cameras, no more viewers than healthy cameras" >&2
  exit 2
fi
if [ "$warmup" -ge "$minutes" ] || [ "$interval" -lt 1 ]; then
  echo "soak: the warm-up must be shorter than the run, the interval at least 1 s" >&2; exit 2
fi
for tool in curl jq; do
  command -v "$tool" >/dev/null || { echo "soak: needs $tool (scripts/setup.sh --tests installs it)" >&2; exit 2; }
done
root=$(cd "$(dirname "$0")/.." && pwd)
mxpeg=${mxpeg:-$root/build/default/tools/mxpeg/mxpeg}
[ -x "$mxpeg" ] || { echo "soak: no program at $mxpeg (build first, or --mxpeg PATH)" >&2; exit 2; }
if [ -z "$work" ]; then work=$(mktemp -d /tmp/soak.XXXXXX); fi
mkdir -p "$work"
verdict_file=${verdict_file:-$work/verdict.txt}

# Everything this script starts, by pid, so that the end stops exactly these.
pids=()
serve_pid=""
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  pids=()
}
trap 'stop_all; [ -n "$serve_pid" ] && kill -INT "$serve_pid" 2>/dev/null' EXIT
trap 'exit 1' INT TERM

# Waits (up to 30 s) for the first line of a log that names a port; prints it.
port_from() {
  local log=$1 i line
  for ((i = 0; i < 300; i++)); do
    line=$(head -n 1 "$log" 2>/dev/null)
    if [[ "$line" =~ :([0-9]+)/?$ ]]; then echo "${BASH_REMATCH[1]}"; return 0; fi
    sleep 0.1
  done
  return 1
}

faults=(reset garbage midframe)
ids=() kinds=()
mkdir -p "$work/config"
: >"$work/config/VdmHalden.ini"
for ((i = 1; i <= cameras; i++)); do
  id=$(printf 'cam%02d' "$i")
  args=(camsim --port 0 --size "$size" -q)
  kind=healthy
  if [ "$i" -gt $((cameras - faulty)) ]; then
    f=${faults[$(((i - cameras + faulty - 1) % ${#faults[@]}))]}
    args+=(--fault "$f" --fault-after "$fault_after")
    kind=$f
  fi
  "$mxpeg" "${args[@]}" >"$work/$id.camsim.log" 2>&1 &
  pids+=($!)
  port=$(port_from "$work/$id.camsim.log") || { echo "soak: camera $id did not start:" >&2; cat "$work/$id.camsim.log" >&2; exit 2; }
  printf '[Camera]\nIp = 127.0.0.1\nPort = %s\nFrameRate = %s\nId = %s\nDisplayName = "%s (%s)"\n\n' \
    "$port" "$fps" "$id" "$id" "$kind" >>"$work/config/VdmHalden.ini"
  ids+=("$id") kinds+=("$kind")
done

"$mxpeg" serve --config "$work/config" --listen 127.0.0.1:0 -q >"$work/serve.log" 2>"$work/serve.err" &
serve_pid=$!
port=$(port_from "$work/serve.log") || { echo "soak: the server did not start:" >&2; cat "$work/serve.err" >&2; exit 2; }
base=http://127.0.0.1:$port
echo "soak: $cameras cameras ($faulty faulty), $viewers viewers, $minutes min, server pid $serve_pid at $base, work in $work"

# The clock starts once every healthy camera has its first picture (a
# snapshot before that is a 503 by design).
for ((i = 0; ; i++)); do
  waiting=$(curl -s -m 20 "$base/status.json" |
    jq '[.cameras[] | select((.name | endswith("(healthy)")) and .frames_received == 0)] | length' 2>/dev/null)
  [ "$waiting" = 0 ] && break
  if [ "$i" -ge 120 ]; then echo "soak: healthy cameras without a picture after 60 s: ${waiting:-?}" >&2; exit 2; fi
  sleep 0.5
done

: >"$work/snapshots.log"
: >"$work/viewer-ends.log"
# Viewers: one MJPEG stream each; a stream that ends is counted and reopened.
for ((v = 0; v < viewers; v++)); do
  (
    while :; do
      curl -s -o /dev/null --no-buffer "$base/camera/${ids[$v]}/stream.mjpeg"
      echo "$(date -u +%T) stream ${ids[$v]} ended (curl $?)" >>"$work/viewer-ends.log"
      sleep 1
    done
  ) &
  pids+=($!)
done

# Snapshots: every camera in turn; one result line per request.
(
  n=0
  while :; do
    i=$((n % cameras)); n=$((n + 1))
    code=$(curl -s -o /dev/null -m 20 -w '%{http_code}' "$base/camera/${ids[$i]}/snapshot.jpg")
    echo "${kinds[$i]} $code" >>"$work/snapshots.log"
    sleep 0.5
  done
) &
pids+=($!)

echo "elapsed_s,rss_kib,fds,threads,frames_received,frames_delivered,frames_dropped,healthy_errors,faulty_network_errors,faulty_decoding_errors,faulty_reconnects,healthy_min_frames,stream_clients,connections_open,clients_dropped,bad_requests,snapshots_ok,snapshots_failed_healthy,viewer_ends" >"$csv"

start=$(date +%s)
end=$((start + minutes * 60))
next=$start
samples=0
serve_died=0
while :; do
  now=$(date +%s)
  if [ "$now" -lt "$next" ]; then sleep $((next - now)); continue; fi
  if ! kill -0 "$serve_pid" 2>/dev/null; then serve_died=1; break; fi
  elapsed=$((now - start))
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$serve_pid/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$serve_pid/status")
  fds=$(ls "/proc/$serve_pid/fd" | wc -l)
  status=$(curl -s -m 20 "$base/status.json")
  counters=$(jq -r '
    [.cameras[] | select(.name | endswith("(healthy)"))] as $h |
    [.cameras[] | select(.name | endswith("(healthy)") | not)] as $f |
    [ ([.cameras[].frames_received] | add),
      ([.cameras[].frames_delivered] | add),
      ([.cameras[].frames_dropped] | add),
      ([$h[] | .network_errors + .decoding_errors + .reconnects + .start_failures] | add // 0),
      ([$f[].network_errors] | add // 0),
      ([$f[].decoding_errors] | add // 0),
      ([$f[].reconnects] | add // 0),
      ([$h[].frames_received] | min // 0),
      ([.cameras[].stream_clients] | add),
      .server.connections_open, .server.clients_dropped, .server.bad_requests ] | @csv' <<<"$status" 2>/dev/null)
  [ -n "$counters" ] || counters=",,,,,,,,,,,"
  snaps_ok=$(grep -c ' 200$' "$work/snapshots.log")
  snaps_bad=$(grep -c '^healthy [^2]' "$work/snapshots.log")
  ends=$(wc -l <"$work/viewer-ends.log")
  echo "$elapsed,$rss,$fds,$threads,$counters,$snaps_ok,$snaps_bad,$ends" >>"$csv"
  samples=$((samples + 1))
  [ "$now" -ge "$end" ] && break
  next=$((next + interval))
  [ "$next" -gt "$end" ] && next=$end
done

# The end: viewers and snapshots first, then the server by SIGINT, as Ctrl-C.
stop_all
serve_rc="died during the run"
if [ "$serve_died" -eq 0 ]; then
  kill -INT "$serve_pid"
  # Up to 60 s for it to end (a zombie has ended; wait then reaps it).
  for ((i = 0; i < 600; i++)); do
    state=$(awk '{print $3}' "/proc/$serve_pid/stat" 2>/dev/null)
    [ -z "$state" ] || [ "$state" = Z ] && break
    sleep 0.1
  done
  if [ -z "$state" ] || [ "$state" = Z ]; then
    wait "$serve_pid"; serve_rc=$?
  else
    kill -KILL "$serve_pid"; wait "$serve_pid"; serve_rc="still running 60 s after SIGINT"
  fi
fi
serve_pid=""

# The verdict, from the samples after the warm-up.
awk -F, -v warm=$((warmup * 60)) -v faulty="$faulty" -v viewers="$viewers" \
    -v serve_rc="$serve_rc" -v samples="$samples" '
  NR == 1 { next }
  { last = $0; n_all++ }
  $1 + 0 < warm { next }
  {
    n++
    if (n == 1 || $2 < rmin) rmin = $2; if (n == 1 || $2 > rmax) rmax = $2
    if (n == 1 || $3 < fmin) fmin = $3; if (n == 1 || $3 > fmax) fmax = $3
    if (n == 1 || $4 < tmin) tmin = $4; if (n == 1 || $4 > tmax) tmax = $4
    if (n == 1) { rfirst = $2; hmin0 = $12 }
    if ($13 != viewers) clients_bad++
    herr = $8; frec = $11; hmin = $12; drop = $15; bad = $16; snapbad = $18; ends = $19
  }
  END {
    fail = 0
    printf "samples %d (%d after the %d s warm-up)\n", n_all, n, warm
    if (n < 2) { print "FAIL: fewer than two samples after the warm-up"; exit 1 }
    slack_f = 2 * faulty + 4; slack_t = 2 * faulty + 2
    printf "resident memory after warm-up: first %d KiB, min %d, max %d, spread %d KiB (limit 1024)\n", rfirst, rmin, rmax, rmax - rmin
    if (rmax - rmin > 1024) { print "FAIL: resident memory not flat"; fail = 1 }
    printf "open fds: %d..%d (slack %d); threads: %d..%d (slack %d)\n", fmin, fmax, slack_f, tmin, tmax, slack_t
    if (fmax - fmin > slack_f) { print "FAIL: open fds not flat"; fail = 1 }
    if (tmax - tmin > slack_t) { print "FAIL: threads not flat"; fail = 1 }
    printf "healthy cameras: errors+reconnects+failed starts %d; fewest pictures %d at warm-up, %d at the end\n", herr, hmin0, hmin
    if (herr != 0) { print "FAIL: a healthy camera had an error"; fail = 1 }
    if (hmin <= hmin0) { print "FAIL: a healthy camera stopped delivering pictures"; fail = 1 }
    printf "faulty cameras: reconnects %d\n", frec
    if (faulty > 0 && frec == 0) { print "FAIL: the faulty cameras were never reconnected"; fail = 1 }
    printf "viewers: stream ends %d, samples with stream clients != %d: %d\n", ends, viewers, clients_bad
    if (ends != 0 || clients_bad != 0) { print "FAIL: a viewer lost its stream"; fail = 1 }
    printf "snapshots of healthy cameras that failed: %d; bad requests %d; dropped clients %d\n", snapbad, bad, drop
    if (snapbad != 0 || bad != 0 || drop != 0) { print "FAIL: unexpected HTTP errors"; fail = 1 }
    printf "server end: %s\n", serve_rc == "0" ? "exit 0 on SIGINT" : serve_rc
    if (serve_rc != "0") { print "FAIL: the server did not end cleanly"; fail = 1 }
    print (fail ? "VERDICT: FAIL" : "VERDICT: PASS")
    exit fail
  }' "$csv" >"$verdict_file"
rc=$?
cat "$verdict_file"
echo "soak: CSV $csv, verdict $verdict_file, logs in $work"
exit "$rc"
