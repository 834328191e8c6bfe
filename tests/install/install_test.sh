#!/usr/bin/env bash
# Installs a finished build into a fresh prefix, then builds and runs the
# embedding example against nothing but that prefix: with find_package, with
# pkg-config, and (when the tree has them) with the installed plug-in and the
# installed simulated camera.
set -euo pipefail

config="" cflags="" ldflags=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$2 ;;
    --config=*) config=${1#--config=}; shift; continue ;; # may be empty
    --example) example=$2 ;;
    --work) work=$2 ;;
    --libdir) libdir=$2 ;;
    --bindir) bindir=$2 ;;
    --generator) generator=$2 ;;
    --c-compiler) cc=$2 ;;
    --c-flags) cflags=$2 ;;
    --exe-linker-flags) ldflags=$2 ;;
    --plugin) have_plugin=$2 ;;
    --mxpeg) have_mxpeg=$2 ;;
    *) echo "install_test.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done

fail() { echo "install test: FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }
show_and_fail() { cat "$1" >&2; shift; fail "$@"; }

build=$(realpath "$build")
rm -rf "$work"
mkdir -p "$work/noconfig"
prefix=$work/prefix
lib=$prefix/$libdir
plugindir=$lib/halden/plugins

step "cmake --install into $prefix"
cmake --install "$build" ${config:+--config "$config"} --prefix "$prefix" >"$work/install.log" 2>&1 ||
  show_and_fail "$work/install.log" "cmake --install failed"

step "layout, SONAMEs, run paths"
expected=(
  "$lib/libVCore.so.1" "$lib/libVMedia.so.1" "$lib/libVDevices.so.1"
  "$lib/libVCore.so" "$lib/libVMedia.so" "$lib/libVDevices.so"
  "$prefix/include/halden/VCore.h" "$prefix/include/halden/VMedia.h"
  "$prefix/include/halden/VDevices.h" "$prefix/include/halden/VHost.h"
  "$lib/cmake/HaldenHost/HaldenHostConfig.cmake"
  "$lib/cmake/HaldenHost/HaldenHostConfigVersion.cmake"
  "$lib/pkgconfig/haldenhost.pc"
)
[ "$have_plugin" = 1 ] && expected+=("$plugindir/libVdmHalden.so")
[ "$have_mxpeg" = 1 ] && expected+=("$prefix/$bindir/mxpeg")
for f in "${expected[@]}"; do
  [ -e "$f" ] || fail "not installed: ${f#"$prefix"/}"
done
for name in VCore VMedia VDevices; do
  soname=$(readelf -d "$lib/lib$name.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [ "$soname" = "lib$name.so.1" ] || fail "lib$name.so has SONAME '$soname', not lib$name.so.1"
done
# An installed binary that still finds its libraries in the build tree works
# here and breaks as soon as the build tree is gone.
while IFS= read -r -d '' f; do
  # Output into a variable first: with pipefail, a `grep -q` that stops
  # reading early fails the writer with SIGPIPE, and the check with it.
  if readelf -h "$f" >/dev/null 2>&1 && dynamic=$(readelf -d "$f") &&
    [[ "$(grep -E 'R(UN)?PATH' <<<"$dynamic")" == *"$build"* ]]; then
    fail "${f#"$prefix"/} has a run path into the build tree"
  fi
done < <(find "$prefix" -type f -print0)

# build_example NAME CMAKE-ARGS...: the example as a standalone project.
build_example() {
  local name=$1
  shift
  step "build the example with $name"
  if ! {
    cmake -S "$example" -B "$work/$name" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" && cmake --build "$work/$name"
  } >"$work/$name.log" 2>&1; then
    show_and_fail "$work/$name.log" "the example does not build with $name"
  fi
  # It must have compiled against the installed headers and linked the
  # installed libraries, not the tree's.
  local includes
  includes=$(grep -o -- '-\(I\|isystem \)[^ ]*' "$work/$name/compile_commands.json" |
    sed 's/^-\(I\|isystem \)//' | xargs -r realpath -m)
  [ "$includes" = "$(realpath "$prefix/include/halden")" ] ||
    fail "$name: the example was compiled with the include directories '$includes'," \
      "not just $prefix/include/halden"
  local loads
  loads=$(ldd "$work/$name/embed")
  grep -qF "$lib/libVCore.so.1" <<<"$loads" ||
    fail "$name: the example does not load $lib/libVCore.so.1: $loads"
  local rc=0
  "$work/$name/embed" >/dev/null 2>&1 || rc=$?
  [ "$rc" = 2 ] || fail "$name: embed without arguments exited $rc, not 2 (usage)"
}

build_example find_package -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
grep -qxF "HaldenHost_DIR:PATH=$lib/cmake/HaldenHost" "$work/find_package/CMakeCache.txt" ||
  fail "find_package found another HaldenHost: $(grep HaldenHost_DIR "$work/find_package/CMakeCache.txt")"

export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$(pkg-config --modversion haldenhost)" = "$(readlink "$lib/libVCore.so.1" | sed 's/^libVCore\.so\.//')" ] ||
  fail "haldenhost.pc has version $(pkg-config --modversion haldenhost), libVCore is $(readlink "$lib/libVCore.so.1")"
[ "$(realpath "$(pkg-config --variable=plugindir haldenhost)")" = "$(realpath -m "$plugindir")" ] ||
  fail "haldenhost.pc names the plug-in directory $(pkg-config --variable=plugindir haldenhost)"
build_example pkg-config -DEMBED_USE_PKGCONFIG=ON

unset VHOST_PLUGIN_PATH
export VHOST_SOCKET_TIMEOUT_CAP_MS=5000

if [ "$have_plugin" = 1 ]; then
  # Nothing listens on port 1: the plug-in is found in the default directory,
  # plugged and connected, and the capture fails with the host's socket error.
  step "embed with the installed plug-in, camera refusing"
  rc=0
  timeout 60 "$work/find_package/embed" 127.0.0.1 1 1 "$work/noconfig" \
    >"$work/refused.out" 2>"$work/refused.err" || rc=$?
  [ "$rc" = 1 ] || { cat "$work/refused.out" "$work/refused.err" >&2; fail "embed exited $rc, not 1"; }
  grep -qi '^embed: StartCapturing: .*refused' "$work/refused.err" ||
    show_and_fail "$work/refused.err" "no clear connection-refused error"
  grep -qxF 'device 127.0.0.1 "127.0.0.1"' "$work/refused.out" ||
    show_and_fail "$work/refused.out" "the connected device was not reported"
fi

if [ "$have_mxpeg" = 1 ]; then
  step "installed mxpeg runs"
  "$prefix/$bindir/mxpeg" --version >"$work/mxpeg-version.out" 2>&1 ||
    show_and_fail "$work/mxpeg-version.out" "installed mxpeg --version failed"
fi

if [ "$have_plugin" = 1 ] && [ "$have_mxpeg" = 1 ] &&
  "$prefix/$bindir/mxpeg" demo --help >/dev/null 2>&1; then
  # The installed program loads the installed plug-in by name, from the
  # plug-in directory beside the installed libVCore.
  step "installed mxpeg demo"
  rc=0
  timeout 60 "$prefix/$bindir/mxpeg" demo --frames 3 --size 160x96 --fps 0 -o "$work/demo" \
    >"$work/demo.out" 2>&1 || rc=$?
  [ "$rc" = 0 ] || show_and_fail "$work/demo.out" "installed mxpeg demo exited $rc"
  grep -qF "plug-in  $(realpath -m "$plugindir")/libVdmHalden.so, loaded" "$work/demo.out" ||
    grep -qF "plug-in  $plugindir/libVdmHalden.so, loaded" "$work/demo.out" ||
    show_and_fail "$work/demo.out" "installed mxpeg demo did not load the installed plug-in"
  [ -s "$work/demo/frame-000003.jpg" ] || show_and_fail "$work/demo.out" "no third picture"
fi

if [ "$have_plugin" = 1 ] && [ "$have_mxpeg" = 1 ] &&
  "$prefix/$bindir/mxpeg" camsim --help >/dev/null 2>&1; then
  step "embed against the installed simulated camera"
  "$prefix/$bindir/mxpeg" camsim --port 0 --seconds 30 >"$work/camsim.out" 2>&1 &
  camsim=$!
  trap 'kill "$camsim" 2>/dev/null || true' EXIT
  port=""
  for _ in $(seq 100); do
    port=$(head -n 1 "$work/camsim.out" | grep -o '[0-9]\+' | tail -n 1 || true)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || show_and_fail "$work/camsim.out" "camsim printed no port"
  rc=0
  timeout 60 "$work/pkg-config/embed" 127.0.0.1 "$port" 5 "$work/noconfig" \
    >"$work/capture.out" 2>"$work/capture.err" || rc=$?
  [ "$rc" = 0 ] || { cat "$work/capture.out" "$work/capture.err" >&2; fail "embed exited $rc"; }
  grep -qxF '5 frames read' "$work/capture.out" ||
    show_and_fail "$work/capture.out" "embed did not read 5 frames"
  grep -q '^frame 1: [1-9][0-9]*x[1-9][0-9]* RGB' "$work/capture.out" ||
    show_and_fail "$work/capture.out" "no picture size reported"
else
  echo "== (no capture from the installed simulated camera: the tree has no plug-in," \
    "no mxpeg or no 'mxpeg camsim' yet)"
fi

echo "install test: OK"
