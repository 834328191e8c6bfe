# Sourced by the scripts that run the program's processes side by side
# (bench/*.sh, scripts/serve-screenshots.sh): a scratch folder in $work, the
# background processes in $pids, both gone at exit, and a wait for a line.
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# wait_for_line FILE PATTERN [TENTHS]: prints the first line of FILE that
# matches PATTERN once there is one, polling ten times a second for at most
# TENTHS tenths of a second (default 100); fails, showing FILE, after that.
wait_for_line() {
  for _ in $(seq 1 "${3:-100}"); do
    if grep -q "$2" "$1" 2>/dev/null; then grep -m1 "$2" "$1"; return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1" >&2; cat "$1" >&2; return 1
}
