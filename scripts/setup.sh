#!/usr/bin/env bash
# Installs the Debian packages the tree needs, as root or through sudo.
#
#   scripts/setup.sh           what the default preset's build (the program,
#                              the plug-in, the Python package, the test and
#                              benchmark binaries) and `mxpeg demo` need
#   scripts/setup.sh --tests   those and what running the tests, .ci/run and
#                              the scripts add: Chromium and its driver for
#                              the live-view tests, Clang and its runtimes for
#                              the clang and fuzz presets, clang-format, git,
#                              curl and jq, pytest for the Python tests,
#                              GStreamer's elements for the GStreamer
#                              plug-in's tests (base, good, ugly and rtsp
#                              only: the decoding is the project's own),
#                              mkvtoolnix's mkvinfo for the exported clips
#
# Safe to run again: when everything is present it changes nothing.
set -euo pipefail

usage() {
  echo "usage: scripts/setup.sh [--tests]" >&2
  exit 2
}

build_packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libjpeg62-turbo-dev libturbojpeg0-dev libpng-dev libssl-dev
  libmatroska-dev libebml-dev libzip-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstrtspserver-1.0-dev
  python3-dev pybind11-dev python3-numpy
)
test_packages=(
  chromium chromium-driver
  clang libclang-rt-14-dev clang-format git
  curl jq
  mkvtoolnix
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-ugly gstreamer1.0-rtsp
  python3-pytest
)

packages=("${build_packages[@]}")
case "${1:-}" in
  "") ;;
  --tests) packages+=("${test_packages[@]}") ;;
  *) usage ;;
esac
[ $# -le 1 ] || usage

missing=()
for p in "${packages[@]}"; do
  if [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != *"install ok installed"* ]]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
run_as_root=()
if [ "$(id -u)" -ne 0 ]; then
  run_as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${run_as_root[@]}" apt-get update -q
"${run_as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
