#!/usr/bin/env bash
# Builds the program in build/release and starts it with the given arguments, e.g.
#   scripts/run.sh --no-gpu            runs without a GPU until Control-C
# The program's working folder is its own folder, so give --commands and other files as
# absolute paths or relative to the current folder (they are made absolute here):
#   scripts/run.sh --no-gpu --commands <(echo quit)   starts, runs one frame and exits with 0
set -euo pipefail
caller=$PWD
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
build="build/release"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None >/dev/null
cmake --build "$build" -j "$(nproc)" --target pellimore
args=()
prev=""
for a in "$@"; do
  case "$prev" in
    --commands|--replay|--record|--record-video)
      case "$a" in /*) ;; *) a="$caller/$a" ;; esac ;;
  esac
  args+=("$a")
  prev="$a"
done
exec "$build/src/entrypoint/pellimore" "${args[@]}"
