#!/usr/bin/env bash
# Configures and builds into ./build (Release with assertions kept, -Werror under CI).
set -euo pipefail
cd "$(dirname "$0")/.."
mem_gb=$(awk '/MemAvailable/ {print int($2/1024/1024)}' /proc/meminfo)
jobs=$(nproc)
max_by_mem=$(( mem_gb / 2 )); (( max_by_mem < 1 )) && max_by_mem=1
(( jobs > max_by_mem )) && jobs=$max_by_mem
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithAsserts -DTAVIX_WERROR=$werror >/dev/null
cmake --build build -j "$jobs"
