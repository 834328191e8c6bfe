#!/usr/bin/env bash
# Runs the decoder, converter and pipeline suites with the plain kernels only
# (MXPEG_CPU_MASK=0), so that the portable forms pass the same end-to-end
# checks as the SIMD ones on a machine that has SIMD.
#
#   scripts/plain-kernels.sh [BUILD_DIR]      (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/default}
export MXPEG_CPU_MASK=0
status=0
for suite in tests/decoder/core_tests \
    tests/decoder/pipeline/pipeline_tests \
    tests/decoder/pipeline/pipeline_colour_tests \
    tests/decoder/pipeline/pipeline_allocation_tests \
    tests/converter/converter_test \
    tests/converter/converter_alloc_test \
    tests/converter/converter_encoder_test; do
    if [[ ! -x "$BUILD/$suite" ]]; then
        echo "plain-kernels: $BUILD/$suite is not built" >&2
        exit 1
    fi
    echo "== $suite (MXPEG_CPU_MASK=0)"
    if ! (cd "$BUILD/$(dirname "$suite")" && "./$(basename "$suite")" --gtest_brief=1); then
        status=1
    fi
done
exit $status
