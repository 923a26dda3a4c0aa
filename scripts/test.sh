#!/usr/bin/env bash
# Builds Pellimore and runs every test through CTest.
#   scripts/test.sh             release build (-O2 -g) in build/release
#   scripts/test.sh --sanitize  ASan + UBSan build in build/sanitize
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mode=release
extra=()
if [ "${1:-}" = "--sanitize" ]; then
  mode=sanitize
  extra=(-DQX_SANITIZE=ON -DQX_BENCH=OFF)
fi
bash scripts/install-deps.sh
jobs=$(nproc)
# Let ccache hit across clones in other folders (CI builds a fresh clone each time).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
build="build/$mode"
t0=$(date +%s)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None "${extra[@]}"
t1=$(date +%s)
cmake --build "$build" -j "$jobs"
t2=$(date +%s)
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 || status=$?
t3=$(date +%s)
echo "timings ($mode): configure $((t1 - t0))s, build $((t2 - t1))s, tests $((t3 - t2))s"
exit $status
