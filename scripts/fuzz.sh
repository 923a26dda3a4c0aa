#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them for a while.
#   scripts/fuzz.sh NAME SECONDS      e.g. scripts/fuzz.sh fuzz_lib_formats_json 60
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
name=${1:?usage: scripts/fuzz.sh NAME SECONDS}
secs=${2:-30}
bash scripts/install-deps.sh
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DQX_FUZZ=ON -DQX_BENCH=OFF
cmake --build "$build" --target "$name"
exe=$(find "$build" -type f -name "$name" -perm -u+x | head -n 1)
# Seed corpora live beside their targets, under fuzz/ or a test folder.
corpus_src=$(find fuzz tests -type d -path "*/corpus/$name" | head -n 1)
work=$(mktemp -d)
[ -n "$corpus_src" ] && cp -r "$corpus_src"/. "$work"/
"$exe" -max_total_time="$secs" "$work"
