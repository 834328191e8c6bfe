#!/usr/bin/env bash
# Whole-process comparison of our decoder with libjpeg-turbo, and the cost of
# a capture; prints one table. Everything that is timed runs pinned to one
# core (taskset), in a Release build.
#
#   bench/compare.sh [--quick]
#   bench/compare.sh --memory MINUTES
#
# Environment: BUILD (build directory, default build/compare), CORE (the core
# that is measured, default 2), CAMSIM_CORES (where the simulated cameras run,
# default 4-7), RUNS (default 5), FRAMES (default 60), CAMERAS_FULL (default
# 5), CAMERAS_PARTIAL (default 10), WINDOW (seconds of a capture run,
# default 10). --quick: RUNS=1, WINDOW=4.
#
# --memory MINUTES: only a long capture run of CAMERAS_FULL cameras with full
# 1280x960 frames: after WARMUP seconds (default 60) the resident memory of
# the capture process is sampled every SAMPLE seconds (default 30) for
# MINUTES, one line per sample, then first, smallest, largest and last per
# capture.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD:-build/compare}
CORE=${CORE:-2}
CAMSIM_CORES=${CAMSIM_CORES:-4-7}
RUNS=${RUNS:-5}
FRAMES=${FRAMES:-60}
CAMERAS_FULL=${CAMERAS_FULL:-5}
CAMERAS_PARTIAL=${CAMERAS_PARTIAL:-10}
WINDOW=${WINDOW:-10}
WARMUP=${WARMUP:-60}
SAMPLE=${SAMPLE:-30}
MEMORY_MINUTES=
if [[ "${1:-}" == "--quick" ]]; then
    RUNS=1
    WINDOW=4
elif [[ "${1:-}" == "--memory" ]]; then
    MEMORY_MINUTES=${2:-}
    [[ "$MEMORY_MINUTES" =~ ^[0-9]+$ && "$MEMORY_MINUTES" -gt 0 ]] ||
        { echo "compare.sh: --memory needs a number of minutes" >&2; exit 2; }
elif [[ -n "${1:-}" ]]; then
    echo "usage: bench/compare.sh [--quick | --memory MINUTES]" >&2
    exit 2
fi

if [[ ! -f "$BUILD/build.ninja" ]]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALDEN_WERROR=OFF >/dev/null
fi
cmake --build "$BUILD" --target mxpeg make_streams jpeg_peer VdmHalden >/dev/null
MXPEG=$ROOT/$BUILD/tools/mxpeg/mxpeg
PEER=$ROOT/$BUILD/bench/jpeg_peer
PLUGIN=$(find "$ROOT/$BUILD/plugin" -name 'libVdmHalden.so' | head -n 1)

WORK=$(mktemp -d)
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

for size in 1280x960 1920x1080; do
    "$ROOT/$BUILD/bench/make_streams" "$WORK" "${size%x*}" "${size#*x}" "$FRAMES" 0.10 >&2
done

# Elapsed seconds of one pinned run of "$@" (its output discarded).
elapsed() {
    local start end
    start=$(date +%s.%N)
    taskset -c "$CORE" "$@" >/dev/null
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}
median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ROWS=()
# Decoding, unless only the long capture run was asked for.
if [[ -z "$MEMORY_MINUTES" ]]; then
    for size in 1280x960 1920x1080; do
        : >"$WORK/ours-full" && : >"$WORK/ours-partial" && : >"$WORK/peer"
        # Alternating, so that the three share the machine's moods.
        for ((i = 0; i < RUNS; i++)); do
            elapsed "$MXPEG" decode -q --null "$WORK/full-$size.mxg" >>"$WORK/ours-full"
            elapsed "$PEER" "$WORK/full-$size.mxg" >>"$WORK/peer"
            elapsed "$MXPEG" decode -q --null "$WORK/partial-$size.mxg" >>"$WORK/ours-partial"
        done
        full=$(median <"$WORK/ours-full")
        partial=$(median <"$WORK/ours-partial")
        peer=$(median <"$WORK/peer")
        ROWS+=("$(printf '| decode --null %s, %d full frames | %s s | %s s | %.2fx |' "$size" "$FRAMES" "$full" "$peer" "$(echo "$peer / $full" | bc -l)")")
        ROWS+=("$(printf '| decode --null %s, %d partial frames (10 %% of the tiles) | %s s | %s s (full frames) | %.2fx |' "$size" "$FRAMES" "$partial" "$peer" "$(echo "$peer / $partial" | bc -l)")")
    done
fi

