#!/usr/bin/env bash
# Builds the libFuzzer harnesses (Clang, ASan+UBSan) and runs each one for a
# bounded time from its seed corpus. Exits non-zero on any finding.
#   scripts/fuzz-smoke.sh [seconds per harness, default 60]
# FUZZ_JOBS harnesses run at once (default: the number of processors, at
# most 4); each is one process on one core, so every harness gets its full
# time whatever runs beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

cmake --preset fuzz >/dev/null
# The stream harnesses have their seed corpus written by a program; the
# others have hand-written seeds in fuzz/seeds/<name>.
generated=(parser decoder converter record_stream)
seeded=(request_head camsim_request camera_file plugin_ops http_login segment_index camera_url)
harnesses=("${generated[@]}" "${seeded[@]}")
targets=()
for h in "${generated[@]}"; do targets+=("fuzz_$h" "fuzz_${h}_corpus"); done
for h in "${seeded[@]}"; do targets+=("fuzz_$h"); done
cmake --build build/fuzz --target "${targets[@]}"

# UBSan reports are findings too; a single allocation above 64 MiB or a
# resident size above 2 GiB is one (the harnesses keep an input's memory at a
# few MiB).
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# One harness; its output goes to build/fuzz/fuzz-NAME.out, shown in order
# at the end.
fuzz_one() {
  local h=$1 work log seeds
  local -a dict
  work=build/fuzz/corpus-work-$h
  mkdir -p "$work"
  # Inputs that once failed are replayed first.
  if compgen -G "fuzz/regressions/$h/*" >/dev/null; then
    echo "== fuzz_$h: regressions"
    build/fuzz/fuzz/fuzz_$h fuzz/regressions/$h/* 2>&1 | tail -n 3
  fi
  echo "== fuzz_$h for ${seconds}s"
  log=build/fuzz/fuzz-$h.log
  case $h in
    request_head|camsim_request) dict=(-dict=fuzz/http.dict) seeds=fuzz/seeds/$h ;;
    camera_file) dict=(-dict=fuzz/ini.dict) seeds=fuzz/seeds/$h ;;
    plugin_ops) dict=() seeds=fuzz/seeds/$h ;;
    http_login) dict=(-dict=fuzz/login.dict) seeds=fuzz/seeds/$h ;;
    segment_index) dict=(-dict=fuzz/index.dict) seeds=fuzz/seeds/$h ;;
    camera_url) dict=(-dict=fuzz/url.dict) seeds=fuzz/seeds/$h ;;
    *) dict=(-dict=fuzz/mxpeg.dict) seeds=build/fuzz/fuzz/corpus/$h ;;
  esac
  if ! build/fuzz/fuzz/fuzz_$h -max_len=8192 -max_total_time="$seconds" -print_final_stats=1 \
    -rss_limit_mb=2048 -malloc_limit_mb=64 "${dict[@]}" \
    -artifact_prefix=build/fuzz/ "$work" "$seeds" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz_$h: finding (log: $log)"
    return 1
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log"
}

parallel=${FUZZ_JOBS:-$(nproc)}
if [ -z "${FUZZ_JOBS:-}" ] && [ "$parallel" -gt 4 ]; then parallel=4; fi
if [ "$parallel" -lt 1 ]; then parallel=1; fi
declare -A pid_of
for h in "${harnesses[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  fuzz_one "$h" >"build/fuzz/fuzz-$h.out" 2>&1 &
  pid_of[$h]=$!
done
status=0
for h in "${harnesses[@]}"; do
  wait "${pid_of[$h]}" || status=1
  cat "build/fuzz/fuzz-$h.out"
done
exit $status
