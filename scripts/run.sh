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
build="build/release"
# The package check and the configure step run again only when what they read changed: stamps
# in the build folder hold a hash of the package list, its script and the package database, and
# of every CMake list and module with the configure options (a build.ninja that is missing always
# configures; ninja itself re-runs CMake for edits it tracks).
stamps="$build/.run-stamps"
mkdir -p "$stamps"
fingerprint() { sha256sum "$@" 2>/dev/null | sha256sum | cut -d' ' -f1; }
deps_key=$(fingerprint scripts/packages.txt scripts/install-deps.sh /var/lib/dpkg/status)
if [ "$(cat "$stamps/deps" 2>/dev/null)" != "$deps_key" ]; then
  bash scripts/install-deps.sh
  fingerprint scripts/packages.txt scripts/install-deps.sh /var/lib/dpkg/status >"$stamps/deps"
fi
configure=(-S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None)
mapfile -t lists < <({ find . \( -path ./build -o -path ./.git \) -prune -o -name CMakeLists.txt -print; find cmake -type f; } | LC_ALL=C sort)
config_key=$({ echo "${configure[*]}"; fingerprint "${lists[@]}"; printf '%s\n' "${lists[@]}"; } | sha256sum | cut -d' ' -f1)
if [ ! -f "$build/build.ninja" ] || [ "$(cat "$stamps/configure" 2>/dev/null)" != "$config_key" ]; then
  rm -f "$stamps/configure"
  cmake "${configure[@]}" >/dev/null
  echo "$config_key" >"$stamps/configure"
fi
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