# Capture run: N cameras (one simulated camera process replaying the stream
# at 20 frames/s to every client) into one `mxpeg serve` pinned to CORE with
# no viewer. CPU per picture = the process's user + system time over the
# window / pictures ReadFrame returned in it.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
frames_received() {
    curl -s "http://127.0.0.1:$1/metrics" | awk '/^mxpeg_serve_frames_received_total/ { s += $2 } END { print s + 0 }'
}
# Starts the simulated camera and the capture process for N cameras of the
# given kind; sets CAMPID, SERVEPID and SERVEPORT.
start_capture() { # kind cameras
    local kind=$1 cameras=$2 camport dir
    dir=$WORK/capture-$kind
    mkdir -p "$dir"
    taskset -c "$CAMSIM_CORES" "$MXPEG" camsim --port 0 --fps 20 --input "$WORK/$kind-1280x960.mxg" >"$dir/camsim.out" 2>&1 &
    PIDS+=($!)
    CAMPID=$!
    for ((t = 0; t < 100; t++)); do
        grep -q "listening on" "$dir/camsim.out" 2>/dev/null && break
        sleep 0.1
    done
    camport=$(sed -n 's/.*listening on [0-9.]*:\([0-9]*\).*/\1/p' "$dir/camsim.out" | head -n 1)
    [[ -n "$camport" ]] || { echo "compare.sh: the simulated camera did not start" >&2; cat "$dir/camsim.out" >&2; exit 1; }
    : >"$dir/VdmHalden.ini"
    for ((c = 0; c < cameras; c++)); do
        printf '[Camera]\nIp = 127.0.0.1\nPort = %s\nFrameRate = 20\nId = cam%d\n\n' "$camport" "$c" >>"$dir/VdmHalden.ini"
    done
    SERVEPORT=$((20000 + RANDOM % 20000))
    taskset -c "$CORE" "$MXPEG" serve -q --config "$dir" --plugin "$PLUGIN" --listen "127.0.0.1:$SERVEPORT" >"$dir/serve.out" 2>&1 &
    PIDS+=($!)
    SERVEPID=$!
}
rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }

# The long run of --memory: one line per sample, then the summary.
memory_run() { # minutes
    local minutes=$1 cameras=$CAMERAS_FULL
    start_capture full "$cameras"
    echo "capture of $cameras cameras, 1280x960@20 full frames, process pinned to core $CORE; warm-up ${WARMUP} s, a sample every ${SAMPLE} s for $minutes min"
    sleep "$WARMUP"
    local samples=$((minutes * 60 / SAMPLE)) first="" min="" max="" last="" rss frames frames0 t0 now
    frames0=$(frames_received "$SERVEPORT")
    t0=$(date +%s)
    echo "| elapsed s | VmRSS KiB | MiB per capture | fps per camera since the warm-up |"
    echo "|---|---|---|---|"
    for ((i = 0; i <= samples; i++)); do
        ((i == 0)) || sleep "$SAMPLE"
        kill -0 "$SERVEPID" 2>/dev/null || { echo "compare.sh: the capture process ended" >&2; cat "$WORK/capture-full/serve.out" >&2; exit 1; }
        rss=$(rss_kib "$SERVEPID")
        frames=$(frames_received "$SERVEPORT")
        now=$(date +%s)
        [[ -n "$first" ]] || first=$rss
        [[ -n "$min" && "$min" -le "$rss" ]] || min=$rss
        [[ -n "$max" && "$max" -ge "$rss" ]] || max=$rss
        last=$rss
        printf '| %d | %d | %.2f | %s |\n' "$((now - t0))" "$rss" "$(echo "$rss / 1024 / $cameras" | bc -l)" \
            "$( ((now > t0)) && printf '%.1f' "$(echo "($frames - $frames0) / ($now - $t0) / $cameras" | bc -l)" || echo -)"
    done
    per() { printf '%.2f' "$(echo "$1 / 1024 / $cameras" | bc -l)"; }
    echo
    echo "resident memory per capture (MiB), $((samples + 1)) samples over $minutes min after the warm-up: first $(per "$first"), min $(per "$min"), max $(per "$max"), last $(per "$last"); max - first $(per $((max - first)))"
}
if [[ -n "$MEMORY_MINUTES" ]]; then
    memory_run "$MEMORY_MINUTES"
    exit 0
fi

capture_run() { # kind cameras
    local kind=$1 cameras=$2
    start_capture "$kind" "$cameras"
    local servepid=$SERVEPID campid=$CAMPID serveport=$SERVEPORT
    sleep 3 # start-up: every capture connected and past its first pictures
    local hz ticks0 frames0 ticks1 frames1 rss
    hz=$(getconf CLK_TCK)
    ticks0=$(cpu_ticks "$servepid")
    frames0=$(frames_received "$serveport")
    sleep "$WINDOW"
    ticks1=$(cpu_ticks "$servepid")
    frames1=$(frames_received "$serveport")
    rss=$(rss_kib "$servepid")
    kill "$servepid" "$campid" 2>/dev/null || true
    wait "$servepid" 2>/dev/null || true
    wait "$campid" 2>/dev/null || true
    local pictures=$((frames1 - frames0))
    if ((pictures <= 0)); then
        echo "compare.sh: the capture run received no pictures" >&2
        cat "$dir/serve.out" >&2
        exit 1
    fi
    local cpu ms fps
    cpu=$(echo "($ticks1 - $ticks0) / $hz" | bc -l)
    ms=$(echo "1000 * $cpu / $pictures" | bc -l)
    fps=$(echo "$pictures / $WINDOW / $cameras" | bc -l)
    ROWS+=("$(printf '| capture 1280x960@20, %s frames, %d cameras on one core | %.2f ms CPU per picture, %.1f captures per core | %.1f fps per camera received | %.1f MiB resident per capture |' \
        "$kind" "$cameras" "$ms" "$(echo "1000 / (20 * $ms)" | bc -l)" "$fps" "$(echo "$rss / 1024 / $cameras" | bc -l)")")
}
capture_run full "$CAMERAS_FULL"
capture_run partial "$CAMERAS_PARTIAL"

echo "| run | ours | libjpeg-turbo | ratio (libjpeg-turbo time / ours) |"
echo "|---|---|---|---|"
for row in "${ROWS[@]}"; do
    echo "$row"
done
echo
echo "medians of $RUNS runs, each a whole process pinned to core $CORE; capture window ${WINDOW} s"
