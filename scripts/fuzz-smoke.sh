#!/usr/bin/env bash
# Builds the libFuzzer harnesses (Clang, ASan+UBSan) and runs each one for a
# bounded time from its seed corpus. Exits non-zero on any finding.
#   scripts/fuzz-smoke.sh [seconds per harness, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

cmake --preset fuzz >/dev/null
harnesses=(parser)
targets=()
for h in "${harnesses[@]}"; do targets+=("fuzz_$h" "fuzz_${h}_corpus"); done
cmake --build build/fuzz --target "${targets[@]}"

for h in "${harnesses[@]}"; do
  work=build/fuzz/corpus-work-$h
  mkdir -p "$work"
  echo "== fuzz_$h for ${seconds}s"
  build/fuzz/fuzz/fuzz_$h -max_len=8192 -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix=build/fuzz/ "$work" "build/fuzz/fuzz/corpus/$h" 2>&1 | tail -n 15
done
