#!/usr/bin/env bash
# Builds Pellimore and runs its tests through CTest.
#   scripts/test.sh             release build (-O2 -g; the tests' own code -O1) in build/release, every test
#   scripts/test.sh --sanitize  ASan + UBSan build in build/sanitize, every test
#   scripts/test.sh --tsan      ThreadSanitizer build in build/tsan of the lock-free code's
#                               tests only (lanes, barriers, task runtime, ECS, physics step,
#                               font rasterizing over lanes, the rigid-body and ECS physics
#                               bindings, host channel sends from every lane, the renderer
#                               binding's instance records and CPU animation over lanes, the
#                               spatial grid, the netcode server's gather and phases, the
#                               gizmo line queue and UDP sends from several threads on one socket)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mode=release
extra=()
targets=()
filter=()
case "${1:-}" in
  --sanitize)
    mode=sanitize
    extra=(-DQX_SANITIZE=ON -DQX_BENCH=OFF) ;;
  --tsan)
    mode=tsan
    extra=(-DQX_BENCH=OFF -DQX_DEBUG_INFO=-g1 "-DCMAKE_CXX_FLAGS=-fsanitize=thread" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread")
    targets=(--target test_os_lanes test_engine_ecs test_engine_physics test_engine_font test_engine_ecs_ecs_rigidbody
             test_engine_ecs_ecs_physics test_engine_host_channel test_engine_physics_joint test_engine_physics_vehicle
             test_engine_host test_entrypoint test_engine_ecs_renderer_lanes test_engine_ecs_renderer_anim
             test_engine_spatial_grid test_engine_netcode test_engine_gizmos test_os_udp)
    filter=(-R "^test_(os_lanes|engine_ecs|engine_ecs_ecs_rigidbody|engine_ecs_ecs_physics|engine_physics|engine_physics_joint|engine_physics_vehicle|engine_host_channel)\.|^test_engine_host\.DropTest\.|^test_engine_ecs_renderer_lanes\.|^test_engine_ecs_renderer_anim\.EcsRendererAnim\.PosesSkinningWeightsAndBoneAttachments$|^test_entrypoint\.X11Test\.|^test_engine_font\.FontRuntime\.(RequestsBatchesAndCells|PagesDoNotDependOnTheLaneCount)$|^test_engine_spatial_grid\.|^test_engine_netcode\.NetServer(Gather|Phases)|^test_engine_netcode\.NetServerSnapshot\.MessagesAreTheSameOnOneAndFourLanes$|^test_engine_netcode\.NetPage\.LanesRacingForTheSamePagesEachGetAValidCopy$|^test_engine_netcode\.NetClient(Server)?\.|^test_engine_netcode\.NetRuntime(Lanes|Host)\.|^test_engine_gizmos\.Gizmos\.LinesFromEightThreadsAllArrive$|^test_os_udp\.OsUdp\.ConcurrentSendersOnOneSocketAllArriveWhole$" -E "Death") ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--sanitize|--tsan]" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh
jobs=$(nproc)
# Let ccache hit across clones in other folders (CI builds a fresh clone each time).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
# The three builds' objects take more than ccache's default 5 GB: a smaller cache evicts the release
# objects while the sanitizer build fills it, and the next run starts cold.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-30G}
# The lane watchdog must not end a test on a slow (sanitizer, 2-core) run; its own tests set
# their own short value.
export QX_WATCHDOG_S=${QX_WATCHDOG_S:-600}
# Under the leak checker, what the system libraries keep until exit (lavapipe and its LLVM, the
# validation layer, fontconfig's caches) is not the program's: every process of the run gets the
# suppressions, the program started by tests included.
if [ "$mode" = sanitize ]; then
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/engine/gpu/lsan_mesa.supp}
fi
# GPU tests run on Mesa's lavapipe whatever GPU the machine has.
export VK_DRIVER_FILES=${VK_DRIVER_FILES:-/usr/share/vulkan/icd.d/lvp_icd.x86_64.json}
build="build/$mode"
# Tests write user data (the GPU layer's pipeline cache, caches of their own) under the build folder.
export XDG_DATA_HOME="$root/$build/xdg-data"
mkdir -p "$XDG_DATA_HOME"
t0=$(date +%s)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None "${extra[@]}"
# Test peers from the npm registry, installed into the build tree once.
if [ ! -d "$build/yoga/node_modules/yoga-layout" ]; then
  npm install --prefix "$build/yoga" --no-audit --no-fund --loglevel=error yoga-layout@3.2.1 > /dev/null
fi
if [ ! -d "$build/qoa/node_modules/qoa-format" ]; then
  npm install --prefix "$build/qoa" --no-audit --no-fund --loglevel=error qoa-format@1.0.1 > /dev/null
fi
t1=$(date +%s)
# Where the time goes: ninja appends each step it ran to its log, CTest keeps each test's time.
ninja_log="$build/.ninja_log"
log_lines=$( [ -f "$ninja_log" ] && wc -l < "$ninja_log" || echo 0 )
cmake --build "$build" -j "$jobs" "${targets[@]}"
t2=$(date +%s)
status=0
# One test more than processors: a quarter of the tests' time is spent waiting (on other processes,
# on the network, on a window's frames), and on a small machine a test that waits leaves its
# processor idle; the heavy tests that start several programs claim more slots (PROCESSORS).
ctest --test-dir "$build" --output-on-failure -j "$((jobs + 1))" --timeout 600 "${filter[@]}" || status=$?
t3=$(date +%s)
echo "slowest build steps ($mode, seconds):"
tail -n +$((log_lines + 1)) "$ninja_log" | awk -F'\t' '!/^#/ {printf "  %7.1f  %s\n", ($2 - $1) / 1000, $4}' |
  sort -rn | head -12 || true
costs="$build/Testing/Temporary/CTestCostData.txt"
if [ -f "$costs" ]; then
  echo "slowest test programs ($mode, seconds summed over their tests, tests):"
  awk 'NF == 3 {split($1, p, "."); s[p[1]] += $3; n[p[1]]++} END {for (k in s) printf "  %7.1f  %5d  %s\n", s[k], n[k], k}' \
    "$costs" | sort -rn | head -12 || true
  echo "slowest tests ($mode, seconds):"
  awk 'NF == 3 {printf "  %7.1f  %s\n", $3, $1}' "$costs" | sort -rn | head -15 || true
fi
echo "timings ($mode): configure $((t1 - t0))s, build $((t2 - t1))s, tests $((t3 - t2))s"
# The failed tests again at the very end, where a log's tail shows them.
failed_list="$build/Testing/Temporary/LastTestsFailed.log"
if [ $status -ne 0 ] && [ -s "$failed_list" ]; then
  echo "failed tests ($mode):"
  sed 's/^/  /' "$failed_list"
fi
exit $status
